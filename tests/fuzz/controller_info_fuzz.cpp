// The controller-information file's parsers on arbitrary bytes: the first byte picks the
// certificate parse (ParseCertificates), the file load (LoadControllerInfoFile over a file holding
// the rest, then a delete of every restored connection) or the helper's VTEP reply split. None
// may crash; a split always gives one piece more than the text has "~".
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "app/zema/core/controller_info.h"
#include "app/zema/core/vtep_ip_fetching_task.h"
#include "framework/logger.h"
#include "tests/fuzz/fuzz_dir.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zem::Logger::logLevel = zem::LOG_LEVEL_OFF;
    if (size == 0) return 0;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 3) {
        case 0: {
            zem::Korvel::CertList certs;
            zem::Korvel::ParseCertificates(text, certs);
            zem::Korvel::CertificatesToPem(certs);
            break;
        }
        case 1: {
            static const std::string path = zem::test_support::FuzzDir() + "/controller-info.xml";
            {
                std::ofstream out(path, std::ios::binary | std::ios::trunc);
                out << text;
            }
            zem::Korvel::ControllerInfoSettings().file = path;
            zem::Korvel::ControllerListHandlerTask task(nullptr, "", "");
            task.LoadControllerInfoFile();
            for (const auto& conn : task.Connections()) task.ConfigViewUpdateConnID(conn, "DELETE", 0);
            break;
        }
        default: {
            const auto pieces = zem::Korvel::SplitVtepReply(text);
            if (pieces.size() != static_cast<size_t>(std::count(text.begin(), text.end(), '~')) + 1)
                std::abort();
            break;
        }
    }
    return 0;
}
