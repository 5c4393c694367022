// zem::zema::TarnDbHandler: the host-switch agent's one user of the local configuration database.
// It stores the manager's host configuration (type 114), controller list (type 115) and
// maintenance-mode configuration (type 116; on an edge node its encoder also carries the request
// out through the local edge service), each by one request that flushes the type and puts the
// new objects; it monitors logical switches (127),
// the transport node's configuration (5), barriers (110), VIF state (24) and realised host
// configurations (123), turning each update and each barrier into a TarndbUpdateTask for
// "databaseHandlerThread" and relaying each realised configuration to the manager as the reply to
// the request its stored header names; it replays the stored switches as a full sync an interval
// after a failed one; and it deletes stored transport-node state for host configuration.
//
// Threads: the monitor, barrier and channel callbacks run on the database client's threads, one
// at a time; the retry timer on the provider's threads; the saves, flushes and writes on task
// threads. Only the timer handle is guarded (`lock_`, a leaf taken neither around a client call
// nor inside a client callback). Real work never runs inside a callback: it is queued.
// Callers hold the handler through a boost::intrusive_ptr; callbacks registered with the client
// and the timer hold one too.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>

#include <boost/intrusive_ptr.hpp>
#include <boost/shared_ptr.hpp>

#include "app/zema/common/synchronizable.h"
#include "platform/metrics/ref_counted.h"
#include "platform/rpc/status.h"
#include "platform/runtime/asio_zem_provider.h"
#include "platform/runtime/timer_factory.h"
#include "proto/tarndb.pb.h"
#include "tarndb/tarndb_client_interface.h"

namespace zem::zema {

class VekMessageSender;

// What the message-saving task hands to SaveMessageToDb: the received payload, the header
// document as received (null when none) with the number of header bytes received, the payload's
// type name and the request's correlation id and reply-to. Nothing is owned.
struct SavedMessage {
    const char* payload = nullptr;
    int64_t payloadLen = 0;
    const char* header = nullptr;
    size_t headerLen = 0;
    std::string typeName;
    std::string correlationId;
    std::string replyTo;
};

class TarnDbHandler : public RefCounted<TarnDbHandler> {
  public:
    // Monitor module and session of every monitor call.
    static constexpr uint32_t kMonitorModule = 1;
    static constexpr uint16_t kMonitorSession = 1;
    // The virtual database of the full-sync read.
    static constexpr uint16_t kReadVdb = 0;

    // `provider` (not owned) runs the retry timer and must outlive the handler.
    TarnDbHandler(boost::shared_ptr<tarndb::TarnDbClientInterface> client, AsioZemProvider* provider);
    ~TarnDbHandler() override;

    // Opens monitor session 1, registers the callbacks (once per handler: a later call after a
    // new registration acknowledgement adds none) and monitors types 127, 5, 110, 24 and 123.
    // The client's answer: true when every statement was accepted.
    bool ConfigureMonitor();
    // Registers ChannelStatusCallback with the client unless it is registered already.
    void RegisterChannelStatusCallback();
    // Stops monitoring the five types; the client's answer.
    bool RemoveMonitor();

    void ChannelStatusCallback(bool up);
    void MonitorBarrierCallback();
    void MonitorCallback(const tarvex::zem::tarndb::MonitorUpdateMsg& update);

    // 0 when the message was handed to the database or is of a type that is not stored; -1 when
    // the record is missing or parsing or encoding failed (logged; nothing is written).
    int SaveMessageToDb(const SavedMessage* record);

    // Deletes the transport node's desired configuration (types 1, 2, 5, 22, 23, 127) and stops
    // monitoring.
    void FlushDesiredConfig();
    // Deletes the transport-node-deleted marker (type 250).
    void FlushTransportNodeConfigDeleteMsg();
    // Stores the transport-node-deleted marker for the uuid of those halves.
    void WriteTransportNodeConfigDeleteMsg(uint64_t first, uint64_t second);

    // (Re)arms the full-sync read mp.lsDbRetryInterval seconds from now; at most one is pending.
    void ScheduleLogicalSwitchFullSyncRead();
    // The timer's action: reads types 127, 5 and 110 back.
    void ReadLogicalSwitchFullSyncObjects();
    // The read's completion: each object with a value becomes an update task, then one
    // end-of-transaction task, all asking for a full sync.
    void HandleLogicalSwitchFullSyncMsgCallback(const std::list<tarvex::zem::tarndb::TypedObjectMsg>& objects,
                                                const rpc::Status& status);

    bool ChannelUp() const { return channelUp_.load(); }
    bool BarrierSeen() const { return barrierSeen_.load(); }
    bool FullSyncReadPending();

    // The sender of realised host configurations; null (the default): the agent application.
    void SetReplySender(VekMessageSender* sender) { replySender_ = sender; }

    // The client (empty after Close).
    boost::shared_ptr<tarndb::TarnDbClientInterface> Client();
    // Drops the client and the pending read: the client's callbacks hold the handler, so the two
    // are freed only once this breaks the cycle (at the take-down, after the database thread
    // stopped).
    void Close();

  private:
    void QueueUpdateTask(const tarvex::zem::tarndb::MonitorUpdateMsg& update, uint32_t kind, bool fullSync);
    void RelayRealizedHostConfig(const tarvex::zem::tarndb::MonitorUpdateMsg& update);
    void Modify(std::list<tarvex::zem::tarndb::ModifyRequestMsg> requests);

    std::mutex clientMutex_;  // a leaf, held only to copy client_
    boost::shared_ptr<tarndb::TarnDbClientInterface> client_;
    AsioZemProvider* provider_;
    std::atomic<bool> channelUp_{false};
    std::atomic<bool> barrierSeen_{false};
    boost::shared_ptr<Timer> lsFullSyncTimer_;
    Synchronizable lock_;
    std::atomic<VekMessageSender*> replySender_{nullptr};
    std::atomic<bool> monitorRegistered_{false};
    std::atomic<bool> channelRegistered_{false};
};

// The process's one handler, made from the agent application's database client and provider:
// CreateTarnDbHandler makes it (the application's start) when there is none yet; a
// GetTarnDbHandler that finds none makes it too, with the warning "Db handler is empty, creating
// a new one". Both give null without the application or its client. SetTarnDbHandler replaces it
// (null drops it); for the agent's start and for tests.
boost::intrusive_ptr<TarnDbHandler> CreateTarnDbHandler();
boost::intrusive_ptr<TarnDbHandler> GetTarnDbHandler();
void SetTarnDbHandler(boost::intrusive_ptr<TarnDbHandler> handler);

}  // namespace zem::zema
