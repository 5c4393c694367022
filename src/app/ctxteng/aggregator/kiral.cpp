#include "app/ctxteng/aggregator/kiral.h"

#include <boost/thread/exceptions.hpp>
#include <chrono>
#include <exception>
#include <new>

#include "app/ctxteng/ctxt_conversions.h"
#include "app/ctxteng/ctxt_core.h"
#include "app/ctxteng/ctxt_exception.h"
#include "app/ctxteng/ids/ids_client.h"
#include "app/ctxteng/ids/record_cut.h"
#include "framework/logger.h"
#include "platform/olk/olk_service.h"
#include "proto/kiral.pb.h"

namespace Ctxt::KiralClient {

namespace {

constexpr const char* kComp = "ctxteng";

uint64_t NowMs() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
}

// Step 2 of the intake, alike for the three queues: refuse at the maximum, else push a copy.
template <typename Q, typename T>
bool Enqueue(Q& q, std::unique_ptr<T> record, const char* full, const char* added) {
    const uint32_t count = q.count.load();
    const uint32_t maximum = q.maximum.load();
    if (count >= maximum) {
        ZEM_LOG(zem::LOG_LEVEL_WARNING, kComp).put(full, count, maximum);
        return false;
    }
    if (!q.queue.push(record.get())) throw std::bad_alloc();
    record.release();
    const uint32_t now = q.count.fetch_add(1) + 1;
    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp).put(added, now);
    return true;
}

// Frees every queued record, counting each out.
template <typename Q>
void Drain(Q& q, const char* line) {
    const uint32_t count = q.count.load();
    if (count != 0) ZEM_LOG(zem::LOG_LEVEL_INFO, kComp).put(line, count);
    typename std::remove_reference_t<decltype(q.queue)>::value_type record = nullptr;
    while (q.queue.pop(record)) {
        delete record;
        --q.count;
    }
}

}  // namespace

Kiral& Kiral::GetInstance() {
    static Kiral kiral;
    return kiral;
}

Kiral::Kiral() {
    vmMap_.max_load_factor(1.0);
    kafkaConfig_.brokerCertFile = kKiralBrokerCertFile;
    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp).put("Quelt: constructor");
}

Kiral::~Kiral() {
    if (profiles_) {
        for (int id : registrations_) profiles_->UnregisterProfileCallback(id);
    }
    {
        std::lock_guard<std::mutex> guard(threadLock_);
        if (aggregator_.joinable()) {
            aggregator_.interrupt();
            aggregator_.join();
        }
    }
    DrainQueues();
    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp).put("Quelt: destructor");
}

void Kiral::Initialize(CtxtClientParamBlock& params, boost::shared_ptr<zem::tarndb::TarnDbClient>&) {
    connQueue_.maximum = params.NetworkEventQueueSize;
    vmQueue_.maximum = params.VmEventQueueSize;
    userQueue_.maximum = params.UserEventQueueSize;
    ZEM_LOG(zem::LOG_LEVEL_INFO, kComp)
        .put(
            "Quelt: Initialize: Max conn event Q Size: %d, Max VM event Q Size: %d, Max User event Q Size: "
            "%d",
            static_cast<int>(params.NetworkEventQueueSize), static_cast<int>(params.VmEventQueueSize),
            static_cast<int>(params.UserEventQueueSize));
    {
        std::unique_lock<std::shared_mutex> lock(siteIdLock_);
        siteId_.set_left(0);
        siteId_.set_right(0);
    }
    {
        std::unique_lock<std::shared_mutex> lock(kafkaLock_);
        kafkaConfig_.plaintextLoopback = params.kiralKafkaPlaintextLoopback;
    }
    connQueue_.queue.reserve(params.NetworkEventQueueSize);
    vmQueue_.queue.reserve(params.VmEventQueueSize);
    userQueue_.queue.reserve(params.UserEventQueueSize);
    try {
        std::lock_guard<std::mutex> guard(threadLock_);
        if (!aggregator_.joinable()) aggregator_ = boost::thread(&Kiral::AggregatorThread, this);
    } catch (const boost::thread_resource_error&) {
        ZEM_LOG(zem::LOG_LEVEL_FATAL, kComp)
            .tag("errorCode:CTX612")
            .put("Quelt: Failed to start Aggregator, boost thread resource error");
        throw CtxtBoostThreadResourceError("Error creating thread: AggregatorThread");
    }
    ZEM_LOG(zem::LOG_LEVEL_INFO, kComp).put("Quelt: Started Aggregator thread");
}

