// The aggregator's pass: the queued events merged into the per-VM aggregates, and the context
// message built from them.
#include <arpa/inet.h>

#include <boost/asio/ip/address.hpp>
#include <cstring>
#include <exception>
#include <new>
#include <sstream>

#include "app/ctxteng/aggregator/kiral.h"
#include "app/ctxteng/ctxt_conversions.h"
#include "app/ctxteng/ctxt_exception.h"
#include "app/ctxteng/ids/ids_client.h"
#include "framework/logger.h"
#include "proto/kiral.pb.h"

namespace Ctxt::KiralClient {

namespace {

constexpr const char* kComp = "ctxteng";
namespace kiral = tarvex::zem::kiral;

// Pops at most the records queued when the drain starts, so a busy intake cannot hold the pass.
template <typename Q, typename F>
int DrainInto(Q& q, F&& merge) {
    const uint32_t start = q.count.load();
    int done = 0;
    typename std::remove_reference_t<decltype(q.queue)>::value_type record = nullptr;
    for (uint32_t i = 0; i < start && q.queue.pop(record); ++i) {
        std::unique_ptr<std::remove_pointer_t<decltype(record)>> owned(record);
        --q.count;
        merge(*owned);
        ++done;
    }
    return done;
}

// A UUID text into `out`; false (logged, `out` untouched) when it is not one.
bool UuidTextToMsg(const std::string& text, const char* what, tarvex::zem::UuidMsg* out) {
    uint64_t high = 0, low = 0;
    try {
        UuidStringToMsg(text, &high, &low);
    } catch (const std::exception& e) {
        ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
            .tag("errorCode:CTX613")
            .put("Quelt: Failed to generate guest info msg, error %s (%s left out)", e.what(), what);
        return false;
    }
    out->set_left(high);
    out->set_right(low);
    return true;
}

std::string UuidText(const tarvex::zem::UuidMsg& id) {
    return UuidMsgToString(id.left(), id.right());
}

}  // namespace

// ---- Helpers ----------------------------------------------------------------------------------

std::string MakeProcessMapKey(const ConnInfo& conn) {
    return std::to_string(conn.processDfwKey) + conn.user.sid +
           std::to_string(static_cast<int32_t>(conn.user.uid));
}

void FillIpAddress(const std::string& text, tarvex::zem::IpAddressMsg* out) {
    if (text.empty()) {
        ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
            .tag("errorCode:CTX608")
            .put("Quelt: Ignoring zero length Ip address");
        return;
    }
    boost::system::error_code ec;
    const boost::asio::ip::address address = boost::asio::ip::make_address(text, ec);
    if (ec) {
        ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
            .tag("errorCode:CTX610")
            .put("Quelt: boost ip from str failed: %s, error %s", text.c_str(), ec.message().c_str());
        return;
    }
    if (address.is_v4()) {
        in_addr v4{};
        const int rc = inet_pton(AF_INET, text.c_str(), &v4);
        if (rc != 1) {
            ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
                .tag("errorCode:CTX609")
                .put("Quelt: inet_pton failure for ipv4 %s, error: %d", text.c_str(), rc);
        }
        out->set_ipv4(rc == 1 ? ntohl(v4.s_addr) : 0);
    } else if (address.is_v6()) {
        unsigned char v6[16] = {};
        const int rc = inet_pton(AF_INET6, text.c_str(), v6);
        if (rc != 1) {
            std::memset(v6, 0, sizeof v6);
            ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
                .tag("errorCode:CTX609")
                .put("Quelt: inet_pton failure for ipv6 %s, error: %d", text.c_str(), rc);
        }
        out->set_ipv6(std::string(reinterpret_cast<const char*>(v6), sizeof v6));
    } else {
        ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
            .tag("errorCode:CTX611")
            .put("Quelt: Ignoring Ip %s which is not v4 or v6 type", text.c_str());
    }
}

std::string IpAddressToString(const tarvex::zem::IpAddressMsg& address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address.has_ipv4()) {
        const in_addr v4{htonl(address.ipv4())};
        return inet_ntop(AF_INET, &v4, text, sizeof text) ? text : "";
    }
    if (address.has_ipv6() && address.ipv6().size() == 16) {
        return inet_ntop(AF_INET6, address.ipv6().data(), text, sizeof text) ? text : "";
    }
    return std::string();
}

