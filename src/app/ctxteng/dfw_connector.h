// The firewall connector: programs user and process context of guest connections into the
// distributed firewall's connection attributes. One per process (`GetInstance`); every
// operation may be called from any thread (the firewall library guards itself).
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <string>

namespace Ctxt {
namespace DfwUtil {

// Results of the programming operations.
constexpr int kDfwDone = 1;
constexpr int kDfwGroupsNotConfigured = 2;
constexpr int kDfwFailed = 0;

struct DfwRequest {
    uint32_t ipVersion = 0;
    uint32_t protocol = 0;
    std::string userKey;
    std::string srcIp;
    std::string destIp;
    uint32_t srcPort = 0;
    uint32_t destPort = 0;
    std::string vmFilterId;
    std::list<std::string> groupSids;
    uint64_t processKey = 0;
    uint32_t userHash = 0;
};

class DfwConnector {
  public:
    static DfwConnector& GetInstance();
    // Initialises the firewall library once.
    void Init();
    void Shutdown();
    int AddUserGroupMembership(const DfwRequest& request);
    int AddUserContext(const DfwRequest& request);
    int AddUserAndProcessContext(const DfwRequest& request);
    // The number of filters the firewall knows; -1 when it cannot be read.
    int GetFilters(const std::string& family);

  private:
    int SetContext(const DfwRequest& request, bool withProcess);
    std::atomic<bool> initialised_{false};
};

}  // namespace DfwUtil
}  // namespace Ctxt
