// The inventory records the discovery helper's text is parsed into (one host, any number of
// VMs), the property-name tables of its grammar and the small helpers every reader shares.
// Plain values; the tables are built once and only read.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

namespace ZemUlvoDa {

using PropertyMap = std::map<std::string, std::string>;

// The value stored under `name`, or a shared empty string; never inserts.
const std::string& GetProperty(const PropertyMap& properties, const std::string& name);
// Key and value split at the first "="; a line without one is all key.
std::pair<std::string, std::string> SplitKeyValue(const std::string& line);

struct VnicRecord {
    std::vector<std::string> ipAddresses;
    PropertyMap properties;
    bool removed = false;
};

struct DpuRecord {
    PropertyMap properties;
};

struct UlvoVM {
    uint32_t objectType = 0;
    std::list<VnicRecord> nics;
    PropertyMap properties;
    std::list<VnicRecord> runtimeDevices;
    bool noRuntimeDevices = false;
};

struct UlvoHost {
    uint32_t objectType = 1;
    PropertyMap properties;
    std::vector<std::string> mgmtNicDevices;
    std::vector<DpuRecord> dpus;
};

// One parsed object and the update type it came under ("enter", "leave", "modify", other, "").
struct ParsedInventoryObject {
    std::string updateType;
    boost::shared_ptr<UlvoHost> host;
    boost::shared_ptr<UlvoVM> vm;
};

// The grammar's tables.
const std::set<std::string>& VmPropertyNames();
const std::set<std::string>& DpuPropertyNames();
const std::map<std::string, int>& UlvoIdentifierKeys();
const std::map<std::string, int>& VmIdentifierKeys();
const std::map<std::string, int>& VniPropertyKeys();
const std::map<std::string, int>& HostPropertyKeys();

inline constexpr const char* kNone = "None";
inline constexpr const char* kEmpty = "empty";
inline constexpr const char* kChanged = "Changed";

}  // namespace ZemUlvoDa