void FillOsInfo(const GuestInfo& guest, kiral::OsInfoMsg* out) {
    if (guest.osType == 1) {
        out->set_os_type(kiral::OsInfoMsg::WINDOWS);
        const WinInfo& w = guest.windows;
        kiral::WinInfoMsg* m = out->mutable_windows_info();
        m->set_major(w.majorVersion);
        m->set_minor(w.minorVersion);
        m->set_build(w.buildNumber);
        m->set_sp(w.servicePack);
        m->set_sp_major(w.servicePackMajor);
        m->set_sp_minor(w.servicePackMinor);
        m->set_product_type(w.productType);
        if (guest.giInfoValid) {
            m->set_gi_file_driver_version(w.driverVersion);
            m->set_gi_net_driver_version(w.networkDriverVersion);
            m->set_gi_umc_version(w.umcVersion);
            m->set_tools_version(w.toolsVersion);
        }
    } else if (guest.osType == 2) {
        out->set_os_type(kiral::OsInfoMsg::LINUX);
        const LinInfo& l = guest.linux;
        kiral::LinInfoMsg* m = out->mutable_linux_info();
        m->set_lsb_version(l.lsbVersion);
        m->set_dist_id(l.distributionId);
        m->set_dist_desc(l.distributionDescription);
        m->set_dist_rel(l.distributionRelease);
        m->set_dist_code(l.distributionCodename);
        m->set_kernel_rel(l.kernelRelease);
        m->set_kernel_version(l.kernelVersion);
        m->set_os(l.os);
        if (guest.giInfoValid) {
            m->set_gi_service_version(l.serviceVersion);
            m->set_gi_net_driver_version(l.networkDriverVersion);
        }
    } else {
        out->set_os_type(kiral::OsInfoMsg::UNKNOWN);
    }
}

// ---- The merge --------------------------------------------------------------------------------

VmInfo& Kiral::VmEntry(const std::string& kqUuid) {
    std::shared_ptr<VmInfo>& entry = vmMap_[kqUuid];
    if (!entry) entry = std::make_shared<VmInfo>();
    return *entry;
}

void Kiral::AggregateVmEvents() {
    ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp).put("Quelt: Aggregating newly reported VM events");
    const int done = DrainInto(vmQueue_, [this](const VmEvent& e) { AggregateVmEvent(e); });
    ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp)
        .put("Quelt: No. of VM events processed: %d, Q size after aggregration: %u", done,
             vmQueue_.count.load());
}

void Kiral::AggregateConnEvents() {
    ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp).put("Quelt: Aggregating newly reported conn events");
    const int done = DrainInto(connQueue_, [this](const ConnInfo& c) { AggregateConnEvent(c); });
    ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp)
        .put("Quelt: No. of conn events processed: %d, Q size after aggregration: %u", done,
             connQueue_.count.load());
}

void Kiral::AggregateUserEvents() {
    ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp).put("Quelt: Aggregating newly reported user events");
    const int done = DrainInto(userQueue_, [this](const UserSessionInfo& u) { AggregateUserEvent(u); });
    ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp)
        .put("Quelt: No. of userSession events processed: %d, Q size afteraggregration: %u", done,
             userQueue_.count.load());
}

