#include "app/ctxteng/ctxt_health.h"

#include <pthread.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <new>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include "app/ctxteng/ctxt_channel.h"
#include "app/ctxteng/ctxt_core.h"
#include "app/ctxteng/ctxt_exception.h"
#include "app/ctxteng/muxconfig/mux_push.h"
#include "app/ctxteng/vm_data.h"
#include "framework/logger.h"
#include "platform/snutil/sn_util.h"

namespace Ctxt {
namespace {

namespace ctx = tarvex::zem::context;
namespace pt = boost::property_tree;
constexpr const char* kComp = "ctxteng";
constexpr const char* kAppId = "7777";
constexpr const char* kAppType = "Context-Health";
constexpr const char* kParseError = "Error in parsing health xml from zem-context-mux";

constexpr int kObjectVm = 0;
constexpr int kObjectSvm = 1;
constexpr int kObjectHost = 2;
constexpr int kMuxEnabled = 3000;
constexpr int kSvmConnected = 2000;
constexpr int kSvmVersionMismatch = 2001;
constexpr int kSvmConnectionFailed = 2002;

CtxtHealth* instance = nullptr;

// A conversion that cannot go on: the entries so far stay, status 10.
struct ConversionFailed {};

uint64_t Number(const std::string& text) {
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = strtoull(text.c_str(), &end, 10);
    return text.empty() || *end != '\0' || errno != 0 ? 0 : v;
}

std::vector<std::string> Params(const pt::ptree& event) {
    std::vector<std::string> out;
    for (const auto& [name, child] : event) {
        if (name != "eventParameter") continue;
        out.push_back(child.data());
        ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp)
            .put("       key: %s, value: %s", name.c_str(), child.data().c_str());
    }
    return out;
}

void DumpReport(const std::string& xml) {
    if (zem::Logger::logLevel < zem::LOG_LEVEL_DEBUG) return;
    try {
        std::istringstream in(xml);
        pt::ptree tree;
        pt::read_xml(in, tree, pt::xml_parser::trim_whitespace | pt::xml_parser::no_comments);
        const pt::ptree& report = tree.get_child("ValdraEndpointSecurity.MUXReport");
        ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp)
            .put("CtxtHealth: MUXMOID: %s", report.get<std::string>("MUXMOID").c_str());
        ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp)
            .put("CtxtHealth: MUXCurrentTime: %s", report.get<std::string>("MUXCurrentTime").c_str());
        int n = 0;
        for (const auto& [name, event] : report) {
            if (name != "ObjectEvent") continue;
            ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp).put("CtxtHealth: ObjectEvent: %d", ++n);
            for (const auto& [key, child] : event) {
                ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp)
                    .put("       key: %s, value: %s", key.c_str(), child.data().c_str());
            }
        }
    } catch (const pt::xml_parser_error& e) {
        ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
            .tag("errorCode:CTX305")
            .put("CtxtHealth: Exception occured while parsing health xml, error: %s", e.what());
    } catch (const std::exception& e) {
        ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
            .tag("errorCode:CTX306")
            .put("CtxtHealth: Exception occured while converting health xml to protobuf: %s", e.what());
    }
}

