// zem::VekFeatureVertical: the part that every feature client (vertical) shares on top of
// zem::VekClientAppSpecific: it makes the reply observers, turns an answer of the management
// plane into the message delivered to the application's receive callback, finishes the
// AppInit exchange, and reports failed calls and one-way outcomes to the error callback.
// A feature supplies its unified messages, its type map and which embedded message of an
// answer becomes the delivered payload.
//
// Ownership: always held by boost::shared_ptr (the observers take weak pointers from it).
// Threads: observers call in from the RPC library's threads; answers of one vertical are
// handled one at a time under response_mutex_ (then seq_map_mutex_).
#pragma once

#include <cstdint>
#include <string>

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>

#include "proto/switching_unified.pb.h"
#include "vekclient/appbase/vek_client_app_specific.h"
#include "vekclient/feature/vek_feature_observers.h"

namespace zem {

// Error code reported for a call that failed or whose answer could not be delivered.
inline constexpr VekClientStatusCode kVekCallFailed = 1;
inline constexpr VekClientStatusCode kVekCallSucceeded = 0;

class VekFeatureVertical : public VekClientAppSpecific,
                           public boost::enable_shared_from_this<VekFeatureVertical> {
  public:
    VekFeatureVertical(const std::string& appType, const boost::shared_ptr<VekClient>& owner);
    ~VekFeatureVertical() override;

    // A service observer of this vertical. With a request and seq 0 the reply skeleton is
    // filled from the request; when that fails the observer is still returned, without a
    // skeleton, so that the call's outcome is reported as a failure to the error callback
    // instead of being lost. Never null.
    rpc::CallObserver<tarvex::zem::messaging::GenericUnifiedMsg>* GetRpcCallObserver(
        const pmqClientMessage* request, const std::string& correlationId, uint32_t seq) override;
    rpc::CallObserver<tarvex::zem::VoidMsg>* GetVoidCallObserver(const std::string& correlationId) override;
    // Store the zira uuid in this vertical's own observers; a null observer logs, a foreign
    // one is left alone.
    void SetZiraUuidInRpcCallObserver(rpc::CallObserver<tarvex::zem::messaging::GenericUnifiedMsg>* observer,
                                      const std::string& ziraUuid) override;
    void SetZiraUuidInVoidCallObserver(rpc::CallObserver<tarvex::zem::VoidMsg>* observer,
                                       const std::string& ziraUuid) override;

    // The answer of one call (run by the service observer under response_mutex_). A failed
    // AppInit call finishes the handshake as failed; any other failed call is reported to the
    // error callback; an AppInit answer finishes the handshake (the owner's handshake then
    // delivers the registration acknowledgement, once); any other answer is delivered to the
    // receive callback when it carries a deliverable message. Buffers of the reply skeleton are
    // released on every path.
    virtual void HandleMpResponse(const rpc::Status& status,
                                  const tarvex::zem::messaging::GenericUnifiedMsg& reply,
                                  VekServiceObserver* observer);

    // The outcome of a one-way message (run by the void observer).
    void ReportOneWay(const rpc::Status& status, const std::string& correlationId);

    // Records the last call status (code and text).
    void SetCallStatus(int32_t code, const std::string& text);
    int32_t LastCallStatusCode();
    std::string LastCallStatusText();
    boost::mutex& ResponseMutex() { return response_mutex_; }

    // Set by a SmartNIC relay client that owns this vertical on a SmartNIC: the feature there
    // registered its receive callback in the relay registry only, so answers and one-way
    // outcomes go there (an answer delivered to the main registry would find no callback).
    // Set once, before the first call.
    void SetRelayDelivery(bool relay) { relay_delivery_ = relay; }
    bool RelayDelivery() const { return relay_delivery_; }

  protected:
    // ---- What a feature supplies.
    // The vertical's class name in log lines ("VekClientSwitching").
    virtual const char* ClassName() const = 0;
    // Class names for the observers' log lines; each returns one static text, by which the
    // vertical also recognises its own observers.
    virtual const char* ServiceObserverName() const = 0;
    virtual const char* VoidObserverName() const = 0;
    // Name of the host unified message in log lines ("SwitchingHostUnifiedMsg").
    virtual const char* HostUnifiedName() const = 0;
    // A new, empty host unified message (the type an answer's payload is parsed as).
    virtual google::protobuf::Message* NewHostUnifiedMsg() const = 0;
    // The AppInit configuration an answer carries, or null.
    virtual const tarvex::zem::messaging::appinit::AppInitConfigMsg* AppInitConfigOf(
        const google::protobuf::Message& hostUnified) const = 0;
    // The type-name field of an answer ("" when absent).
    virtual std::string TypeNameOf(const google::protobuf::Message& hostUnified) const = 0;
    // The message of an answer to deliver as payload, or null (nothing delivered);
    // `serializeFailLine` receives the warning format for a failed serialisation.
    virtual const google::protobuf::Message* ReplyPayloadOf(const google::protobuf::Message& hostUnified,
                                                            const char** serializeFailLine) const = 0;
    // The SmartNIC flag passed with successful one-way completions.
    virtual bool ForSmartNIC() const = 0;

    // ---- Details in which features differ; the defaults are the switching feature's.
    // How the observers write their lines.
    virtual const VekObserverStyle& ObserverStyle() const { return DefaultObserverStyle(); }
    // False: the service observers keep no AppInit sequence number (every call is ordinary).
    virtual bool KeepsSeq() const { return true; }
    // Level of the "HandleMpResponse Begin", received and "HandleMpResponse End" lines.
    virtual int AnswerLogLevel() const { return LOG_LEVEL_DEBUG; }
    // Level of the could-not-convert line.
    virtual int ConvertFailLevel() const { return LOG_LEVEL_INFO; }
    // Reads an answer's payload into `unified`; false when it is not one.
    virtual bool ParseAnswer(const tarvex::zem::messaging::GenericUnifiedMsg& reply,
                             google::protobuf::Message& unified) const;
    // The debug line of an AppInit answer that did not complete the handshake (app type,
    // sender, sequence number).
    virtual const char* StaleAppInitLine() const { return "[%s] AppInitCfg from: %s, Seq (%d)"; }
    // Checked before the reply skeleton is looked at: false (the feature logs why) delivers
    // nothing.
    virtual bool AnswerCarriesPayload(const google::protobuf::Message&) const { return true; }

    // Steps after the AppInit check: re-pack the answer into the observer's reply skeleton and
    // deliver it (to the relay registry when `forSN`). Nothing is delivered when the feature
    // gives no payload or the skeleton is missing; the header is destroyed once on every path.
    void DeliverAnswer(const google::protobuf::Message& hostUnified, VekServiceObserver* observer,
                       bool forSN);

  private:
    bool relay_delivery_ = false;
};

}  // namespace zem
