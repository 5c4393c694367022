// What the IDS event engine does with the text of one IDS engine datagram: the event-type probe,
// the alert and flow-snip conversions into an `IdsEvent`, and the copies of a record into the
// management plane's `EventInfo` and `PcapMsg`. None of them throws: in the probe and the
// conversions every parse error is logged and the field keeps its default. The intake's
// `ConvertDatagram` parses a datagram once and logs nothing: it reports the faults, so that a
// bad datagram costs one log record. They keep no state and may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/ctxteng/ctxt_records.h"
#include "app/ctxteng/ids/ids_event.h"
#include "app/ctxteng/lru_cache.h"
#include "proto/context_ids.pb.h"

namespace IdsEvtEng {

using UserCache = Ctxt::LRUCache<unsigned int, std::shared_ptr<Ctxt::LRUCacheValue>>;

// What `FillEventInfo` reads beyond the record: the user-metadata cache (user id to user name)
// and the tenancy of an IDS rule. Either may be left empty.
struct FillSources {
    UserCache* users = nullptr;
    std::function<void(int32_t ruleId, tarvex::zem::TenantContextMsg* tenant)> tenancy;
};

// 1 an alert, 2 a flow-snip, 0 anything else (also empty or unparseable text).
int ConvertJsonGetEventType(const std::string& json);

void ConvertJsonToEvent(const std::string& json, IdsEvent* event);
void ConvertJsonToEventPcap(const std::string& json, IdsEvent* event);

// What `ConvertDatagram` found wrong with one datagram, none of it logged: the number of
// error lines the probe and the conversion would have logged, the first one's code ("CTX729")
// and text, and the first debug line (kept only while debug records are written).
struct DatagramFaults {
    int count = 0;
    std::string code;
    std::string text;
    std::string debug;
};

// The probe and the conversion of one datagram on one parse: returns the type as
// `ConvertJsonGetEventType` does and, for 1 or 2, fills `event` as `ConvertJsonToEvent` or
// `ConvertJsonToEventPcap` does, with the same rules and texts, but into `faults`.
int ConvertDatagram(std::string_view json, IdsEvent* event, DatagramFaults* faults);

// Copies `event` into `info`; nothing when either is null.
void FillEventInfo(const IdsEvent* event, tarvex::zem::context::ids::EventInfo* info,
                   const FillSources& sources = {});

// Appends the HTTP pairs ("http_hostname", "http_port", "http_protocol", "http_url"), splitting
// the URL when the record has no host name or port of its own.
void AddHttpMetadata(const IdsEvent& event, tarvex::zem::context::ids::EventInfo* info);

// Sets the capture id of `pcap`; nothing when either is null.
void SetPcapId(const IdsEvent* event, tarvex::zem::context::ids::PcapMsg* pcap);

// The capture id (flow id, snippet time) and its 8-4-4-4-12 text.
void SetUuid(uint64_t flowId, uint64_t snipTsUs, tarvex::zem::UuidMsg* uuid);
std::string UuidText(uint64_t flowId, uint64_t snipTsUs);

// An IPv4 or IPv6 address text into `msg`; text that is no address gives "::".
void EncodeIpAddress(tarvex::zem::IpAddressMsg* msg, const std::string& text);

// Seconds since 1970-01-01 00:00:00 of an event time text, as 32-bit seconds; 0 when the text
// is in none of the known formats.
int64_t ConvertTimeToEpoch(const std::string& text);

}  // namespace IdsEvtEng