void DumpMessage(const ctx::HealthStatusMsg& msg) {
    if (zem::Logger::logLevel < zem::LOG_LEVEL_DEBUG) return;
    const char* rule = "--------------------------------------";
    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp).put("%s", rule);
    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp).put("CtxtHealth: Health Status Message dump");
    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp).put("%s", rule);
    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp)
        .put(" status_code : %d, error_msg : %s, timestamp : %lu, health_status_size : %d", msg.status_code(),
             msg.error_msg().c_str(), static_cast<unsigned long>(msg.timestamp()), msg.health_status_size());
    int n = 0;
    for (const ctx::HealthMsg& h : msg.health_status()) {
        ++n;
        if (h.has_host()) {
            ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp)
                .put(
                    " Object %d --- Host object : host_id : %s, mux_start_time : %lu, mux_version : %s, "
                    "vfile_protocol_version : %s",
                    n, h.host().host_id().c_str(), static_cast<unsigned long>(h.host().mux_start_time()),
                    h.host().mux_version().c_str(), h.host().vfile_protocol_version().c_str());
        } else if (h.has_partner_svm()) {
            const ctx::PartnerSvmMsg& s = h.partner_svm();
            ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp)
                .put(
                    " Object %d --- SVM object: altitude : %s, svm_version : %s, mux_incompatible_version : "
                    "%s, "
                    "svm_connect_time : %lu",
                    n, s.altitude().c_str(), s.svm_version().c_str(), s.mux_incompatible_version().c_str(),
                    static_cast<unsigned long>(s.svm_connect_time()));
            if (s.has_svm_index()) ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp).put("Svm_index: %u", s.svm_index());
        } else if (h.has_vm()) {
            const ctx::VirtualMachineMsg& v = h.vm();
            ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp)
                .put(" Object %d --- VM object : external_id : %s, pendo_path : %s, vm_connect_time : %lu", n,
                     v.external_id().c_str(), v.pendo_path().c_str(),
                     static_cast<unsigned long>(v.vm_connect_time()));
            if (v.has_win_info()) {
                const ctx::WinInfoMsg_GiInfoMsg& gi = v.win_info().gi_info();
                ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp)
                    .put(
                        " GI Info:  file_driver_version : %s, nw_driver_version : %s, tools_version : %s, "
                        "umc_version : %s",
                        gi.file_driver_version().c_str(), gi.nw_driver_version().c_str(),
                        gi.tools_version().c_str(), gi.umc_version().c_str());
            } else if (v.has_lin_info()) {
                const ctx::LinInfoMsg& lin = v.lin_info();
                ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp).put("Linux Info :: dist_id : %s", lin.dist_id().c_str());
                ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp)
                    .put(" GI Info :  status : %d, service_version : %s, nw_driver_version : %s",
                         lin.gi_info().status(), lin.gi_info().service_version().c_str(),
                         lin.gi_info().nw_driver_version().c_str());
            }
            if (v.has_connected_svm_mask())
                ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp).put("Connected_svm_mask: %u", v.connected_svm_mask());
        }
        if (!h.has_object_type()) {
            ZEM_LOG(zem::LOG_LEVEL_WARNING, kComp).put("CtxtHealth: Object type not set");
        } else if (h.object_type() == 0) {
            ZEM_LOG(zem::LOG_LEVEL_WARNING, kComp).put("CtxtHealth: Invalid object type");
        }
        if (h.has_event_type()) {
            ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp).put("Object %d, event_type  : %d", n, h.event_type());
        } else {
            ZEM_LOG(zem::LOG_LEVEL_WARNING, kComp).put("CtxtHealth: Event type not set");
        }
    }
}

void WrongCount(size_t count, const char* event) {
    ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
        .tag("errorCode:CTX303")
        .put("CtxtHealth: Incorrect no. of params %zu for event %s", count, event);
    throw ConversionFailed();
}

}  // namespace

std::string LinuxDistId(const std::string& lsbVersion, const std::string& distributionId) {
    static const std::pair<const char*, const char*> kDistributions[] = {
        {"ubuntu", "ubuntu"}, {"rhel", "rhel"}, {"suse", "suse"}, {"sles", "suse"}, {"centos", "centos"}};
    for (const auto& [searched, id] : kDistributions) {
        if (lsbVersion.find(searched) != std::string::npos ||
            distributionId.find(searched) != std::string::npos)
            return id;
    }
    return std::string();
}

CtxtHealth& CtxtHealth::GetInstance() {
    static CtxtHealth* health = instance != nullptr ? instance : new CtxtHealth();
    return *health;
}

CtxtHealth::CtxtHealth() {
    if (instance != nullptr) throw std::logic_error("Instance already exists");
    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp).put("CtxtHealth: constructor");
    instance = this;
}