void Kiral::AggregateVmEvent(const VmEvent& event) {
    auto it = vmMap_.find(event.kqUuid);
    if (it != vmMap_.end()) {
        ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp)
            .put("Quelt: VM map entry for kqUuid: %s found", event.kqUuid.c_str());
    } else {
        ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp)
            .put("Quelt: VM map entry for kqUuid: %s not found, creating one", event.kqUuid.c_str());
        it = vmMap_.emplace(event.kqUuid, std::make_shared<VmInfo>()).first;
        ++stats_.vms;
    }
    it->second->vmEvents.push_back(std::make_shared<VmEvent>(event));
    if (event.eventType == kVmPowerOn)
        ++stats_.vmPowerOnEvents;
    else
        ++stats_.vmPowerOffEvents;
}

void Kiral::AggregateConnEvent(const ConnInfo& conn) {
    VmInfo& vm = VmEntry(conn.kqUuid);
    uint32_t type = 0;
    if (conn.connType == 4) {
        type = 1;
        ++stats_.serviceListenStartEvents;
    } else if (conn.connType == 5) {
        type = 2;
        ++stats_.serviceListenStopEvents;
    } else {
        ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp)
            .put("Skipping service event type: %d", static_cast<int>(conn.connType));
    }
    if (type != 0) {
        auto event = std::make_shared<ServiceEvent>();
        event->eventType = type;
        event->address = conn.srcIp;
        event->port = conn.srcPort;
        event->processMapKey = MakeProcessMapKey(conn);
        event->timestamp = conn.timestamp;
        vm.serviceEvents.push_back(std::move(event));
        ++stats_.serviceEvents;
    }
    MergeProcessInfo(vm, conn);
    if (conn.missedLogin) MergeUserInfo(vm, conn.user);
}

void Kiral::MergeProcessInfo(VmInfo& vm, const ConnInfo& conn) {
    const std::string key = MakeProcessMapKey(conn);
    auto it = vm.processes.find(key);
    if (it != vm.processes.end()) {
        it->second->pid = conn.pid;
        it->second->creationTime = conn.ctime;
        return;
    }
    auto p = std::make_shared<ProcessInfo>();
    p->processDfwKey = conn.processDfwKey;
    p->pid = conn.pid;
    p->creationTime = conn.ctime;
    p->processHash = conn.processHash;
    p->name = conn.processName;
    p->cmdline = conn.cmdline;
    p->userId = conn.user.sid;
    p->uid = static_cast<uint32_t>(conn.user.uid);
    p->userDfwKey = conn.user.dfwKey;
    vm.processes.emplace(key, std::move(p));
    ++stats_.processes;
}

void Kiral::MergeUserInfo(VmInfo& vm, const UserSessionInfo& session) {
    auto it = vm.users.find(session.dfwKey);
    if (it != vm.users.end()) {
        it->second->name = session.userName;
        it->second->domain = session.domainName;
        it->second->groupCount = session.groupCount;
        it->second->groupHash = session.groupHash;
        return;
    }
    auto u = std::make_shared<UserInfo>();
    u->dfwKey = session.dfwKey;
    u->userId = session.sid;
    u->uid = static_cast<uint32_t>(session.uid);
    u->name = session.userName;
    u->domain = session.domainName;
    u->groupCount = session.groupCount;
    u->groupHash = session.groupHash;
    vm.users.emplace(session.dfwKey, std::move(u));
    ++stats_.users;
}

void Kiral::AggregateUserEvent(const UserSessionInfo& session) {
    VmInfo& vm = VmEntry(session.kqUuid);
    if (session.sid.empty() && static_cast<uint32_t>(session.uid) == 0xFFFFFFFFu) {
        ZEM_LOG(zem::LOG_LEVEL_WARNING, kComp)
            .put("Quelt: Skipping user event type %s due to no valid sid or uid",
                 SessionTypeToString(session.type));
        return;
    }
    uint32_t type = 0;
    switch (session.type) {
        case 1:
        case 5:
        case 7:
            type = 1;
            ++stats_.userlogonEvents;
            break;
        case 2:
        case 6:
        case 8:
            type = 2;
            ++stats_.userLogoffEvents;
            break;
        case 3:
            type = 3;
            ++stats_.userConnectEvents;
            break;
        case 4:
            type = 4;
            ++stats_.userDisconnectEvents;
            break;
        default:
            ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp)
                .put("Skipping user event type: %d", static_cast<int>(session.type));
    }
    if (type != 0) {
        auto event = std::make_shared<UserEvent>();
        event->eventType = type;
        event->sessionId = session.sessionId;
        event->timestamp = session.timestamp;
        event->clientIp = session.clientIp;
        event->userMapKey = session.dfwKey;
        vm.userEvents.push_back(std::move(event));
        ++stats_.userEvents;
    }
    MergeUserInfo(vm, session);
}

