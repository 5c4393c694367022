// Configuration-database monitor updates as the context engine's feeders receive them: the
// update parsed from the input and handed to the partner-solution feeder (object 143) and the
// identity-firewall toggle (195), whatever its type says; and the partner-solution parse alone.
// Nothing may crash, and an object that does not parse is never pushed to the multiplexer.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/ctxteng/idfw.h"
#include "app/ctxteng/muxconfig/solution_config.h"
#include "framework/logger.h"
#include "platform/ovsec/ovsec_model.h"
#include "proto/tarndb.pb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zem::Logger::logLevel = 0;
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    tarvex::zem::tarndb::GiSolutionInfoMsg parsed;
    const bool parses = Ctxt::ParseSolutionConfig(bytes, &parsed);

    ovsec::Model::Instance().ResetMux();
    static Ctxt::SolutionConfig solutions;
    tarvex::zem::tarndb::MonitorUpdateMsg update;
    if (update.ParseFromString(bytes)) {
        solutions.TarnDbMonitorCallback(update);
        Ctxt::Idfw::GetInstance().HandleSecurityFeatureToggle(update);
    }
    // The raw input as the new value of a partner-solution update.
    update.Clear();
    update.set_object_type(tarvex::zem::tarndb::GI_SOLUTION_INFO);
    update.set_new_value(bytes);
    const size_t before = ovsec::Model::Instance().MuxConfigs().size();
    solutions.TarnDbMonitorCallback(update);
    if (!parses && ovsec::Model::Instance().MuxConfigs().size() != before) std::abort();
    return 0;
}
