// The sample client only logs what it receives, and the clients' default handlers.
#include <gtest/gtest.h>

#include <memory>

#include "app/ctxteng/ctxt_client.h"
#include "app/ctxteng/ctxt_records.h"
#include "app/ctxteng/vm_data.h"
#include "tests/fixtures/syslog_capture.h"

namespace {

using namespace Ctxt;

TEST(SampleClientTest, LogsWhatItReceivesAndNothingAtInfo) {
    zem::test_support::SyslogCapture log;
    SampleClient& client = SampleClient::GetInstance();
    VmData vm;
    auto conn = std::make_shared<ConnInfo>();
    auto session = std::make_shared<UserSessionInfo>();
    CtxtClientParamBlock params;
    boost::shared_ptr<zem::tarndb::TarnDbClient> db;
    // The same eight calls run once at each log level, so the two passes differ only in what the
    // log lets through.
    const auto all = [&] {
        client.Initialize(params, db);
        client.VmPowerOnEventHandler(&vm);
        client.GiEventHandler(&vm);
        client.SystemEventHandler(session, &vm);
        client.TimerEventHandler(&vm);
        EXPECT_TRUE(client.NetworkEventHandler(conn, &vm));
        client.VmPowerOffEventHandler(&vm);
        client.Shutdown();
    };
    // The quiet pass comes first. Its check needs a log that no trace line has reached yet.
    log.AtLevel(zem::LOG_LEVEL_INFO);
    all();
    EXPECT_TRUE(log.Messages().empty()) << log.All();
    log.AtLevel(zem::LOG_LEVEL_TRACE);
    all();
    // The Gi and system event lines carry the ICtxtClient prefix, because those two events end in
    // the base class's handlers.
    for (const char* line : {"SampleClient: Initialize, arg: 1", "SampleClient: VmPowerOnEventHandler",
                             "ICtxtClient: Base Gi Info Handler", "ICtxtClient: Base System Event Handler",
                             "SampleClient: TimerEventHandler", "SampleClient: VmPowerOffEventHandler",
                             "SampleClient: Shutdown"}) {
        EXPECT_EQ(log.Count(line), 1u) << line;
    }
    // Eight calls give seven lines. The total also catches an extra line, which the per-line
    // counts above would let through.
    EXPECT_EQ(log.Messages().size(), 7u) << "the network event is accepted without a line";
}

}  // namespace
