/*
 * Reads and writes the text form of which SmartNIC addresses back a host switch.
 * ParseBackingRecords passes each address list through SortedUnique, and its standby filter relies
 * on that order for a binary search; BuildBackingEntry writes its lists in the order it is given
 * them.
 */
#include "app/zema/ulvo/smartnic_backing_info.h"

#include <algorithm>

#include "app/zema/common/util.h"

namespace zem::zema {

namespace {

// Empty pieces go first, so a list of nothing but commas ends up empty and is refused as having no
// active address.
std::vector<std::string> SortedUnique(const std::string& text) {
    std::vector<std::string> items;
    SplitString(text, ',', items);
    items.erase(std::remove(items.begin(), items.end(), std::string()), items.end());
    std::sort(items.begin(), items.end());
    items.erase(std::unique(items.begin(), items.end()), items.end());
    return items;
}

}  // namespace

bool ParseBackingRecords(const std::string& body, std::vector<BackingRecord>& records, std::string& error) {
    records.clear();
    std::vector<std::string> texts;
    SplitString(body, ';', texts);
    for (const std::string& text : texts) {
        size_t bar = text.find('|');
        if (bar == std::string::npos || bar == 0) {
            error = "SmartNIC backing record [" + text + "] has no host switch id";
            records.clear();
            return false;
        }
        BackingRecord record;
        record.switchId = text.substr(0, bar);
        std::string addresses = text.substr(bar + 1);
        size_t colon = addresses.find(':');
        // Without a ":" the position is npos and substr takes the whole text, so every address is
        // active. "sw1|b,a,a:c,a" gives active a, b and standby c: an address in both lists counts
        // as active.
        record.active = SortedUnique(addresses.substr(0, colon));
        if (colon != std::string::npos) {
            for (const std::string& s : SortedUnique(addresses.substr(colon + 1))) {
                if (!std::binary_search(record.active.begin(), record.active.end(), s))
                    record.standby.push_back(s);
            }
        }
        if (record.active.empty()) {
            error = "SmartNIC backing record [" + text + "] has no active SmartNIC address";
            records.clear();
            return false;
        }
        records.push_back(std::move(record));
    }
    return true;
}

std::string BuildBackingEntry(const std::string& switchId, const std::vector<std::string>& active,
                              const std::vector<std::string>& standby) {
    std::string entry = switchId + "|" + JoinStrings(active);
    if (!standby.empty()) entry += ":" + JoinStrings(standby);
    return entry;
}

}  // namespace zem::zema
