// Reads arbitrary text as a host tool's table with the column reader: the first line is the
// header, every column's start is where its name occurs, and each cell of every row is read.
// The reader must never cut outside a row.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "app/zemda/sync_data_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::istringstream in(text);
    std::string header;
    std::getline(in, header);
    const std::vector<std::string> names = {"Name",        "Driver",      "FASC Capable",
                                            "FASC Driven", "MAC Address", "Description"};
    std::vector<size_t> positions;
    for (const auto& n : names) {
        const size_t p = header.find(n);
        positions.push_back(p == std::string::npos ? header.size() / 2 : p);
    }
    std::string row;
    while (std::getline(in, row)) {
        for (const auto& n : names) {
            volatile size_t length = ZemUlvoDa::GetColumnValue(positions, names, n, row).size();
            (void)length;
        }
    }
    return 0;
}
