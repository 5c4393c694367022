/*
 * Runs the line parser over one answer and converts each parsed object into messages. A full sync
 * copies their inventory objects into one message, while an update passes the messages on as a
 * list. Both go through the same line parser, whose caches carry over, so answers must be parsed
 * in the order they came.
 */
#include "app/zemda/sync_data_parser.h"

#include "app/zemda/zemda_log.h"

namespace ZemUlvoDa {

using tarvex::zem::oxa::DcMsg;
using tarvex::zem::oxa::OxaMsg;

SyncDataParser::SyncDataParser() : SyncDataParser(Options()) {}

SyncDataParser::SyncDataParser(Options options) : options_(std::move(options)) {}

void SyncDataParser::ParseFullSyncData(const std::list<std::string>& lines, OxaMsg& msg) {
    ZEMDA_LOG(LOG_LEVEL_INFO).put("Starting parsing of full sync inventory data ...");
    std::list<ParsedInventoryObject> objects;
    lineParser_.ParseSyncData(lines, objects);
    for (const auto& object : objects) {
        for (auto& dc : GetDcMessages(object, true)) *msg.add_inventory_objects() = dc.inventory_object();
    }
}

void SyncDataParser::ParseUpdateSyncData(const std::list<std::string>& lines, std::list<DcMsg>& updates) {
    ZEMDA_LOG(LOG_LEVEL_DEBUG).put("Starting parsing of update sync inventory data ...");
    std::list<ParsedInventoryObject> objects;
    lineParser_.ParseSyncData(lines, objects);
    // Splicing moves the list nodes, so no message is copied and the order is kept.
    for (const auto& object : objects) updates.splice(updates.end(), GetDcMessages(object, false));
}

// An object with neither host nor VM gives an empty list.
std::list<DcMsg> SyncDataParser::GetDcMessages(const ParsedInventoryObject& object, bool fullSync) {
    ZEMDA_LOG(LOG_LEVEL_INFO).put("Getting DC messages");
    std::list<DcMsg> out;
    if (object.host) ConvertHost(object, fullSync, out);
    if (object.vm) ConvertVm(object, fullSync, out);
    return out;
}

}  // namespace ZemUlvoDa