// ---- Intake ---------------------------------------------------------------------------------

bool Kiral::CheckCollectionDisabled(const char* line) const {
    std::shared_lock<std::shared_mutex> lock(configLock_);
    if (config_.enabled) return false;
    if (line != nullptr) ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp).put("%s", line);
    return true;
}

void Kiral::AddVmEvent(uint32_t type, const VmData& vm) {
    auto event = std::make_unique<VmEvent>();
    event->kqUuid = vm.kqUuid;
    event->biosUuid = FormatUuidString(vm.biosUuid);
    event->vmPath = vm.pendoPath;
    event->guestInfo = vm.guestInfo;
    event->timestamp = NowMs();
    event->eventType = type;
    if (Enqueue(vmQueue_, std::move(event), "Quelt: VM Q size %u >= maximum size %u, dropping VM event!",
                "Quelt: Added VM event to Q, Q size: %u"))
        ++stats_.vmEvents;
}

void Kiral::AddConnEvent(const ConnInfo& conn) {
    if (Enqueue(connQueue_, std::make_unique<ConnInfo>(conn),
                "Quelt: Conn Q size %u >= maximum size %u, dropping network event!",
                "Quelt: Added conn event to Q, Q size: %u"))
        ++stats_.connEvents;
}

void Kiral::AddUserEvent(const UserSessionInfo& session) {
    if (Enqueue(userQueue_, std::make_unique<UserSessionInfo>(session),
                "Quelt: UserSession Q size %u >= maximum size %u, dropping user event!",
                "Quelt: Added user event to Q, Q size: %u"))
        ++stats_.systemEvents;
}

void Kiral::VmHandler(uint32_t type, VmData* vm, const char* what) {
    static const char* const kIntro[] = {"", "Quelt: VmPowerOnEventHandler KQ UUID: %s, pendoPath: %s",
                                         "Quelt: VmPowerOffEventHandler KQ UUID: %s, pendoPath: %s",
                                         "Quelt: GiEventHandler VM KQ UUID: %s, pendoPath: %s"};
    if (vm == nullptr) return;
    ZEM_LOG(zem::LOG_LEVEL_INFO, kComp).put(kIntro[type], vm->kqUuid.c_str(), vm->pendoPath.c_str());
    if (CheckCollectionDisabled("Quelt: Data collection disabled, ignoring event")) return;
    try {
        AddVmEvent(type, *vm);
    } catch (const std::exception& e) {
        ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
            .tag("errorCode:CTX601")
            .put("Quelt: Failed to add %s event for VM: %s, error %s", what, vm->kqUuid.c_str(), e.what());
    } catch (...) {
        ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
            .tag("errorCode:CTX601")
            .put("Quelt: Unknown exception while adding %s event for VM: %s", what, vm->kqUuid.c_str());
    }
    if (type == kVmPowerOn) EnableNetworkEventsForVm(*vm);
}

void Kiral::VmPowerOnEventHandler(VmData* vm) {
    VmHandler(kVmPowerOn, vm, "power-on");
}

void Kiral::VmPowerOffEventHandler(VmData* vm) {
    VmHandler(kVmPowerOff, vm, "power-off");
}

void Kiral::GiEventHandler(VmData* vm) {
    VmHandler(kVmGiInfo, vm, "GI");
}

void Kiral::TimerEventHandler(VmData*) {
    CheckCollectionDisabled("Quelt: Data collection disabled, ignoring event");
}

