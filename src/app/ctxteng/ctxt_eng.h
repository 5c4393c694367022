// The context engine as one application of the agent. The bring-up creates one when the
// engine's switch is on, calls Start, later WaitForStart, and Stop in its take-down; all on the
// start-up thread. Start reads the engine's XML file into the process-wide settings and
// `CtxtClientParam()` and hands them to the context core.
#pragma once

#include <boost/property_tree/ptree.hpp>
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <functional>
#include <string>

#include "app/ctxteng/ctxt_client_param.h"
#include "app/ctxteng/ctxt_core_slots.h"

// The process-wide text settings and client bitmap that Start fills.
struct CtxtEngSettings {
    uint32_t clientBitmap = 0;  // 1 sample, 2 IDFW, 4 IDS, 8 quelt
    char listenPort[6] = {};
    char numWorkerThreads[5] = {};
    char maxEventsPerVm[3] = {};
};
CtxtEngSettings& CtxtSettings();

class CtxtEng {
  public:
    static constexpr const char* kConfigDir = "/etc/tarvex/zem-korvel/";
    static constexpr const char* kConfigBase = "zem-ctxteng";
    static constexpr const char* kConfigExt = ".xml";
    // The directory + base name + extension.
    static const std::string& ConfigPath();

    // Keeps the three; `configPath` (tests) replaces ConfigPath().
    CtxtEng(zem::AgentContext* context, boost::shared_ptr<zem::tarndb::TarnDbClient> db,
            boost::shared_ptr<zem::olk::OLKService> profiles, std::string configPath = ConfigPath());

    // Loads the file and initialises the core. 0 when the file was loaded (also when the core's
    // initialisation failed, which is logged as CTX3); -1 with CTX2 when loading failed,
    // including an absent or unconvertible required key. On -1 the start signal reports failure.
    int Start();
    // Returns when the core reported its start, or at once when the start failed before it.
    void WaitForStart();
    // As WaitForStart, through the caller's wait: `waitUntil(done)` blocks until done() holds or
    // the caller gives up (a stop request). True when the core reported its start.
    bool WaitForStart(const std::function<bool(const std::function<bool()>&)>& waitUntil);
    // Shuts the core down with the client bitmap; "CtxtEng: Exiting Context Engine".
    void Stop();

    // Reads `path` into the settings; 0 on success, -1 on failure. Resets the settings and the
    // block to their defaults first. Throws the property-tree reader's error for an absent or
    // unconvertible required key.
    int LoadConfig(const std::string& path);
    // Reads the 24 IDS keys from the engine tree and applies the defaults.
    void LoadIdsConfig();
    static void PrintUsage();

  private:
    zem::AgentContext* context_;
    boost::shared_ptr<zem::tarndb::TarnDbClient> db_;
    boost::shared_ptr<zem::olk::OLKService> profiles_;
    boost::property_tree::ptree fileTree_;
    boost::property_tree::ptree engineTree_;
    std::string configPath_;
};