CtxtHealth::~CtxtHealth() {
    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp).put("CtxtHealth: destructor");
    StopStatsThread();
    instance = nullptr;
}

bool CtxtHealth::IsSupportedOnNode() {
    const int persona = SNUtil::GetNodePersona();
    return persona != SNUtil::kPersonaHostWithSmartNICs && persona != SNUtil::kPersonaSmartNIC;
}

void CtxtHealth::Initialize(std::chrono::milliseconds interval) {
    if (!IsSupportedOnNode()) {
        ZEM_LOG(zem::LOG_LEVEL_INFO, kComp)
            .put("CtxtHealth: Not initializing for AppId: %s, AppType: %s with CtxtChannel", kAppId,
                 kAppType);
        return;
    }
    ZEM_LOG(zem::LOG_LEVEL_INFO, kComp)
        .put("CtxtHealth: si Initializing for AppId: %s, AppType: %s with CtxtChannel", kAppId, kAppType);
    // The channel forgets its registrations when the core shuts it down: a core started again
    // registers again.
    if (!CtxtChannel::GetInstance().IsClientRegistered(kAppId)) {
        try {
            CtxtChannel::GetInstance().RegisterClient(kAppId, kAppType, &CtxtHealth::OnHealthMessage);
        } catch (const CtxtChannelError&) {
            // Registered in between by another start: the receive function is the same.
        }
    }
    ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp)
        .put("CtxtHealth: Successfully registered AppId: %s, AppType: %s with CtxtChannel", kAppId, kAppType);
    ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp).put("Initializing the Context Engine Health Stats Thread");
    StopStatsThread();
    {
        std::lock_guard<std::mutex> guard(statsMutex_);
        statsStop_ = false;
    }
    try {
        statsThread_ = std::thread([this, interval] { StatsLoop(interval); });
    } catch (const std::system_error& e) {
        throw CtxtBoostThreadResourceError(std::string("Error creating thread: ") + e.what());
    }
}

void CtxtHealth::StopStatsThread() {
    if (!statsThread_.joinable()) return;
    ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp).put("CtxtHealth: Shutting down health stats thread");
    {
        std::lock_guard<std::mutex> guard(statsMutex_);
        statsStop_ = true;
    }
    statsWake_.notify_all();
    statsThread_.join();
}

bool CtxtHealth::StatsThreadRunning() {
    return statsThread_.joinable();
}

void CtxtHealth::StatsLoop(std::chrono::milliseconds interval) {
    pthread_setname_np(pthread_self(), "CtxtHealthStats");
    std::unique_lock<std::mutex> lock(statsMutex_);
    while (!statsStop_) {
        lock.unlock();
        try {
            LogStats(time(nullptr));
        } catch (const std::exception& e) {
            ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp).put("CtxtHealth: Stats cycle failed: %s", e.what());
        }
        lock.lock();
        statsWake_.wait_for(lock, interval, [this] { return statsStop_; });
    }
    ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp).put("ContextHealthStatsThread interrupted, exiting");
}

std::string CtxtHealth::LogStats(time_t now) {
    CtxtCore& core = CtxtCore::GetInstance();
    std::string line = "CtxtHealth: Stats: ";
    for (const std::string& id : core.GetPoweredOnVmIds()) {
        boost::shared_ptr<VmData> vm = core.GetPoweredOnVmData(id);
        if (!vm) continue;
        line += id + ",vmEvents:" + std::to_string(vm->powerOnCount.load()) +
                ",systemEvents:" + std::to_string(vm->systemEventCount.load()) +
                ",timerEvents:" + std::to_string(vm->timerTickCount.load()) +
                ",networkEvents:" + std::to_string(vm->networkEventCount.load()) + "|";
        if (now - vm->lastTimerEvent.load() > 59) {
            ZEM_LOG(zem::LOG_LEVEL_FATAL, kComp)
                .tag("errorCode:CTX308")
                .put("Haven't received any timer events for VM %s in the past %d seconds", id.c_str(), 60);
        }
    }
    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp).put("%s", line.c_str());
    return line;
}