bool Kiral::NetworkEventHandler(std::shared_ptr<ConnInfo>& conn, VmData* vm) {
    if (!conn || vm == nullptr) return true;
    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp)
        .put("Quelt: NetworkConnHandler VM KQ UUID: %s, pendoPath: %s", vm->kqUuid.c_str(),
             vm->pendoPath.c_str());
    bool program = true;
    if (vm->guestInfo.osType == 1 && (conn->protocol == 1 || conn->protocol == 58) &&
        vm->guestInfo.windows.terminalSvcEnabled) {
        program = false;
        ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp)
            .put("Quelt: ICMP not supported for RDSH, not programming DFW and ignore event");
    }
    if (conn->processName.empty()) {
        ZEM_LOG(zem::LOG_LEVEL_WARNING, kComp).put("Quelt: Ignore process with empty name");
        return program;
    }
    if (CheckCollectionDisabled("Quelt: Data collection disabled, ignoring network event")) return program;
    try {
        AddConnEvent(*conn);
    } catch (const std::exception& e) {
        ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
            .tag("errorCode:CTX603")
            .put("Quelt: Failed to collect network event for VM: %s, error %s", vm->kqUuid.c_str(), e.what());
    } catch (...) {
        ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
            .tag("errorCode:CTX603")
            .put("Quelt: Unknown exception while collecting network event for VM: %s", vm->kqUuid.c_str());
    }
    return program;
}

void Kiral::SystemEventHandler(std::shared_ptr<UserSessionInfo>& session, VmData* vm) {
    if (!session || vm == nullptr) return;
    ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp)
        .put("Quelt: SystemEventHandler event type: %s, VM: %s, pendoPath: %s",
             SessionTypeToString(session->type), vm->kqUuid.c_str(), vm->pendoPath.c_str());
    if (CheckCollectionDisabled("Quelt: Data collection disabled, ignoring event")) return;
    try {
        AddUserEvent(*session);
    } catch (const std::exception& e) {
        ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
            .tag("errorCode:CTX605")
            .put("Quelt: Failed to collect system event for VM: %s, error %s", vm->kqUuid.c_str(), e.what());
    } catch (...) {
        ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
            .tag("errorCode:CTX605")
            .put("Quelt: Unknown exception while collecting system event for VM: %s", vm->kqUuid.c_str());
    }
}

// ---- Network events per VM --------------------------------------------------------------------

void Kiral::EnableNetworkEventsForVm(const VmData& vm) {
    ZEM_LOG(zem::LOG_LEVEL_INFO, kComp)
        .put("Quelt: Enabling network events for VM KQ UUID %s", vm.kqUuid.c_str());
    CtxtCore::GetInstance().SetEventMaskForVm(vm.kqUuid, kClientTypeQuelt, kKiralNetworkEventMask);
}

void Kiral::DisableNetworkEventsForAllVms() {
    ZEM_LOG(zem::LOG_LEVEL_INFO, kComp).put("Quelt: Disabling network events for all VMs");
    CtxtCore::GetInstance().SetEventMaskForAllVms(kClientTypeQuelt, 0);
}

void Kiral::SetNetworkEventsForAllVms(bool on) {
    CtxtCore::GetInstance().SetEventMaskForAllVms(kClientTypeQuelt, on ? kKiralNetworkEventMask : 0);
}

// ---- The aggregator thread --------------------------------------------------------------------

void Kiral::AggregatorThread() {
    try {
        ZEM_LOG(zem::LOG_LEVEL_INFO, kComp)
            .put("Quelt: Aggregator thread wait interval: %ums, collection interval: %ums ", kWaitIntervalMs,
                 CollectionInterval());
        for (;;) {
            boost::this_thread::sleep_for(boost::chrono::milliseconds(kWaitIntervalMs));
            ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp).put("Quelt: Aggregator thread wokeup, starting aggregation");
            // A failed pass is logged and the next one runs: the thread never ends but at
            // shutdown, so the queues keep being drained.
            try {
                AggregateOnce();
            } catch (const boost::thread_interrupted&) {
                throw;
            } catch (const std::exception& e) {
                ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
                    .tag("errorCode:CTX607")
                    .put("Quelt: Failed to aggregate and send info, error %s", e.what());
            } catch (...) {
                ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
                    .tag("errorCode:CTX607")
                    .put("Quelt: Unknown exception while aggregating and sending");
            }
        }
    } catch (const boost::thread_interrupted&) {
        ZEM_LOG(zem::LOG_LEVEL_INFO, kComp).put("Quelt: Aggregator thread interrupted, exiting");
    }
    ZEM_LOG(zem::LOG_LEVEL_INFO, kComp).put("Quelt: Done aggregator thread");
}