// ---- The message ------------------------------------------------------------------------------

std::unique_ptr<kiral::KiralContextInfoMsg> Kiral::BuildContextInfoMsg() {
    std::unique_ptr<kiral::KiralContextInfoMsg> msg(new (std::nothrow) kiral::KiralContextInfoMsg);
    if (!msg) throw CtxtMemoryAllocationError("KiralContextInfoMsg", sizeof(kiral::KiralContextInfoMsg));
    try {
        tarvex::zem::UuidMsg site;
        if (GetSiteId(&site)) *msg->mutable_site_id() = site;
        kiral::GuestInfoMsg* guest = msg->mutable_guest_info();
        for (const auto& [key, info] : vmMap_) {
            // A VM whose key is no UUID cannot be named in the message: it alone is left out.
            tarvex::zem::UuidMsg vmId;
            if (!UuidTextToMsg(key, "VM entry", &vmId)) continue;
            kiral::VmMapEntryMsg* entry = guest->add_vm_entry();
            *entry->mutable_vm_kq_uuid() = vmId;
            kiral::VmInfoMsg* vm = entry->mutable_vm_info();
            for (const auto& e : info->vmEvents) {
                kiral::VmEventMsg* m = vm->add_vm_event();
                // An empty or malformed BIOS UUID leaves only that field out.
                UuidTextToMsg(e->biosUuid, "vm_bios_uuid", m->mutable_vm_bios_uuid());
                if (!m->vm_bios_uuid().has_left()) m->clear_vm_bios_uuid();
                m->set_vm_path(e->vmPath);
                FillOsInfo(e->guestInfo, m->mutable_os_info());
                m->set_timestamp(e->timestamp);
                if (e->eventType >= 1 && e->eventType <= 3)
                    m->set_event_type(static_cast<kiral::VmEventMsg::VmEventType>(e->eventType));
            }
            for (const auto& e : info->serviceEvents) {
                kiral::ServiceEventMsg* m = vm->add_service_event();
                m->set_timestamp(e->timestamp);
                if (e->eventType == 1 || e->eventType == 2)
                    m->set_event_type(static_cast<kiral::ServiceEventMsg::ServiceEventType>(e->eventType));
                FillIpAddress(e->address, m->mutable_dest_ip());
                m->set_dest_port(e->port);
                m->set_process_map_key(e->processMapKey);
            }
            for (const auto& e : info->userEvents) {
                kiral::UserEventMsg* m = vm->add_user_event();
                m->set_user_map_key(e->userMapKey);
                m->set_session_id(e->sessionId);
                if (e->eventType >= 1 && e->eventType <= 4)
                    m->set_event_type(static_cast<kiral::UserEventMsg::UserEventType>(e->eventType));
                m->set_timestamp(e->timestamp);
                FillIpAddress(e->clientIp, m->mutable_client_ip());
            }
            for (const auto& [pkey, p] : info->processes) {
                kiral::ProcessMapEntryMsg* m = vm->add_process_entry();
                m->set_process_map_key(pkey);
                kiral::ProcessInfoMsg* pi = m->mutable_process_info();
                pi->set_process_dfw_key(p->processDfwKey);
                pi->set_pid(p->pid);
                pi->set_creation_time(p->creationTime);
                pi->set_process_hash(p->processHash);
                pi->set_name(p->name);
                pi->set_cmdline(p->cmdline);
                pi->set_user_id(p->userId);
                pi->set_uid(p->uid);
                pi->set_user_dfw_key(p->userDfwKey);
            }
            for (const auto& [ukey, u] : info->users) {
                kiral::UserMapEntryMsg* m = vm->add_user_entry();
                m->set_user_map_key(ukey);
                kiral::UserInfoMsg* ui = m->mutable_user_info();
                ui->set_dfw_key(u->dfwKey);
                ui->set_user_id(u->userId);
                ui->set_uid(u->uid);
                ui->set_name(u->name);
                ui->set_domain(u->domain);
                ui->set_group_count(u->groupCount);
                ui->set_group_hash(u->groupHash);
            }
        }
    } catch (const std::exception& e) {
        ZEM_LOG(zem::LOG_LEVEL_FATAL, kComp)
            .tag("errorCode:CTX613")
            .put("Quelt: Error while generating guest info msg, error: %s", e.what());
        throw;
    } catch (...) {
        ZEM_LOG(zem::LOG_LEVEL_FATAL, kComp)
            .tag("errorCode:CTX613")
            .put("Quelt: Unknown exception while generating guest info msg");
        throw;
    }
    return msg;
}