ctx::HealthStatusMsg CtxtHealth::ConvertMuxReport(const std::string& xml) {
    ctx::HealthStatusMsg msg;
    svmIndexes_.clear();
    try {
        std::istringstream in(xml);
        pt::ptree tree;
        pt::read_xml(in, tree, pt::xml_parser::trim_whitespace | pt::xml_parser::no_comments);
        const pt::ptree& report = tree.get_child("ValdraEndpointSecurity.MUXReport");
        const std::string moid = report.get<std::string>("MUXMOID");
        msg.set_timestamp(Number(report.get<std::string>("MUXCurrentTime")));
        ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp)
            .put("CtxtHealth: Set health status timestamp: %lu", static_cast<unsigned long>(msg.timestamp()));
        try {
            for (const auto& [name, event] : report) {
                if (name != "ObjectEvent") continue;
                ctx::HealthMsg* h = msg.add_health_status();
                h->set_event_type(event.get<int>("eventType"));
                const int objectType = event.get<int>("objectType");
                if (objectType == kObjectHost) {
                    if (h->event_type() != kMuxEnabled) {
                        ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
                            .tag("errorCode:CTX304")
                            .put("CtxtHealth: Unexpected event type %d for object HOST, expected MUX_ENABLED",
                                 h->event_type());
                        throw ConversionFailed();
                    }
                    h->set_object_type(1);
                    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp).put("CtxtHealth: Add Host Entry to protobuf");
                    ctx::HostMsg* host = h->mutable_host();
                    host->set_host_id(moid);
                    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp).put("CtxtHealth: set host id %s", moid.c_str());
                    host->set_mux_start_time(event.get<uint64_t>("eventTime"));
                    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp)
                        .put("CtxtHealth: set mux start time %lu",
                             static_cast<unsigned long>(host->mux_start_time()));
                    const auto params = Params(event);
                    if (params.size() != 2) WrongCount(params.size(), "MUX_ENABLED");
                    host->set_mux_version(params[0]);
                    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp)
                        .put("CtxtHealth: set mux version %s", params[0].c_str());
                    host->set_vfile_protocol_version(params[1]);
                    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp)
                        .put("CtxtHealth: set vfile protocol version %s", params[1].c_str());
                } else if (objectType == kObjectSvm) {
                    h->set_object_type(3);
                    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp).put("CtxtHealth: Add Partner SVM Entry to protobuf");
                    ctx::PartnerSvmMsg* svm = h->mutable_partner_svm();
                    const std::string altitude = event.get<std::string>("altitude");
                    svm->set_altitude(altitude);
                    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp).put("CtxtHealth: set altitude %s", altitude.c_str());
                    if (altitude != "100") {
                        const uint32_t index = static_cast<uint32_t>(svmIndexes_.size());
                        svmIndexes_[altitude] = index;
                        svm->set_svm_index(index);
                        ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp).put("CtxtHealth: set SVM index %u", index);
                    }
                    svm->set_svm_connect_time(event.get<uint64_t>("eventTime"));
                    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp)
                        .put("CtxtHealth: set eventTime %lu",
                             static_cast<unsigned long>(svm->svm_connect_time()));
                    const auto params = Params(event);
                    if (h->event_type() == kSvmConnected) {
                        if (params.size() != 1) WrongCount(params.size(), "SVM_CONNECTED");
                        svm->set_svm_version(params[0]);
                        ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp)
                            .put("CtxtHealth: set svm version %s", params[0].c_str());
                    } else if (h->event_type() == kSvmVersionMismatch) {
                        if (params.size() != 2) WrongCount(params.size(), "SVM_VERSION_MISMATCH");
                        svm->set_svm_version(params[0]);
                        svm->set_mux_incompatible_version(params[1]);
                        ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp)
                            .put("CtxtHealth: set svm version %s", params[0].c_str());
                        ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp)
                            .put("CtxtHealth: set mux incomaptible version %s", params[1].c_str());
                    } else if (h->event_type() == kSvmConnectionFailed) {
                        if (!params.empty()) WrongCount(params.size(), "SVM_CONNECTION_FAILED");
                    } else {
                        ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
                            .tag("errorCode:CTX304")
                            .put("CtxtHealth: Unexpected event type: %d for object SVM", h->event_type());
                        throw ConversionFailed();
                    }
                } else if (objectType == kObjectVm) {
                    h->set_object_type(2);
                    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp).put("CtxtHealth: Add VM Entry to protobuf");
                    ctx::VirtualMachineMsg* vm = h->mutable_vm();
                    vm->set_external_id(event.get<std::string>("kqUUID"));
                    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp)
                        .put("CtxtHealth: set external id %s", vm->external_id().c_str());
                    vm->set_vm_connect_time(event.get<uint64_t>("eventTime"));
                    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp)
                        .put("CtxtHealth: set eventTime %lu",
                             static_cast<unsigned long>(vm->vm_connect_time()));
                    FillGuestInfo(vm, vm->external_id());
                    uint32_t mask = 0;
                    for (const std::string& altitude : Params(event)) {
                        // Only the SVMs of this report have a bit: an altitude the report did not list
                        // (or the engine's own, "100") must not claim the first SVM's.
                        auto it = svmIndexes_.find(altitude);
                        if (it != svmIndexes_.end() && it->second < 32) mask |= 1u << it->second;
                    }
                    vm->set_connected_svm_mask(mask);
                    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp).put("CtxtHealth: set connectedSvmMask %u", mask);
                }
            }
            msg.set_status_code(0);
        } catch (const ConversionFailed&) {
            msg.set_status_code(10);
            msg.set_error_msg(kParseError);
        }
    } catch (const pt::xml_parser_error& e) {
        ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
            .tag("errorCode:CTX305")
            .put("CtxtHealth: Exception occured while parsing health xml, error: %s", e.what());
        msg.set_status_code(10);
        msg.set_error_msg(kParseError);
    } catch (const pt::ptree_error& e) {
        ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
            .tag("errorCode:CTX306")
            .put("CtxtHealth: Exception occured while converting health xml to protobuf: %s", e.what());
        msg.set_status_code(10);
        msg.set_error_msg(kParseError);
    } catch (...) {
        ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
            .tag("errorCode:CTX306")
            .put("CtxtHealth: Unhandled exception occured while generating health xml");
        msg.set_status_code(11);
        msg.set_error_msg("Error in generating health message");
    }
    return msg;
}