void Kiral::AggregateOnce() {
    if (!enabled_.load()) {
        ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp).put("Quelt: Data coll is disabled, not aggregating");
        return;
    }
    std::lock_guard<std::mutex> pass(passLock_);
    try {
        AggregateVmEvents();
        AggregateConnEvents();
        AggregateUserEvents();
        const uint32_t interval = CollectionInterval();
        const uint32_t toCollect = interval / kWaitIntervalMs;
        if (iterCount_ > toCollect) {
            ZEM_LOG(zem::LOG_LEVEL_INFO, kComp)
                .put("Quelt: collInterval reduced to %ums, toCollectCount: %u, iterCount: %u", interval,
                     toCollect, iterCount_);
            iterCount_ = toCollect - 1;
        }
        ++iterCount_;
        if (iterCount_ != toCollect) {
            ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp).put("Quelt: Done aggregation iteration %u", iterCount_);
            return;
        }
        PublishLocked();
    } catch (...) {
        // What failed would fail again with the same aggregates: they go, and the counter
        // starts again.
        vmMap_.clear();
        iterCount_ = 0;
        throw;
    }
}

void Kiral::PublishLocked() {
    std::unique_ptr<tarvex::zem::kiral::KiralContextInfoMsg> msg = BuildContextInfoMsg();
    DumpContextInfoMsg(*msg);
    SendMsg(*msg);
    vmMap_.clear();
    msg.reset();
    DumpStats();
    iterCount_ = 0;
}

Kiral::PublishResult Kiral::PublishNow() {
    if (!enabled_.load()) {
        ZEM_LOG(zem::LOG_LEVEL_INFO, kComp).put("Quelt: Data coll is disabled, nothing to publish");
        return PublishResult::kCollectionOff;
    }
    if (!HasProducer()) {
        ZEM_LOG(zem::LOG_LEVEL_INFO, kComp).put("Quelt: Kafka client not configured yet, nothing published");
        return PublishResult::kNoProducer;
    }
    std::lock_guard<std::mutex> pass(passLock_);
    ZEM_LOG(zem::LOG_LEVEL_INFO, kComp).put("Quelt: Publishing the context now, iterCount: %u", iterCount_);
    try {
        AggregateVmEvents();
        AggregateConnEvents();
        AggregateUserEvents();
        PublishLocked();
    } catch (const std::exception& e) {
        vmMap_.clear();
        iterCount_ = 0;
        ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
            .tag("errorCode:CTX607")
            .put("Quelt: Failed to aggregate and send info, error %s", e.what());
        return PublishResult::kFailed;
    } catch (...) {
        vmMap_.clear();
        iterCount_ = 0;
        ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
            .tag("errorCode:CTX607")
            .put("Quelt: Unknown exception while aggregating and sending");
        return PublishResult::kFailed;
    }
    return PublishResult::kPublished;
}

void Kiral::SendMsg(tarvex::zem::kiral::KiralContextInfoMsg& msg) {
    std::shared_lock<std::shared_mutex> lock(kafkaLock_);
    if (!producer_) {
        ZEM_LOG(zem::LOG_LEVEL_WARNING, kComp).put("Quelt: Kafka client not configured yet, dropping msg");
        return;
    }
    // A context larger than a record may be goes as several, each VM's context whole in one and
    // each record counted on its own.
    CutIntoRecords(
        &msg, tarvex::zem::kiral::GuestInfoMsg::kVmEntryFieldNumber, producer_->RecordLimit(),
        [](tarvex::zem::kiral::KiralContextInfoMsg* m) {
            return m->mutable_guest_info()->mutable_vm_entry();
        },
        [this](tarvex::zem::kiral::KiralContextInfoMsg* record) { SendRecordLocked(*record); },
        [stats = sharedStats_](const tarvex::zem::kiral::VmMapEntryMsg& entry, size_t bytes) {
            ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
                .tag("errorCode:CTX663")
                .put("Quelt: Context of VM %s is %zu bytes, larger than a kafka record may be, dropped",
                     UuidMsgToString(entry.vm_kq_uuid().left(), entry.vm_kq_uuid().right()).c_str(), bytes);
            ++stats->contextMsgsDropped;
        },
        true);
}

