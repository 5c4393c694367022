// The reply observers of the feature clients (verticals). A VekServiceObserver receives the
// answer of one request-response call and hands it to its vertical's HandleMpResponse; a
// VekVoidObserver reports the outcome of one one-way message to the application's error
// callback. Each feature names its own observer classes by deriving from these.
//
// Ownership: made on the heap by the vertical and owned by the call it is handed to; each
// deletes itself at the end of its CallStatus, the last callback of a call. An observer
// holds its vertical only weakly, so the vertical may be released while calls are open.
//
// Threads: Next and CallStatus run on the RPC library's threads; they never overlap for one
// call. The setters run before the observer is handed to the stub.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/weak_ptr.hpp>

#include "framework/logger.h"
#include "platform/pmq/pmq_client.h"
#include "proto/common.pb.h"
#include "proto/messaging.pb.h"
#include "rpc/call_observer.h"

namespace zem {

class VekFeatureVertical;

// How an observer writes its log lines; features differ in these details only. Constant
// data, shared by every observer of a feature.
struct VekObserverStyle {
    // Blanks between the class name and "Ctor" in the created line.
    const char* ctorGap = "  ";
    // Whether the service observer's Next writes its End line.
    bool nextEndLine = true;
    // Level of the service observer's CallStatus line for an OK status; 0: no line.
    int okCallStatusLevel = 0;
    // Level of the void observer's Next line while the vertical exists; 0: no line.
    int voidNextLevel = LOG_LEVEL_DEBUG;
    // The void observer's Next line when the vertical is gone.
    const char* voidGoneLine = "VekClient has been destroyed already.";
    // Whether the service observer's Next writes the "Rpc response" line.
    bool rpcResponseLine = true;
    // Level of the service observer's CallStatus line for a failed status.
    int failCallStatusLevel = LOG_LEVEL_INFO;
};

// The style of the switching and controller-management observers.
const VekObserverStyle& DefaultObserverStyle();

class VekServiceObserver : public rpc::CallObserver<tarvex::zem::messaging::GenericUnifiedMsg> {
  public:
    // `name` is the class name written in the observer's log lines (static text). The reply
    // message starts zero-filled; `seq` is the AppInit sequence number, 0 for an ordinary
    // call. Logs "<name>  Ctor" at debug.
    VekServiceObserver(const char* name, const boost::weak_ptr<VekFeatureVertical>& vertical,
                       const std::string& correlationId, uint32_t seq,
                       const VekObserverStyle& style = DefaultObserverStyle());
    // Releases the reply skeleton's buffers when they are still held.
    ~VekServiceObserver() override;

    // Keeps a copy of the answer (a later answer replaces it). With the vertical gone: a
    // warning only.
    void Next(const tarvex::zem::messaging::GenericUnifiedMsg& reply) override;
    void RemoteStatus(const rpc::Status&) override {}
    // Records the status in the vertical, runs its HandleMpResponse under the vertical mutex,
    // drops the AppInit call handle of a non-zero sequence number and deletes this observer
    // (also when the vertical is gone).
    void CallStatus(const rpc::Status& status) override;

    // The zira uuid is stored once; later calls leave it.
    void SetZiraUuid(const std::string& ziraUuid);

    const char* name() const { return name_; }
    // True when this observer was made by `vertical`.
    bool BelongsTo(const VekFeatureVertical* vertical) const;
    uint32_t seq() const { return seq_; }
    const std::string& correlation_id() const { return correlation_id_; }
    const std::string& zira_uuid() const { return zira_uuid_; }
    const tarvex::zem::messaging::GenericUnifiedMsg& reply() const { return reply_; }
    // The skeleton of the message delivered for the answer; null once released, and null
    // from the start for an observer whose skeleton could not be made (its answer can only
    // be reported as a failure).
    pmqClientMessage* reply_message() { return reply_message_.get(); }
    void DropReplyMessage() { reply_message_.reset(); }

  private:
    const char* name_;
    const VekObserverStyle& style_;
    std::shared_ptr<pmqClientMessage> reply_message_;
    uint32_t seq_;
    boost::weak_ptr<VekFeatureVertical> vertical_;
    tarvex::zem::messaging::GenericUnifiedMsg reply_;
    std::string correlation_id_;
    std::string zira_uuid_;
    bool zira_set_ = false;
};

class VekVoidObserver : public rpc::CallObserver<tarvex::zem::VoidMsg> {
  public:
    // Logs "<name>  Ctor" at debug.
    VekVoidObserver(const char* name, const boost::weak_ptr<VekFeatureVertical>& vertical,
                    const std::string& correlationId, const VekObserverStyle& style = DefaultObserverStyle());
    ~VekVoidObserver() override;

    // A debug line while the vertical exists, else the destroyed warning.
    void Next(const tarvex::zem::VoidMsg&) override;
    void RemoteStatus(const rpc::Status&) override {}
    // Reports 0 (OK) or 1 with the correlation id to the application's error callback, then
    // deletes this observer.
    void CallStatus(const rpc::Status& status) override;

    void SetZiraUuid(const std::string& ziraUuid);
    const char* name() const { return name_; }
    bool BelongsTo(const VekFeatureVertical* vertical) const;
    const std::string& correlation_id() const { return correlation_id_; }
    const std::string& zira_uuid() const { return zira_uuid_; }

  private:
    const char* name_;
    const VekObserverStyle& style_;
    boost::weak_ptr<VekFeatureVertical> vertical_;
    std::string correlation_id_;
    std::string zira_uuid_;
    bool zira_set_ = false;
};

}  // namespace zem
