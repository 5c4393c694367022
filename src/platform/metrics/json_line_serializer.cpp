#include "platform/metrics/json_line_serializer.h"

#include <cmath>
#include <cstdio>

namespace zem::metrics {

void AppendJsonString(std::string& out, const std::string& s) {
    out += '"';
    for (unsigned char c : s) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof(buf), "\\u%04x", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
}

JsonLineSerializer::JsonLineSerializer(const std::string& name, const std::string& tags, uint64_t type) {
    out_ = "{\"name\":";
    AppendJsonString(out_, name);
    out_ += ",\"tags\":";
    AppendJsonString(out_, tags);
    out_ += ",\"type\":" + std::to_string(type);
}

void JsonLineSerializer::Key(const char* name) {
    out_ += ',';
    AppendJsonString(out_, name);
    out_ += ':';
}

void JsonLineSerializer::units(const std::string& units) {
    Key("units");
    AppendJsonString(out_, units);
}

void JsonLineSerializer::text(const std::string& text) {
    Key("text");
    AppendJsonString(out_, text);
}

void JsonLineSerializer::aggregate(const char* name, uint64_t value) {
    Key(name);
    out_ += std::to_string(value);
}

void JsonLineSerializer::aggregate(const char* name, double value) {
    Key(name);
    if (!std::isfinite(value)) {
        out_ += "null";
        return;
    }
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%.17g", value);
    out_ += buf;
}

}  // namespace zem::metrics