void Kiral::SendRecordLocked(const tarvex::zem::kiral::KiralContextInfoMsg& msg) {
    // Sent once its delivery is reported; dropped when the delivery fails, or at once when the
    // client refuses it (above its size limit, its queue full, no context topic: logged by the
    // client).
    const uint64_t bytes = msg.ByteSizeLong();
    DeliveryTally tally;
    tally.report = [stats = sharedStats_, bytes](bool delivered) {
        if (!delivered) {
            ++stats->contextMsgsDropped;
            return;
        }
        ++stats->contextMsgsSent;
        stats->contextMsgBytesSent += bytes;
    };
    // A refusal is logged by the client (a full queue's at most once every 10 s).
    producer_->SendContextMsg(msg, tally);
}

void Kiral::DumpStats() {
    const KiralStats& s = stats_;
    ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp)
        .put(
            "Quelt: Stats dump: <vmEvents: %u, connEvents: %lu, vmPowerOnEvents: %u, systemEvents: %u, "
            "vmPowerOffEvents: %u, serviceEvents: %u, serviceListenStartEvents: %u, serviceListenStopEvents: "
            "%u, "
            "userEvents: %u, userlogonEvents: %u, userLogoffEvents: %u, userConnectEvents: %u, "
            "userDisconnectEvents: %u, vms: %u, processes: %u, users: %u, contextMsgsSent: %u, "
            "contextMsgsDropped: %u, contextMsgBytesSent: %lu, metricsMsgsSent: %u, metricsMsgBytesSent: "
            "%lu>--- End Stats dump",
            s.vmEvents.load(), static_cast<unsigned long>(s.connEvents.load()), s.vmPowerOnEvents.load(),
            s.systemEvents.load(), s.vmPowerOffEvents.load(), s.serviceEvents.load(),
            s.serviceListenStartEvents.load(), s.serviceListenStopEvents.load(), s.userEvents.load(),
            s.userlogonEvents.load(), s.userLogoffEvents.load(), s.userConnectEvents.load(),
            s.userDisconnectEvents.load(), s.vms.load(), s.processes.load(), s.users.load(),
            s.contextMsgsSent.load(), s.contextMsgsDropped.load(),
            static_cast<unsigned long>(s.contextMsgBytesSent.load()), s.metricsMsgsSent.load(),
            static_cast<unsigned long>(s.metricsMsgBytesSent.load()));
}

// ---- Shutdown ---------------------------------------------------------------------------------

void Kiral::Shutdown() {
    ZEM_LOG(zem::LOG_LEVEL_INFO, kComp).put("Quelt: Shutting down");
    DisableNetworkEventsForAllVms();
    {
        std::lock_guard<std::mutex> guard(threadLock_);
        if (aggregator_.joinable()) {
            aggregator_.interrupt();
            aggregator_.join();
        }
    }
    ResetConfiguration();
    // The producer let go just now (and any replaced before) ends its final flush before the stop
    // goes on, so that no release thread runs on into the process's end; after a moment the
    // flush is cut short, which bounds this wait whatever the brokers do.
    if (!KafkaClient::EndReleases(KafkaClient::kReleaseGrace, KafkaClient::kReleaseCutWait, [](size_t cut) {
            ZEM_LOG(zem::LOG_LEVEL_WARNING, kComp)
                .put("Quelt: the stop cuts short the final flush of %zu kafka producer(s)", cut);
        })) {
        ZEM_LOG(zem::LOG_LEVEL_WARNING, kComp).put("Quelt: a kafka producer is still closing");
    }
    ClearKafkaConfig();
    DrainQueues();
    ClearAggregates();
    // The ended thread's count goes with it: a client started again counts from 0.
    std::lock_guard<std::mutex> pass(passLock_);
    iterCount_ = 0;
}

void Kiral::DrainQueues() {
    Drain(vmQueue_, "Quelt: Quelt is being stopped. Not reporting %u VM events");
    Drain(connQueue_, "Quelt: Quelt is being stopped. Not reporting %u conn events");
    Drain(userQueue_, "Quelt: Quelt is being stopped. Not reporting %u user events");
}

void Kiral::ClearAggregates() {
    std::lock_guard<std::mutex> pass(passLock_);
    vmMap_.clear();
}

uint32_t Kiral::IterationCount() const {
    std::lock_guard<std::mutex> pass(passLock_);
    return iterCount_;
}

size_t Kiral::AggregatedVmCount() const {
    std::lock_guard<std::mutex> pass(passLock_);
    return vmMap_.size();
}

}  // namespace Ctxt::KiralClient
