// The guest-introspection library's records as the utility layer and the VM guest data read
// them: the input is the record a query hands back (its text pointers as offsets into it, which
// may point anywhere), read by the VM id, OS, host-type, introspection, solution-id and health
// queries and copied into a VM's guest information, and by the connection, logon and session
// records the context clients get (the network, process, group, user, system-event and
// logon-session records). Nothing may read outside the buffer; a refused query may only raise
// OVSecApiError.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/ctxteng/ctxt_context.h"
#include "app/ctxteng/ctxt_exception.h"
#include "app/ctxteng/ovsec_util.h"
#include "app/ctxteng/vm_data.h"
#include "framework/logger.h"
#include "platform/ovsec/ovsec.h"
#include "tests/fixtures/scripted_ovsec_lib.h"

namespace {

// The pointer fields of each record, by the OS type the record claims.
std::vector<size_t> OsPointers(uint32_t osType) {
    if (osType == OVSEC_OS_WINDOWS) return {20};
    std::vector<size_t> p;
    for (size_t i = 0; i < 8; ++i) p.push_back(4 + 12 * i + 4);
    return p;
}

std::vector<size_t> GiPointers(uint32_t osType) {
    if (osType == OVSEC_OS_WINDOWS) return {8, 20, 32, 44};
    return {12, 24};
}

// The text pointers of `count` entries of `entrySize` bytes from `first` on, each entry's texts
// at `texts`, as far as the record reaches.
std::vector<size_t> EntryPointers(size_t recordSize, size_t first, size_t entrySize,
                                  std::initializer_list<size_t> texts) {
    std::vector<size_t> p;
    for (size_t at = first; at + entrySize <= recordSize && p.size() < 256; at += entrySize) {
        for (size_t t : texts) p.push_back(at + t + 4);
    }
    return p;
}

uint32_t OsType(const std::vector<uint8_t>& record) {
    uint32_t t = 0;
    if (record.size() >= 4) memcpy(&t, record.data(), 4);
    return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool quiet = [] {
        zem::Logger::logLevel = zem::LOG_LEVEL_TRACE;  // the dumps read the records too
        zem::Logger::SetSyslogFunction([](int, const char*) {});
        zem::Logger::SetOutputToConsole(false);
        return true;
    }();
    (void)quiet;
    if (size < 3) return 0;
    const uint8_t which = data[0] % 9;
    const uint8_t statuses = data[1];
    const int8_t delta = static_cast<int8_t>(data[2]);
    const std::vector<uint8_t> record(data + 3, data + size);

    zem::test_support::ScriptedOVSecLib lib;
    auto script = [&](const std::string& name, std::vector<size_t> pointers) {
        zem::test_support::ScriptedQuery& q = lib.Script(name);
        q.record = record;
        q.pointers = std::move(pointers);
        q.sizeDelta = delta;
        q.sizingStatus = (statuses & 1) != 0 ? OVSEC_SUCCESS : OVSEC_ERROR_BUFFER_TOO_SMALL;
        if ((statuses & 2) != 0) q.fillStatus = OVSEC_ERROR_GUEST_NOT_READY;
        return &q;
    };
    std::string a;
    std::string b;
    switch (which) {
        case 0:
            script("vmid", {});
            OVSecUtil::GetVmId(&a, &b);
            break;
        case 1: {
            script("system3", OsPointers(OsType(record)));
            // The host-type record: the OS record, a count, then entries whose value pointers
            // follow the count's word.
            std::vector<size_t> ex = OsPointers(OsType(record));
            for (size_t at = 104 + 8; at + 8 <= record.size() && at < 104 + 16 * 64; at += 16)
                ex.push_back(at);
            script("system5", ex);
            VmData vm;
            OVSecUtil::Buffer os;
            if (OVSecUtil::GetOsInfo(&os) == OVSEC_SUCCESS) vm.SetOsInfo(os);
            VmData::DumpGuestInfo(vm.guestInfo);
            break;
        }
        case 2: {
            std::vector<size_t> ex;
            for (size_t at = 104 + 8; at + 8 <= record.size() && at < 104 + 16 * 64; at += 16)
                ex.push_back(at);
            script("system5", ex);
            bool rdsh = (statuses & 4) != 0;
            OVSecUtil::GetOsInfoEx(&rdsh);
            break;
        }
        case 3: {
            script("system4", GiPointers(OsType(record)));
            VmData vm;
            vm.timerTick = 5;
            vm.guestInfo.osType = OsType(record);
            vm.FetchGiInfo();
            VmData::DumpGuestInfo(vm.guestInfo);
            break;
        }
        case 4:
            script("solution", {4});
            OVSecUtil::GetSolutionId(&a);
            break;
        case 5:
            script("health", {4});
            OVSecUtil::GetHealthStatus(&a);
            break;
        case 6:
        case 7: {
            // Every query of a connection or a logon answers the input, read as its own record.
            script("network", {offsetof(OVSecNetworkEventInfo, sid) + 4});
            script("netinfo4",
                   {offsetof(OVSecProcessInfo, name) + 4, offsetof(OVSecProcessInfo, cmdline) + 4});
            script("netinfo8", {4});
            script("process4", {4});
            const std::vector<size_t> groups =
                EntryPointers(record.size(), offsetof(OVSecGroupList, entries), sizeof(OVSecGroupEntry), {0});
            script("process5", groups);
            script("session1", groups);
            script("sid", {4, 16});
            script("uid", {4, 16});
            script("sysevent2", {4, 16, 28});
            VmData vm;
            vm.osType = 1 + ((statuses >> 2) & 1);
            vm.rdsh = (statuses & 8) != 0;
            vm.kqUuid = "vm";
            try {
                if (which == 6) {
                    Ctxt::BuildConnInfo(statuses >> 4, 7, &vm, true, (statuses & 16) != 0);
                } else {
                    Ctxt::BuildUserSessionInfo(statuses >> 4, 7, &vm);
                }
            } catch (const Ctxt::OVSecApiError&) {
            }
            break;
        }
        default: {
            script("logons",
                   EntryPointers(
                       record.size(), offsetof(OVSecLogonSessionList, sessions), sizeof(OVSecLogonSession),
                       {offsetof(OVSecLogonSession, userName), offsetof(OVSecLogonSession, domainName),
                        offsetof(OVSecLogonSession, sid)}));
            VmData vm;
            vm.kqUuid = "vm";
            Ctxt::FetchUserSessions(&vm);
            break;
        }
    }
    return 0;
}
