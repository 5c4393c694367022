// zem::Korvel::GlimraApp: the host end of live trace. The management plane opens a trace
// session with a request (type 8); the app keeps the session in its table, prepares the RPC
// reply and hands the request to the data path over the LCP link. The data path's status is
// sent as that reply (or the 2 s sweep answers status 5); its observations are collected per
// session and published with the end-of-trace barrier, after the barrier's capture file was
// uploaded when the request named an upload target. Deletions (type 13) and the data path's
// invalidations end sessions; the data path may open sessions by itself (onboard).
//
// One instance per process (CreateInstance). Threads: OnVekMessage runs on the messaging
// client's delivering thread, OnDpMessage on the LCP adapter's receive thread (adapter lock
// held), the sweep and readiness ticks on provider timer threads, OnUploadDone on an upload
// thread, the CLI's ListSessions and GetSessionName on the CLI thread; Start and Stop on the
// start-up thread. Lock order: LCP adapter lock, table lock, then the messaging client's
// locks. An upload thread is never waited for with the table lock held: a release takes the
// thread out under the lock and waits for it after unlocking.
#pragma once

#include <google/protobuf/message.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/intrusive_ptr.hpp>
#include <boost/shared_ptr.hpp>

#include "app/alarmsprovider/callback_gate.h"
#include "app/glimra/glimra_session.h"
#include "app/glimra/glimra_uploader.h"
#include "framework/lcp/lcp_adapter.h"
#include "platform/runtime/timer.h"
#include "proto/common.pb.h"
#include "proto/glimra.pb.h"

namespace zem {
class AsioZemProvider;
class VekClient;
}  // namespace zem

namespace zem::Korvel {

// True for a name that can stand as one part of a path or URL path: not empty, not "." or "..",
// no "/", "\\" or control character.
bool GlimraSafePathPart(const std::string& part);

class GlimraApp {
  public:
    static constexpr const char* kName = "glimra";
    static constexpr const char* kStatusTypeId = "com.tarvex.zem.glimra.Glimra.GlimraStatusMsg";
    static constexpr const char* kResponseTypeId = "com.tarvex.zem.glimra.Glimra.GlimraResponseMsg";
    static constexpr const char* kBarrierTypeId = "com.tarvex.zem.glimra.Glimra.GlimraBarrierMsg";
    static constexpr const char* kInvalidationTypeId = "com.tarvex.zem.glimra.Glimra.GlimraInvalidationMsg";
    static constexpr const char* kOnboardTypeId = "com.tarvex.zem.glimra.Glimra.GlimraOnboardMsg";
    static constexpr const char* kPublishRoutingKey = "com.tarvex.zem.glimra.Glimra";
    static constexpr int64_t kTimerPeriodNs = 2000000000LL;
    static constexpr int64_t kStatusTimeoutS = 2;
    static constexpr int64_t kMaxAgeS = 900;
    static constexpr int32_t kTimeoutStatus = 5;
    // Table entries at most: a request or onboard message beyond it is refused (logged).
    static constexpr size_t kMaxEntries = 256;

    // The process's instance, made on the first call (a later call logs and returns it
    // unchanged). `adapter` may be empty. Nothing is registered until Start.
    static GlimraApp* CreateInstance(AsioZemProvider* provider, boost::intrusive_ptr<LcpAdapter> adapter);
    // The instance, or null before CreateInstance (and after DestroyInstance).
    static GlimraApp* GetInstance();
    // Stops and destroys the instance (the end of the process, and between tests).
    static void DestroyInstance();

    // Registers and opens the messaging client; Init once it is active (at once or on a 2 s tick).
    void Start();
    // Closes and drops the client, cancels the timers (waiting for a running tick), leaves a
    // do-nothing data-path handler, releases every session and stops and waits for every upload.
    // Safe before Start and twice.
    void Stop();
    // The data-path handler and the 2 s sweep. The sweep runs also without an adapter.
    void Init();

    // The messaging client's callback; the message stays the client's.
    void OnVekMessage(pmqClientMessage* msg);
    // A GlimraMsg from the data path.
    void OnDpMessage(const google::protobuf::Message& msg);

    int HandleDpResponse(const tarvex::zem::glimra::GlimraResponseMsg& response);
    int HandleDpStatus(const tarvex::zem::glimra::GlimraStatusMsg& status);
    int HandleDpInvalidation(const tarvex::zem::glimra::GlimraInvalidationMsg& invalidation);
    int HandleDpBarrier(const tarvex::zem::glimra::GlimraBarrierMsg& barrier);
    int HandleDpOnboard(const tarvex::zem::glimra::GlimraOnboardMsg& onboard);
    bool AddOnboardSession(const tarvex::zem::glimra::GlimraOnboardMsg& onboard);
    // The completion of every uploader; nothing after Stop.
    int OnUploadDone(const GlimraUploader::Barrier& barrier, const GlimraUploader::Response& response);

