/*
 * Turns the helper's text answer about host switches into a uuid-to-name map. QueryDvsNames sends
 * the command and hands whatever came back to ParseDvsNamesReply, whose prefix test is where a
 * failed call shows up. Nothing is kept between calls.
 */
#include "app/zema/ulvo/query_dvs_names.h"

#include <vector>

#include "app/zema/common/util.h"
#include "app/zema/ulvo/host_config_lumo.h"
#include "app/zema/ulvo/ulvo_log.h"

namespace zem::zema {

namespace {

constexpr const char* kReplyPrefix = "ok;";

}  // namespace

bool ParseDvsNamesReply(const std::string& reply, DvsNameMap& names) {
    names.clear();
    if (reply.compare(0, 3, kReplyPrefix) != 0) {
        ULVO_ERROR("42009").put("Query DVS Names failed: %s", reply.c_str());
        return false;
    }
    if (reply.size() <= 3) return true;
    std::vector<std::string> pieces;
    SplitString(reply, ';', pieces);
    // Piece 0 is the "ok" in front of the first ";", so entries start at 1: "ok;u1|a;u2|b" maps u1
    // to a and u2 to b. A bad entry costs just itself, and the result is still true.
    for (size_t i = 1; i < pieces.size(); ++i) {
        std::vector<std::string> parts;
        SplitString(pieces[i], '|', parts);
        if (parts.size() != 2) {
            ULVO_ERROR("42009").put("Invalid dvs query result [%s].", pieces[i].c_str());
            continue;
        }
        names[parts[0]] = parts[1];
    }
    return true;
}

DvsNameMap QueryDvsNames(const std::string& uuidText) {
    ULVO_LOG(LOG_LEVEL_INFO).put("Getting Dvs Uuid to Name mapping: %s", uuidText.c_str());
    std::string reply;
    // The result is not looked at: a failed call leaves a reply outside the grammar.
    InvokeLumoCommand("queryDvsNames(" + uuidText + ")", std::string(), reply);
    DvsNameMap names;
    if (!ParseDvsNamesReply(reply, names)) return names;
    ULVO_LOG(LOG_LEVEL_DEBUG)
        .put("dvsMap: %s, dvsMap size = %lu", reply.c_str(), static_cast<unsigned long>(names.size()));
    return names;
}

}  // namespace zem::zema
