// zem::hostsim::tnproxy::TnProxySim: the host's transport-node proxy played on the RPC layer.
// It serves the application-proxy information stream (Subscribe of ApplProxyInfoService,
// default "tcp://127.0.0.1:9004") from a scripted state (a zira list with master flags, this
// node's uuid, the management plane's version) and routes gateway connections on the stubs
// endpoint (default "tcp://127.0.0.1:4096") with the hostsim router. The control interface it
// shares with the SmartNIC proxy's simulator (proxysim::InfoProxySim) pushes the state, ends or
// drops streams, refuses the service, and takes either side down and up again on the same port.
// It runs its own I/O threads; every public operation may be called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "hostsim/proxysim/info_proxy_sim.h"
#include "proto/messaging.pb.h"
#include "proto/messaging.zem.pb.h"

namespace zem::hostsim::tnproxy {

extern int sim_log_level;

// One entry of the scripted zira list.
struct Zira {
    std::string uuid;  // canonical uuid text
    bool master = false;
    bool operator==(const Zira&) const = default;
};

// The endpoints default to "tcp://127.0.0.1:9004" and "tcp://127.0.0.1:4096".
struct TnProxySimOptions : proxysim::InfoProxySimEndpoints {
    TnProxySimOptions() {
        info_endpoint = "tcp://127.0.0.1:9004";
        gateway_endpoint = "tcp://127.0.0.1:4096";
    }
    std::string tn_uuid;  // empty: not sent
    bool has_mp_version = false;
    uint32_t mp_major = 0;
    uint32_t mp_minor = 0;
    std::vector<Zira> ziras;
};

class TnProxySim : public proxysim::InfoProxySim<tarvex::zem::messaging::ApplProxyInfoService::Service,
                                                 tarvex::zem::messaging::ApplProxyInfoReqMsg,
                                                 tarvex::zem::messaging::ApplProxyInfoRspMsg> {
  public:
    static constexpr const char* kInfoService = "tarvex.zem.messaging.ApplProxyInfoService";

    // See proxysim::ParseUuid and proxysim::UuidText.
    static bool ParseUuid(const std::string& text, uint64_t* left, uint64_t* right) {
        return proxysim::ParseUuid(text, left, right);
    }
    static std::string UuidText(uint64_t left, uint64_t right) { return proxysim::UuidText(left, right); }

    // Fails (logged, and every later Start fails) when a scripted uuid does not parse.
    explicit TnProxySim(TnProxySimOptions options);
    ~TnProxySim() override;

    // Scripted state; nothing is sent until Push. False for text that is not a uuid (the
    // state is then unchanged).
    bool SetZiras(const std::vector<Zira>& ziras);
    bool SetTnUuid(const std::string& uuid);
    void SetMpVersion(uint32_t major, uint32_t minor);

    bool SetNodeUuid(const std::string& uuid) override { return SetTnUuid(uuid); }
    void SetNodeVersion(uint32_t major, uint32_t minor) override { SetMpVersion(major, minor); }

  private:
    int EntryCount(const tarvex::zem::messaging::ApplProxyInfoRspMsg& r) const override {
        return r.appl_proxy_info_size();
    }
    void DescribeMore(std::ostream& out) const override;
};

}  // namespace zem::hostsim::tnproxy
