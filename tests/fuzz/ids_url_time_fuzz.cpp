// The HTTP URL split and the event-time conversion of the IDS event path on their own, with
// what they must keep: the input is "<url>\n<time text>", and its first bytes also make a
// well-formed time whose seconds are known.
// - The URL split never throws; the path it gives starts with "/", and a host name it takes
//   from the URL is part of the URL.
// - The time conversion never throws and gives the same answer twice; a valid
//   "YYYY-MM-DD hh:mm:ss" time gives the seconds timegm gives, cut to 32 bits as the record
//   holds them.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

#include "app/ctxteng/ids/ids_event_convert.h"
#include "framework/logger.h"

namespace {

void Check(bool ok) {
    if (!ok) __builtin_trap();
}

void SplitUrl(const std::string& url, bool ownHost, bool ownPort) {
    IdsEvtEng::IdsEvent event;
    event.httpUrl = url;
    if (ownHost) event.httpHostname = "own.example";
    if (ownPort) event.httpPort = 8080;
    tarvex::zem::context::ids::EventInfo info;
    IdsEvtEng::AddHttpMetadata(event, &info);
    for (const auto& pair : info.metadata()) {
        if (pair.key() == "http_url" && !url.empty() && url[0] != '/') {
            Check(!pair.value().empty() && pair.value()[0] == '/');
        }
        if (pair.key() == "http_hostname" && !ownHost) Check(url.find(pair.value()) != std::string::npos);
    }
}

void KnownTime(const uint8_t* data, size_t size) {
    if (size < 6) return;
    const int year = 1970 + data[0] % 130;  // up to 2099
    const int month = 1 + data[1] % 12;
    const int day = 1 + data[2] % 28;
    const int hour = data[3] % 24;
    const int minute = data[4] % 60;
    const int second = data[5] % 60;
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", year, month, day, hour, minute, second);
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    const int64_t expected = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(timegm(&tm))));
    Check(IdsEvtEng::ConvertTimeToEpoch(text) == expected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zem::Logger::logLevel = zem::LOG_LEVEL_OFF;
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t newline = input.find('\n');
    const std::string url = input.substr(0, newline);
    const std::string time = newline == std::string::npos ? input : input.substr(newline + 1);
    const uint8_t flags = size > 0 ? data[size - 1] : 0;
    SplitUrl(url, (flags & 1) != 0, (flags & 2) != 0);
    Check(IdsEvtEng::ConvertTimeToEpoch(time) == IdsEvtEng::ConvertTimeToEpoch(time));
    KnownTime(data, size);
    return 0;
}