namespace {

const char* VmEventTypeName(int t) {
    switch (t) {
        case 1:
            return "POWER_ON";
        case 2:
            return "POWER_OFF";
        case 3:
            return "GI_INFO";
        default:
            return "INVALID";
    }
}

const char* ServiceEventTypeName(int t) {
    return t == 1 ? "LISTEN_START" : t == 2 ? "LISTEN_STOP" : "SERVICE_EVENT_INVALID";
}

const char* UserEventTypeName(int t) {
    static const char* const kNames[] = {"USER_EVENT_INVALID", "USER_LOGON", "USER_LOGOFF", "USER_CONNECT",
                                         "USER_DISCONNECT"};
    return t >= 0 && t <= 4 ? kNames[t] : kNames[0];
}

void Line(const std::string& text) {
    ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp).put("Quelt: %s", text.c_str());
}

void DumpOsInfo(std::ostringstream& o, const kiral::VmEventMsg& e) {
    const kiral::OsInfoMsg& os = e.os_info();
    const bool gi = e.event_type() == kiral::VmEventMsg::GI_INFO;
    o << "os_info: os_type ";
    switch (os.os_type()) {
        case kiral::OsInfoMsg::LINUX: {
            const kiral::LinInfoMsg& l = os.linux_info();
            o << "LINUX, linux_info: lsb_version " << l.lsb_version() << ", dist_id " << l.dist_id()
              << ", dist_desc " << l.dist_desc() << ", dist_rel " << l.dist_rel() << ", dist_code "
              << l.dist_code() << ", kernel_rel " << l.kernel_rel() << ", kernel_version "
              << l.kernel_version() << ", os " << l.os() << ", ";
            if (gi)
                o << "gi_version_info: gi_service_version " << l.gi_service_version()
                  << ", gi_net_driver_version " << l.gi_net_driver_version() << ", ";
            break;
        }
        case kiral::OsInfoMsg::WINDOWS: {
            const kiral::WinInfoMsg& w = os.windows_info();
            o << "WINDOWS, windows_info: major " << w.major() << ", minor " << w.minor() << ", build "
              << w.build() << ", sp " << w.sp() << ", sp_major " << w.sp_major() << ", sp_minor "
              << w.sp_minor() << ", product_type " << w.product_type() << ", ";
            if (gi)
                o << "gi_version_info: gi_file_driver_version " << w.gi_file_driver_version()
                  << ", gi_net_driver_version " << w.gi_net_driver_version() << ", gi_umc_version "
                  << w.gi_umc_version() << ", tools_version " << w.tools_version() << ", ";
            break;
        }
        case kiral::OsInfoMsg::UNKNOWN:
            o << "UNKNOWN, ";
            break;
        default:
            o << "OS_TYPE_INVALID, ";
    }
}

}  // namespace

