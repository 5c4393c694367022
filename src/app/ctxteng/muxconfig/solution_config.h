// Ctxt::SolutionConfig: the partner solutions (object GI_SOLUTION_INFO of the host's
// configuration database) as the solution part of a MuxConfigMsg, always with the context
// engine's own entry ("100", port 48656) first. Pushed once at start with only that entry, on
// every change the database reports, and after each multiplexer reconnection (a fresh read).
// Each push refreshes PelgiConfig's service instances and withdraws the alarms of SVMs that were
// removed or redeployed. Results go to the health reporter (codes 200-204).
//
// Threads: Init on the core's start-up thread; the database callbacks on the database client's
// threads (with its lock held: nothing here takes a lock of ours across a database call);
// HandleMuxReconnect on the library's callback thread inside the multiplexer-event lock.
#pragma once

#include <list>
#include <memory>

#include <boost/shared_ptr.hpp>

#include "platform/rpc/status.h"
#include "proto/pelgi.pb.h"
#include "proto/tarndb.pb.h"

namespace zem::tarndb {
class TarnDbClientInterface;
}

namespace Ctxt {

class SolutionConfig {
  public:
    static constexpr uint32_t kModuleId = 4;
    static constexpr uint32_t kContextEnginePort = 48656;

    SolutionConfig();
    ~SolutionConfig();

    // Pushes the context engine's own entry and subscribes to the object. Raises
    // CtxtProtobufError when the entry cannot be serialised.
    void Init(boost::shared_ptr<zem::tarndb::TarnDbClientInterface> db);
    // Reads the object again; its answer is pushed when it arrives.
    void HandleMuxReconnect();

    void TarnDbMonitorCallback(const tarvex::zem::tarndb::MonitorUpdateMsg& update);
    void TarnDbBarrierCallback();
    void TarnDbGetCallback(const std::list<tarvex::zem::tarndb::TypedObjectMsg>& objects,
                           const zem::rpc::Status& status);

    std::shared_ptr<tarvex::zem::pelgi::MuxConfigMsg> ProcessUpdate(
        const tarvex::zem::tarndb::GiSolutionInfoMsg& db);
    std::shared_ptr<tarvex::zem::pelgi::MuxConfigMsg> BuildContextEngineMessage();
    void TrackSolutionConfig(const tarvex::zem::pelgi::MuxConfigMsg& msg, bool initial);
    static tarvex::zem::pelgi::GiSvmMsg ConvertSvm(const tarvex::zem::tarndb::GiSvmMsg& svm);

  private:
    // Parse, push and track one object; the push's status.
    uint32_t Apply(const std::string& serialised);

    tarvex::zem::pelgi::GiSvmMsg contextEngineSvm_;
    boost::shared_ptr<zem::tarndb::TarnDbClientInterface> db_;
};

// Parses a GI_SOLUTION_INFO object; false (and an error line) when it does not parse.
bool ParseSolutionConfig(const std::string& serialised, tarvex::zem::tarndb::GiSolutionInfoMsg* out);

}  // namespace Ctxt
