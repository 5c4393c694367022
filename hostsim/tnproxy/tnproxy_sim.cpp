/*
 * Keeps the scripted state as a response message owned by the base class. The setters edit it
 * through Script or ScriptUuid, and DescribeMore reads it back through Current. Uuids are parsed
 * to two 64-bit halves before they enter the message.
 */
#include "hostsim/tnproxy/tnproxy_sim.h"

#include "hostsim/tnproxy/sim_log.h"

namespace zem::hostsim::tnproxy {

int sim_log_level = LOG_LEVEL_INFO;

namespace msg = tarvex::zem::messaging;

TnProxySim::TnProxySim(TnProxySimOptions options)
    : InfoProxySim({options, "tnproxy-sim", &sim_log_level, kInfoService, "ziras"}) {
    // A bad uuid does not stop construction: the remaining state is still applied and valid_
    // records the failure. An empty uuid is skipped because it means that none is sent.
    if (!options.tn_uuid.empty() && !SetTnUuid(options.tn_uuid)) valid_ = false;
    if (!SetZiras(options.ziras)) valid_ = false;
    if (options.has_mp_version) SetMpVersion(options.mp_major, options.mp_minor);
    if (!valid_) TNPSIM_LOG(LOG_LEVEL_ERROR, "the scripted state holds text that is not a uuid");
}

TnProxySim::~TnProxySim() {
    // Stops here and not just in the base: once this destructor ends, virtual calls no longer
    // reach this class's overrides.
    Stop();
}

bool TnProxySim::SetZiras(const std::vector<Zira>& ziras) {
    // Built aside and swapped in whole, so a bad uuid at any position returns before the scripted
    // list is touched.
    msg::ApplProxyInfoRspMsg list;
    for (const Zira& z : ziras) {
        uint64_t left = 0, right = 0;
        if (!ParseUuid(z.uuid, &left, &right)) {
            TNPSIM_LOG(LOG_LEVEL_ERROR, "zira '%s' is not a uuid", z.uuid.c_str());
            return false;
        }
        msg::ApplProxyInfoMsg* entry = list.add_appl_proxy_info();
        entry->mutable_id()->set_left(left);
        entry->mutable_id()->set_right(right);
        entry->set_master(z.master);
    }
    Script([&](msg::ApplProxyInfoRspMsg& r) {
        r.mutable_appl_proxy_info()->Swap(list.mutable_appl_proxy_info());
    });
    return true;
}

bool TnProxySim::SetTnUuid(const std::string& uuid) {
    return ScriptUuid(uuid, "transport-node uuid",
                      [](msg::ApplProxyInfoRspMsg& r) { return r.mutable_tn_uuid(); });
}

void TnProxySim::SetMpVersion(uint32_t major, uint32_t minor) {
    Script([&](msg::ApplProxyInfoRspMsg& r) {
        // The mutable accessor marks the version present, so even 0.0 is described.
        r.mutable_mp_version()->set_major(major);
        r.mutable_mp_version()->set_minor(minor);
    });
}

void TnProxySim::DescribeMore(std::ostream& out) const {
    // Works on a local copy, so all lines describe the same state.
    msg::ApplProxyInfoRspMsg current = Current();
    if (current.has_tn_uuid())
        out << "tn-uuid " << UuidText(current.tn_uuid().left(), current.tn_uuid().right()) << "\n";
    if (current.has_mp_version())
        out << "mp-version " << current.mp_version().major() << "." << current.mp_version().minor() << "\n";
    for (const auto& entry : current.appl_proxy_info())
        out << "zira " << UuidText(entry.id().left(), entry.id().right()) << (entry.master() ? " master" : "")
            << "\n";
}

}  // namespace zem::hostsim::tnproxy