void Kiral::DumpContextInfoMsg(const kiral::KiralContextInfoMsg& msg) {
    if (zem::Logger::logLevel < zem::LOG_LEVEL_TRACE) return;
    Line("ContextInfoMsg dump --- <");
    Line("site id: " + UuidText(msg.site_id()));
    Line("GuestInfoMsg ---");
    int index = 0;
    for (const kiral::VmMapEntryMsg& entry : msg.guest_info().vm_entry()) {
        Line("<vm_entry[" + std::to_string(index++) + "]: vm_kq_uuid " + UuidText(entry.vm_kq_uuid()) +
             ", vm_info: ");
        const kiral::VmInfoMsg& vm = entry.vm_info();
        for (int i = 0; i < vm.vm_event_size(); ++i) {
            const kiral::VmEventMsg& e = vm.vm_event(i);
            std::ostringstream o;
            o << "vm_event[" << i << "]: vm_bios_uuid " << UuidText(e.vm_bios_uuid()) << ", vm_path "
              << e.vm_path() << ", ";
            DumpOsInfo(o, e);
            o << "timestamp " << e.timestamp() << ", event_type: " << VmEventTypeName(e.event_type());
            Line(o.str());
        }
        for (int i = 0; i < vm.service_event_size(); ++i) {
            const kiral::ServiceEventMsg& e = vm.service_event(i);
            std::ostringstream o;
            o << "service_event[" << i << "]: timestamp " << e.timestamp() << ", event_type "
              << ServiceEventTypeName(e.event_type()) << ", dest_ip " << IpAddressToString(e.dest_ip())
              << ", dest_port " << e.dest_port() << ", process_map_key " << e.process_map_key();
            Line(o.str());
        }
        for (int i = 0; i < vm.user_event_size(); ++i) {
            const kiral::UserEventMsg& e = vm.user_event(i);
            std::ostringstream o;
            o << "user_event[" << i << "]: timestamp " << e.timestamp() << ", event_type "
              << UserEventTypeName(e.event_type()) << ", user_map_key " << e.user_map_key() << ", session_id "
              << e.session_id() << ", client_ip " << IpAddressToString(e.client_ip());
            Line(o.str());
        }
        for (int i = 0; i < vm.process_entry_size(); ++i) {
            const kiral::ProcessInfoMsg& p = vm.process_entry(i).process_info();
            std::ostringstream o;
            // A command line can carry a guest's secrets (passwords in arguments): the dump
            // gives its length only.
            o << "process_entry[" << i << "]: process_info: process_dfw_key " << p.process_dfw_key()
              << ", pid " << p.pid() << ", creation_time " << p.creation_time() << ", process_hash "
              << p.process_hash() << ", name " << p.name() << ", cmdline <" << p.cmdline().size()
              << " bytes>, user_id " << p.user_id() << ", uid " << p.uid() << ", user_dfw_key "
              << p.user_dfw_key();
            Line(o.str());
        }
        for (int i = 0; i < vm.user_entry_size(); ++i) {
            const kiral::UserInfoMsg& u = vm.user_entry(i).user_info();
            std::ostringstream o;
            o << "user_entry[" << i << "]: user_info: dfw_key " << u.dfw_key() << ", user_id " << u.user_id()
              << ", uid " << u.uid() << ", name " << u.name() << ", domain " << u.domain() << ", group_count "
              << u.group_count() << ", group_hash " << u.group_hash();
            Line(o.str());
        }
    }
    Line("--- End GuestInfoMsg");
    Line("> --- End ContextInfoMsg dump");
}

}  // namespace Ctxt::KiralClient
