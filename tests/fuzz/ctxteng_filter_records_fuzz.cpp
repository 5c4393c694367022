// The firewall device's filter records as the connector reads them: any count and any record
// bytes give a filter map or a failed poll, never a read outside the records. A substitute
// firewall facade answers the two device requests with the input: bytes 0-1 the count, then
// the records (zero-filled beyond the input).
#include <cstdint>
#include <cstring>
#include <string>

#include "app/ctxteng/dfw_connector.h"
#include "app/ctxteng/fw_lib_impl.h"
#include "framework/logger.h"

namespace {

class DeviceFromInput : public Ctxt::FwLibImpl {
  public:
    std::string input;
    int Open(const char*) override { return 3; }
    void Close(int) override {}
    int Ioctl(int, uint32_t request, void* block) override {
        auto* req = static_cast<uint8_t*>(block);
        uint8_t* body = nullptr;
        memcpy(&body, req + 12, sizeof(body));
        const uint32_t count =
            input.size() >= 2 ? static_cast<uint8_t>(input[0]) | static_cast<uint8_t>(input[1]) << 8 : 0;
        if (request == kFwRequestFilterCount) {
            memcpy(body + kFwBodyCountOffset, &count, 4);
            return 0;
        }
        uint8_t* records = nullptr;
        memcpy(&records, body + kFwBodyBufferOffset, sizeof(records));
        const size_t room = static_cast<size_t>(count) * kFwFilterRecordSize;
        if (input.size() > 2) memcpy(records, input.data() + 2, std::min(room, input.size() - 2));
        return 0;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zem::Logger::logLevel = 0;
    static auto device = boost::shared_ptr<DeviceFromInput>(new DeviceFromInput);
    Ctxt::fwLib = device;
    device->input.assign(reinterpret_cast<const char*>(data), size);
    Ctxt::DfwUtil::DfwConnector& dfw = Ctxt::DfwUtil::DfwConnector::GetInstance();
    dfw.GetFilters("tarvex-sfw");
    dfw.FiltersOf("");
    return 0;
}