void CtxtHealth::FillGuestInfo(ctx::VirtualMachineMsg* vmMsg, const std::string& vmId) {
    boost::shared_ptr<VmData> vm = CtxtCore::GetInstance().GetPoweredOnVmData(vmId);
    if (!vm) {
        ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
            .tag("errorCode:CTX302")
            .put("CtxtHealth: Failed to find vmData for VM external id: %s", vmId.c_str());
        return;
    }
    const Ctxt::GuestInfo& guest = vm->guestInfo;
    if (vm->osType == 1) {
        ctx::WinInfoMsg_GiInfoMsg* gi = vmMsg->mutable_win_info()->mutable_gi_info();
        gi->set_file_driver_version(guest.windows.driverVersion);
        gi->set_nw_driver_version(guest.windows.networkDriverVersion);
        gi->set_tools_version(guest.windows.toolsVersion);
        gi->set_umc_version(guest.windows.umcVersion);
    } else if (vm->osType == 2) {
        ctx::LinInfoMsg* lin = vmMsg->mutable_lin_info();
        const std::string distId = LinuxDistId(guest.linux.lsbVersion, guest.linux.distributionId);
        if (!distId.empty()) lin->set_dist_id(distId);
        ctx::LinInfoMsg_GiInfoMsg* gi = lin->mutable_gi_info();
        gi->set_status(static_cast<int32_t>(guest.linux.status));
        gi->set_service_version(guest.linux.serviceVersion);
        gi->set_nw_driver_version(guest.linux.networkDriverVersion);
    }
}