    // 0 and the entry's name, or -1 when there is no entry for `id`.
    int GetSessionName(uint64_t id, std::string* name);
    // (id, name) of every entry.
    std::vector<std::pair<uint64_t, std::string>> ListSessions();

    // The sweep: answers request sessions without status after 2 s with status 5, evicts
    // completed sessions and sessions of 900 s, removes empty entries, reaps finished uploads.
    void SweepSessions();
    // This host's transport-node id; false (left unset) without a proxy client or a valid id.
    bool GetTransportNodeUuid(tarvex::zem::UuidMsg* uuid);
    // Publishes `msg` under `typeId` as a type-12 message; 0 or the failure.
    int Publish(const google::protobuf::Message& msg, const char* typeId);
    // Hands `envelope` to the data path inside an LcpDpMsg.
    bool SendToDp(const tarvex::zem::glimra::GlimraMsg& envelope);

    // For tests: upload threads that no session holds any more and that were not joined yet.
    size_t OrphanUploads();
    // Most uploads that may wait for a session's running one; the capture file of a further
    // barrier is not uploaded (its results are still published).
    static constexpr size_t kMaxWaitingUploads = 4;
    bool Running() const { return running_; }

  private:
    using Slot = std::unique_ptr<GlimraSession>;
    // Threads taken out of released sessions, waited for once the table lock is released.
    using Joins = std::vector<std::thread>;

    GlimraApp(AsioZemProvider* provider, boost::intrusive_ptr<LcpAdapter> adapter);
    ~GlimraApp();

    bool HandleMpRequest(const tarvex::zem::glimra::GlimraRequestMsg& request, pmqClientMessage* msg);
    bool BuildRpcStatusResponse(GlimraSession& session, pmqClientMessage* msg);
    // Under the table lock. Null when the table has no entry for `id`.
    Slot* FindSessionSlot(uint64_t id, bool secondary, bool forInsertion);
    // Under the table lock: empties the slot; an upload is asked to stop and its thread moved to
    // `joins`; waiting uploads are dropped unstarted.
    void ReleaseSession(Slot& slot, Joins& joins);
    // Under the table lock: runs `uploader` on a thread of its own as the session's upload;
    // false (logged) when no thread can be made.
    bool StartUpload(GlimraSession& session, boost::intrusive_ptr<GlimraUploader> uploader);
    void CheckSession(Slot& slot, int64_t now, Joins& joins);
    void SendTimeoutStatus(GlimraSession& session);
    // The session's reply payload becomes `msg` serialised; false when it does not serialise.
    static bool SetReplyPayload(GlimraSession& session, const google::protobuf::Message& msg);
    // Sends the prepared reply; -1 without a client or a prepared reply (onboard sessions).
    int SendReply(GlimraSession& session);
    boost::shared_ptr<VekClient> Client();
    // Publishes one response whose trace holds copies of `observations`, in order.
    int PublishObservations(const std::vector<tarvex::zem::glimra::GlimraObservationMsg>& observations);
    void StampTransportNode(tarvex::zem::UuidMsg* field, const tarvex::zem::UuidMsg& tn, bool haveTn) const;
    void ReadinessTick();
    int64_t NowSeconds() const;
    static void Join(Joins& joins);
    // Releases every session and stops and waits for every upload.
    void ReleaseAll();

    std::string name_ = kName;
    AsioZemProvider* provider_;
    std::string appType_ = kName;
    std::string identity_ = kName;
    boost::intrusive_ptr<LcpAdapter> lcpAdapter_;
    std::mutex clientMutex_;  // a leaf: held only to copy or swap client_
    boost::shared_ptr<VekClient> client_;
    std::atomic<bool> running_{false};
    std::atomic<bool> initDone_{false};
    // The capture directory passed its check (at Init, or at a barrier while it had not): without
    // it no capture file is uploaded.
    std::atomic<bool> captureDirReady_{false};
    std::mutex timerMutex_;  // readiness and sweep timer handles
    boost::shared_ptr<Timer> readinessTimer_;
    boost::shared_ptr<Timer> sweepTimer_;
    // Lets a tick already running when Stop cancels the timers finish before Stop goes on.
    std::unique_ptr<CallbackGate> timerGate_;
    std::mutex tableMutex_;
    std::unordered_map<uint64_t, std::unique_ptr<GlimraSessionEntry>> table_;
    // Uploads whose completion has run (their threads end at once), joined by the sweep or Stop.
    std::vector<std::pair<boost::intrusive_ptr<GlimraUploader>, std::thread>> orphans_;
};

}  // namespace zem::Korvel
