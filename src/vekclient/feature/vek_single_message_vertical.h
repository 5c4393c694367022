// zem::VekSingleMessageVertical: the feature client of a management-plane service whose
// unified messages carry one feature message at a time (context health, identity firewall,
// IDS, IP reputation, discovery, LLDP, the troubleshooting tools, support bundle, alarms). What
// one feature differs in is data: a VekVerticalTable row with its unified messages, its map of
// outgoing type names to fields, the fields an answer is delivered from, its AppInit and
// SmartNIC choices and its log texts. The named feature clients (VekClientContextHealth and the
// rest, vek_feature_verticals.h) are this class with their row.
//
// Ownership and threads: as zem::VekFeatureVertical. The table is constant data and outlives
// every vertical made from it.
#pragma once

#include <cstddef>
#include <span>
#include <string>

#include <google/protobuf/message.h>

#include "vekclient/feature/vek_feature_vertical.h"

namespace zem {

// The default instance of a generated message, reached at run time (the tables are constant
// data, initialised before any generated class is).
using VekProtoOf = const google::protobuf::Message& (*)();
template <class M>
const google::protobuf::Message& VekProto() {
    return M::default_instance();
}

// One outgoing type name and the field of the MP unified message that carries it.
struct VekTypeRow {
    const char* typeName;  // compared exactly; null matches every name without a row of its own
    const char* field;     // a message field of the MP unified message
};

// How an answer's delivered message is chosen from `replyFields`.
enum class VekReplyRule {
    kFirstOrEmpty,     // the first field, its empty message when absent
    kFirstPresent,     // the first present field; none present delivers nothing, silently
    kRequiredPresent,  // the first field must be present, else a warning and nothing
};

// Which SmartNIC flag a successful one-way completion carries.
enum class VekSmartNicFlag { kNever, kOnSmartNic, kAlways };

struct VekVerticalTable {
    const char* className;            // "VekClientContextHealth"
    const char* serviceObserverName;  // "ContextHealthServiceObserver"; null: one-way messages only
    // The MP unified message (outgoing) and the message an answer's payload is read as (the
    // host unified message, or the MP one for the IDS services), as their default instances.
    VekProtoOf mpUnified;
    VekProtoOf answerUnified;
    const char* answerName;  // in the received and could-not-convert lines ("PelgiHostUnifiedMsg")
    std::span<const VekTypeRow> typeRows;
    std::span<const char* const> replyFields;  // fields of answerUnified, in precedence
    VekReplyRule replyRule;
    const char* appInitConfigField;  // field of answerUnified; null: no AppInit answer is read
    bool appInitRequired;
    bool keepsSeq;  // the service observer keeps the AppInit sequence number
    VekSmartNicFlag smartNic;
    int answerLogLevel;  // Begin, received and End lines of HandleMpResponse
    int convertFailLevel;
    bool answerNeedsPayloadField = false;    // an answer envelope without its payload field is not read
    bool logMpUnifiedAddress = false;        // "Implemented GetMpUnifiedMsg %p"
    const char* staleAppInitLine = nullptr;  // null: the common line
    const char* ctorGap = "  ";              // blanks before "Ctor" in the vertical's created line
    VekObserverStyle observerStyle;
};

class VekSingleMessageVertical : public VekFeatureVertical {
  public:
    // Logs "[%s] <className><ctorGap>Ctor" at debug.
    VekSingleMessageVertical(const VekVerticalTable& table, const std::string& appType,
                             const boost::shared_ptr<VekClient>& owner);
    // Logs "[%s] <className> Dtor" at debug.
    ~VekSingleMessageVertical() override;

    bool IsAppInitRequired() override { return table_.appInitRequired; }
    // A new MP unified message named `typeName`; the caller owns it.
    google::protobuf::Message* GetMpUnifiedMsg(const std::string& typeName) override;
    // The field of `unified` that the type map names for `typeName`, created and marked
    // present; null with the unknown-type warning for a name outside the map or a unified
    // message of another type.
    google::protobuf::Message* GetRequestMsg(google::protobuf::Message* unified,
                                             const std::string& typeName) override;
    // Without a service observer: none, as the base (requests are then refused by the
    // per-service client; one-way messages work).
    rpc::CallObserver<tarvex::zem::messaging::GenericUnifiedMsg>* GetRpcCallObserver(
        const pmqClientMessage* request, const std::string& correlationId, uint32_t seq) override;
    void SetZiraUuidInRpcCallObserver(rpc::CallObserver<tarvex::zem::messaging::GenericUnifiedMsg>* observer,
                                      const std::string& ziraUuid) override;

    const VekVerticalTable& table() const { return table_; }

  protected:
    const char* ClassName() const override { return table_.className; }
    const char* ServiceObserverName() const override;
    const char* VoidObserverName() const override;
    const char* HostUnifiedName() const override { return table_.answerName; }
    google::protobuf::Message* NewHostUnifiedMsg() const override;
    const tarvex::zem::messaging::appinit::AppInitConfigMsg* AppInitConfigOf(
        const google::protobuf::Message& hostUnified) const override;
    std::string TypeNameOf(const google::protobuf::Message& hostUnified) const override;
    const google::protobuf::Message* ReplyPayloadOf(const google::protobuf::Message& hostUnified,
                                                    const char** serializeFailLine) const override;
    bool ForSmartNIC() const override;
    const VekObserverStyle& ObserverStyle() const override { return table_.observerStyle; }
    bool KeepsSeq() const override { return table_.keepsSeq; }
    int AnswerLogLevel() const override { return table_.answerLogLevel; }
    int ConvertFailLevel() const override { return table_.convertFailLevel; }
    bool ParseAnswer(const tarvex::zem::messaging::GenericUnifiedMsg& reply,
                     google::protobuf::Message& unified) const override;
    const char* StaleAppInitLine() const override;
    bool AnswerCarriesPayload(const google::protobuf::Message& hostUnified) const override;

  private:
    const VekVerticalTable& table_;
};

// A named feature client: the single-message form with one table row.
template <const VekVerticalTable& Table>
class VekTableVertical : public VekSingleMessageVertical {
  public:
    VekTableVertical(const std::string& appType, const boost::shared_ptr<VekClient>& owner)
        : VekSingleMessageVertical(Table, appType, owner) {}
};

}  // namespace zem