void CtxtHealth::SendMuxHealth() {
    std::string xml;
    if (OVSecUtil::GetHealthStatus(&xml) != 0) return;
    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp).put("CtxtHeaalth: Health Status from Mux:{%s}", xml.c_str());
    DumpReport(xml);
    auto msg = std::make_shared<ctx::HealthStatusMsg>(ConvertMuxReport(xml));
    Send(msg, "CtxtHealth: Sent context health message to MP");
}

void CtxtHealth::SendMuxDisconnected() {
    SendHealthStatus(12, "zem-context-mux disconnected from Context Engine");
}

int CtxtHealth::SendHealthStatus(int32_t statusCode, const std::string& text) {
    auto msg = std::make_shared<ctx::HealthStatusMsg>();
    msg->set_status_code(statusCode);
    msg->set_error_msg(text);
    msg->set_timestamp(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 std::chrono::system_clock::now().time_since_epoch())
                                                 .count()));
    return Send(msg, "CtxtHealth: Sent context error health message to MP");
}

int CtxtHealth::Send(const std::shared_ptr<ctx::HealthStatusMsg>& health, const char* sentTrace) {
    DumpMessage(*health);
    if (!IsSupportedOnNode()) return -1;
    auto msg = std::make_shared<CtxtMsg>();
    msg->SetMsgType("com.tarvex.zem.context");
    msg->SetAppId(kAppId);
    msg->SetAppType(kAppType);
    msg->SetPayloadType("com.tarvex.zem.context.HealthStatusMsg");
    msg->SetPayloadLen(health->ByteSizeLong());
    msg->SetPayload(health);
    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp).put("CtxtHealth: Sending health message");
    const int rc = CtxtChannel::GetInstance().SendMsg(msg, true);
    if (rc == 0) ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp).put("%s", sentTrace);
    return rc;
}

void CtxtHealth::OnHealthMessage(std::shared_ptr<CtxtMsg> msg) {
    GetInstance().HandleMessage(msg);
}

void CtxtHealth::HandleMessage(const std::shared_ptr<CtxtMsg>& msg) {
    try {
        ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp)
            .put("CtxtHealth: Received %s message", msg->GetPayloadType().c_str());
        if (msg->GetPayloadType() != "com.tarvex.zem.context.HealthStatusAckMsg") {
            ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
                .tag("errorCode:ERR_CTXT_PMQ_INVALID_PAYLOAD_TYPE")
                .put("CtxtHealth: Invalid payload type: %s, ignoring", msg->GetPayloadType().c_str());
            return;
        }
        ctx::HealthStatusAckMsg ack;
        if (auto* decoded = dynamic_cast<const ctx::HealthStatusAckMsg*>(msg->GetPayload().get())) {
            ack = *decoded;
        } else if (!ack.ParseFromString(msg->GetPayloadBytes())) {
            ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
                .tag("errorCode:CTX301")
                .put("CtxtHealth: Health ack message of %zu bytes does not parse, ignoring",
                     msg->GetPayloadBytes().size());
            return;
        }
        if (ack.status() != 0) {
            ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
                .tag("errorCode:CTX307")
                .put("CtxtHealth: Received error health ack msg from MP, status: %d, error msg: %s",
                     ack.status(), ack.error_msg().c_str());
        } else {
            ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp).put("CtxtHealth: Received health ack msg from MP");
        }
    } catch (const CtxtMemoryAllocationError& e) {
        ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
            .tag("errorCode:CTX1054")
            .put("CtxtHealth: Failed to allocate memory, %s", e.what());
    } catch (const std::bad_alloc&) {
        ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
            .tag("errorCode:CTX1054")
            .put("CtxtHealth: Failed to allocate memory, bad_alloc exception");
    } catch (...) {
        ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
            .tag("errorCode:CTX301")
            .put("CtxtHealth: Unhandled exception occured while processing health ack message");
    }
}

}  // namespace Ctxt
