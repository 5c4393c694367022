// Ctxt::PelgiConfig: the process-wide owner of the guest-introspection multiplexer's
// configuration. It owns the feeders that build `MuxConfigMsg` messages (the partner solutions
// from the database, the VM profiles, the malware-prevention rules), gives them the send step
// (`PushMuxConfig`), tracks the multiplexer's connection state and resends everything after a reconnection,
// keeps which service instance each partner solution runs as, and raises and clears the partner-channel-down
// alarm (PelgiAlarm) when the multiplexer or an SVM goes away or comes back.
//
// Threads: the multiplexer handlers run one at a time on the library's callback thread, inside
// the core's multiplexer-event lock; the feeders call in on the database's and the profile
// service's threads. Locks: `solutionLock_` and `serviceInstanceLock_` are each taken alone, never
// across a call out (alarm, database, library); the state is one atomic.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "app/ctxteng/locks.h"

namespace zem::tarndb {
class TarnDbClientInterface;
}
namespace zem::olk {
class OLKService;
}
namespace tarvex::zem::pelgi {
class MuxConfigMsg;
}

namespace Ctxt {

class AMConfig;
class SolutionConfig;
class VmConfig;

class PelgiConfig {
  public:
    enum MuxConnectionState : int { UNINITIALIZED = 0, MUX_CONNECTED = 1, MUX_DISCONNECTED = 2 };

    // The built-in solution ids: the context engine's own entry and the platform's.
    static bool IsBuiltInSolution(const std::string& solutionId);

    static PelgiConfig& GetInstance();
    virtual ~PelgiConfig();

    // Creates the feeders (each starts with the database client) and the alarm source. Raises
    // CtxtProtobufError when the first configuration cannot be serialised.
    void Init(boost::shared_ptr<zem::tarndb::TarnDbClientInterface> db,
              boost::shared_ptr<zem::olk::OLKService> profiles);
    // Withdraws the raised alarms and ends the alarm source; the feeders stay.
    void Shutdown();

    void HandleMuxConnect();
    void HandleMuxDisconnect();
    void HandleSvmToMuxConnected(const std::string& solutionId);
    void HandleSvmToMuxDisconnected(const std::string& solutionId);

    MuxConnectionState GetMuxConnectionState() const;
    void SetMuxConnectionState(MuxConnectionState state);
    // Changes the state only while it is UNINITIALIZED (one compare-and-exchange).
    void SetMuxConnectionStateIfUninitialized(MuxConnectionState state);
    // A feeder's push failed: a multiplexer that never connected counts as disconnected, so that
    // its first connect resends everything.
    void NoteFailedPush();

    void SetServiceInstanceId(const std::string& solutionId, const std::string& serviceInstanceId);
    // Empty (with an error line) when the solution has none.
    std::string GetServiceInstanceId(const std::string& solutionId);

    // Replaces the partner solutions of the last configuration; returns the entries that are gone
    // or run as another service instance now (solution id, old service instance id).
    std::vector<std::pair<std::string, std::string>> ReplaceCurrentSolutions(
        const std::unordered_map<std::string, std::string>& solutions);
    std::unordered_map<std::string, std::string> CurrentSolutions();

    // Serialises and pushes one configuration: the multiplexer status (0 success). Raises
    // CtxtProtobufError when the message cannot be serialised; the library is then not called.
    static uint32_t PushMuxConfig(const std::shared_ptr<tarvex::zem::pelgi::MuxConfigMsg>& msg);

    std::shared_ptr<SolutionConfig> Solutions();
    std::shared_ptr<VmConfig> Vms();
    std::shared_ptr<AMConfig> Am();

    // Test seam: back to the state of a new process (UNINITIALIZED, no solutions, no feeders).
    void Reset();

  private:
    PelgiConfig();
    PelgiConfig(const PelgiConfig&) = delete;
    PelgiConfig& operator=(const PelgiConfig&) = delete;

    // The service instance whose alarm an SVM event of `solutionId` changes; empty for a built-in
    // solution (`builtIn` logged at trace) and for one without an instance id (`noInstance`
    // logged as an error). Each text takes the solution id.
    std::string SvmEventInstance(const std::string& solutionId, const char* builtIn, const char* noInstance);
    // The current solutions (solution id, service instance id) whose alarm a multiplexer event
    // changes, under `solutionLock_`: a solution without an instance id is logged with
    // `noInstance` (it takes the solution id) and left out; with `skipDownSvms`, so is one whose
    // SVM is down.
    std::vector<std::pair<std::string, std::string>> SolutionsWithInstance(const char* noInstance,
                                                                           bool skipDownSvms);

    std::unordered_map<std::string, std::string> currentSolutions_;
    std::unordered_map<std::string, std::string> svmDisconnected_;
    Locks::Mutex solutionLock_;
    std::unordered_map<std::string, std::string> serviceInstances_;
    Locks::Mutex serviceInstanceLock_;
    // Replaced by Init while multiplexer events may arrive: read and written under feederLock_.
    std::shared_ptr<SolutionConfig> solutionConfig_;
    std::shared_ptr<VmConfig> vmConfig_;
    std::shared_ptr<AMConfig> amConfig_;
    std::mutex feederLock_;
    std::atomic<int> muxConnectionState_{UNINITIALIZED};
};

}  // namespace Ctxt
