// The firewall device's filter records as the connector reads them: any count and any record
// bytes give a filter map or a failed poll, never a read outside the records. A substitute
// firewall facade answers the two device requests with the input: bytes 0-3 the count (little
// endian, the device's whole width, so that counts over the connector's limit are refused),
// then the records (zero-filled beyond the input).
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "app/ctxteng/dfw_connector.h"
#include "app/ctxteng/fw_lib_impl.h"
#include "framework/logger.h"

namespace {

// The connector refuses counts above this without allocating; below, it allocates and zeroes
// the records.
constexpr uint32_t kConnectorLimit = 1u << 20;
// Counts from here up to the limit only make each run slow (up to a gigabyte zeroed and walked):
// such inputs are skipped.
constexpr uint32_t kLargestWalked = 4096;

uint32_t Count(const std::string& input) {
    uint32_t count = 0;
    for (size_t i = 0; i < 4 && i < input.size(); ++i)
        count |= uint32_t{static_cast<uint8_t>(input[i])} << (8 * i);
    return count;
}

class DeviceFromInput : public Ctxt::FwLibImpl {
  public:
    std::string input;
    int Open(const char*) override { return 3; }
    void Close(int) override {}
    int Ioctl(int, uint32_t request, void* block) override {
        auto* req = static_cast<uint8_t*>(block);
        uint8_t* body = nullptr;
        memcpy(&body, req + 12, sizeof(body));
        const uint32_t count = Count(input);
        if (request == kFwRequestFilterCount) {
            memcpy(body + kFwBodyCountOffset, &count, 4);
            return 0;
        }
        uint8_t* records = nullptr;
        memcpy(&records, body + kFwBodyBufferOffset, sizeof(records));
        const size_t room = static_cast<size_t>(count) * kFwFilterRecordSize;
        if (input.size() > 4) memcpy(records, input.data() + 4, std::min(room, input.size() - 4));
        return 0;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zem::Logger::logLevel = 0;
    static auto device = boost::shared_ptr<DeviceFromInput>(new DeviceFromInput);
    Ctxt::fwLib = device;
    device->input.assign(reinterpret_cast<const char*>(data), size);
    const uint32_t count = Count(device->input);
    if (count > kLargestWalked && count <= kConnectorLimit) return 0;
    Ctxt::DfwUtil::DfwConnector& dfw = Ctxt::DfwUtil::DfwConnector::GetInstance();
    dfw.GetFilters("tarvex-sfw");
    dfw.FiltersOf("");
    return 0;
}
