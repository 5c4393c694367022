#include "framework/startup/run_agent.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>

#include "framework/config/agent_config.h"
#include "framework/logger.h"
#include "framework/platform_info.h"
#include "framework/signals/shutdown_signal.h"
#include "framework/startup/agent_context.h"
#include "framework/startup/bring_up.h"
#include "framework/startup/stop_request.h"
#include "framework/util/error_text.h"
#include "framework/util/helper_pids.h"
#include "framework/util/take_down_deadline.h"
#include "platform/runtime/asio_zem_provider.h"

namespace zem {

namespace {

constexpr int kMainLoopThreads = 5;

// The process-wide provider, reached by the signal watcher. Set before the bring-up, cleared
// after the objects of the run are gone.
std::mutex g_providerMutex;
std::unique_ptr<AsioZemProvider> g_provider;

// Clears the process-wide provider when the run ends, however it ends.
struct ProviderOwner {
    ~ProviderOwner() {
        std::unique_ptr<AsioZemProvider> last;
        {
            std::lock_guard<std::mutex> lock(g_providerMutex);
            last = std::move(g_provider);
        }
    }
};

void EnableCoreDumps() {
    struct rlimit unlimited;
    unlimited.rlim_cur = RLIM_INFINITY;
    unlimited.rlim_max = RLIM_INFINITY;
    if (setrlimit(RLIMIT_CORE, &unlimited) == 0) {
        ZEM_LOG(LOG_LEVEL_DEBUG, "framework").put("Enable core dump");
    } else {
        ZEM_LOG(LOG_LEVEL_ERROR, "framework")
            .tag(Logger::ErrorCodeTag("OPS00303").c_str())
            .put("Failed to enable core dump: %s", Util::GetErrMsg(errno).c_str());
    }
}

// The bring-up, the main loop and the take-down. Exceptions pass to the caller.
int RunStarted(AgentContext& context, AsioZemProvider& provider) {
    switch (BringUp(context)) {
        case BringUpResult::kContinue:
            break;
        case BringUpResult::kSampleClientRun:
            return 0;
        case BringUpResult::kShutdownPipeFailure:
            return -1;
    }

    SetThreadName("korvel");
    provider.Run(kMainLoopThreads);

    TakeDown(context);
    ZEM_LOG(LOG_LEVEL_INFO, "framework").put("ZEM korvel stopped");
    DestroyAgentObjects(context);
    return 0;
}

}  // namespace

void LogRunFailure(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        ZEM_LOG(LOG_LEVEL_FATAL, "framework").put("ZEM Korvel failed to run: %s", e.what());
    } catch (...) {
        ZEM_LOG(LOG_LEVEL_FATAL, "framework").put("ZEM Korvel failed to run with unknown exception");
    }
}

int RunAgent(int argc, char** argv) {
    // Installed first, so that a signal during start-up also stops the agent in order. Its
    // lines and the provider's stop run on the watcher's thread, outside signal context.
    StopRequest stop;
    ShutdownSignalWatcher watcher;
    const bool watching = watcher.Install([&stop] {
        // The take-down's deadline counts from the signal.
        Util::TakeDownDeadline::Process().Begin();
        stop.Request();
        std::lock_guard<std::mutex> lock(g_providerMutex);
        if (!g_provider) return false;
        g_provider->Stop(true);
        return true;
    });
    if (!watching) {
        // Without the watcher SIGTERM would end the agent on the spot, with no take-down.
        std::printf("Error: Failed to install the shutdown signal handler.\n");
        std::fflush(stdout);
        return -1;
    }

    if (Util::LoadPlatformInfo() != 0) {
        std::printf("Error: Failed to load platform information.\n");
        std::fflush(stdout);
        return -1;
    }
    if (LoadAgentConfig(kAgentConfigPath) != 0) return -1;
    EnableCoreDumps();

    // The agent handles the signals itself.
    AgentConfiguration().put("provider.stop_on_signals", false);
    ProviderOwner owner;
    AsioZemProvider* provider = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_providerMutex);
        g_provider = std::make_unique<AsioZemProvider>(AgentConfiguration(), "");
        provider = g_provider.get();
        // A signal before this point found no provider to stop; Run must still return at once.
        if (stop.IsRequested()) provider->Stop(true);
    }

    AgentContext context(argc, argv, *provider, stop);
    try {
        return RunStarted(context, *provider);
    } catch (...) {
        // From here on components run threads of their own (the CLI loop on a framework
        // worker, work groups, the provider's), which only their take-down stops: unwinding
        // would destroy the objects without it and join threads that nothing ends. The failure
        // is logged and the process ends where it stands.
        // The helpers it started go with it: nothing else would end them.
        LogRunFailure(std::current_exception());
        Util::KillRegisteredHelpers();
        std::fflush(nullptr);
        std::_Exit(1);
    }
}

}  // namespace zem
