// The support-bundle client's request handling: what each request does to the worker record and
// what it answers, as the messaging client delivers them.
#include <gtest/gtest.h>

#include "app/sbundle/sbundle_codes.h"
#include "tests/app/sbundle/sbundle_harness.h"
#include "tests/fixtures/syslog_capture.h"
#include "vekclient/message/legacy_bson.h"

namespace zem::Korvel::testing {
namespace {

sb::BundleGenerationRequestMsg Request(const std::string& id, bool withFileServer = false) {
    sb::BundleGenerationRequestMsg r;
    r.set_request("size=10");
    r.set_generate_id(id);
    r.set_content_filter(sb::BundleGenerationRequestMsg::ALL);
    r.set_collect_number(7);
    r.set_collect_flag(true);
    auto* m = r.mutable_manager_info();
    m->set_address("10.0.0.1");
    m->set_port(443);
    m->set_thumbprint("ab:cd");
    m->set_fqdn_required(true);
    m->add_fqdn("a.test");
    m->add_fqdn("b.test");
    m->add_ipv4_address("10.0.0.1");
    m->set_ca_cert("\"pem\"");
    if (withFileServer) {
        auto* f = r.mutable_file_server_info();
        f->set_address("fs.test");
        f->set_port(22);
        f->set_directory("/up");
        f->mutable_protocol()->set_protocol(sb::FileTransferProtocolMsg::SCP);
        f->mutable_protocol()->set_ssh_fingerprint("SHA256:x");
        f->mutable_protocol()->mutable_auth_info()->set_username("bob");
        f->mutable_protocol()->mutable_auth_info()->set_password("pw\"\\");
    }
    return r;
}

TEST(SbundleClient, GenerationIsAcceptedAndRecorded) {
    SbundleHarness h;
    h.clock->Advance(42);
    SentReply r = h.Generate(Request("g-1", true));
    EXPECT_EQ(r.body.generate_id(), "g-1");
    EXPECT_EQ(r.body.status(), SBUNDLE_COLLECTING);
    EXPECT_EQ(r.body.message(), "");
    EXPECT_EQ(r.messageType, PMQ_CLIENT_RPC_RESPONSE);
    EXPECT_EQ(r.typeId, "com.tarvex.zem.support_bundle.SupportBundle.BundleStatusResponseMsg");
    EXPECT_EQ(r.correlationId, "6f1c2a52-8d1e-4a3b-9c7d-0e1f2a3b4c5d");
    EXPECT_EQ(r.routingKey, "zira-1");
    EXPECT_EQ(r.contentType, "application/protobuf");
    EXPECT_EQ(r.cookie, -1);

    LockWorkerInfo lock;
    const WorkerInfo& w = workerInfo;
    EXPECT_EQ(w.state, SBUNDLE_ACCEPTED);
    EXPECT_EQ(w.lastStatusTime, h.clock->Now());
    EXPECT_EQ(w.requestText, "size=10");
    EXPECT_EQ(w.contentFilter, "ALL");
    EXPECT_EQ(w.collectNumber, 7u);
    EXPECT_TRUE(w.collectFlag);
    EXPECT_EQ(w.managerAddress, "10.0.0.1");
    EXPECT_EQ(w.managerPort, 443u);
    EXPECT_EQ(w.thumbprint, "ab:cd");
    EXPECT_TRUE(w.fqdnRequired);
    EXPECT_EQ(w.fqdns, "a.test b.test");
    EXPECT_EQ(w.ipv4Addresses, "10.0.0.1");
    EXPECT_EQ(w.ipv6Addresses, "");
    EXPECT_EQ(w.managerCaCert, "\"pem\"");
    EXPECT_EQ(w.fileServerPort, 22u);
    EXPECT_EQ(w.fileServerAddress, "fs.test");
    EXPECT_EQ(w.fileServerProtocol, "scp");
    EXPECT_EQ(w.fileServerDirectory, "/up");
    EXPECT_EQ(w.sshFingerprint, "SHA256:x");
    EXPECT_EQ(w.fileServerUser, "bob");
    EXPECT_EQ(w.fileServerPassword, "pw\"\\");
}

TEST(SbundleClient, ActiveRequestRefusesAnotherAndEndedOneIsOverwritten) {
    SbundleHarness h;
    h.Generate(Request("g-1", true));
    for (uint32_t active : {5u, 6u, 7u, 8u}) {
        SCOPED_TRACE(active);
        h.ForceState(active);
        SentReply r = h.Generate(Request("g-2"));
        EXPECT_EQ(r.body.status(), SBUNDLE_BUSY);
        EXPECT_EQ(r.body.generate_id(), "g-1");
        EXPECT_EQ(r.body.message(), "New bundle request received while another request already in progress");
        EXPECT_EQ(h.State(), active);
    }
    for (uint32_t ended : {2u, 3u, 11u, 12u, 13u, 14u, 22u, 26u, 27u}) {
        SCOPED_TRACE(ended);
        h.Generate(Request("g-1", true));
        h.ForceState(ended);
        sb::BundleGenerationRequestMsg bare;
        bare.set_generate_id("g-3");
        SentReply r = h.Generate(bare);
        EXPECT_EQ(r.body.status(), SBUNDLE_COLLECTING);
        LockWorkerInfo lock;
        EXPECT_EQ(workerInfo.state, SBUNDLE_ACCEPTED);
        EXPECT_EQ(workerInfo.generateId, "g-3");
        EXPECT_EQ(workerInfo.requestText, "");
        EXPECT_EQ(workerInfo.contentFilter, "DEFAULT");
        EXPECT_FALSE(workerInfo.collectFlag);
        EXPECT_FALSE(workerInfo.fqdnRequired);
        EXPECT_EQ(workerInfo.fqdns, "");
        EXPECT_EQ(workerInfo.managerCaCert, "");
        EXPECT_EQ(workerInfo.fileServerPort, 0u);
        EXPECT_EQ(workerInfo.fileServerAddress, "");
        EXPECT_EQ(workerInfo.fileServerUser, "");
        EXPECT_EQ(workerInfo.fileServerPassword, "");
    }
}

TEST(SbundleClient, ContentFilters) {
    const std::vector<std::pair<int, const char*>> cases = {
        {1, "ALL"}, {3, "EAL4_AUDIT"}, {0, "DEFAULT"}, {2, "DEFAULT"}, {77, "DEFAULT"}};
    for (const auto& [value, text] : cases) {
        SCOPED_TRACE(value);
        SbundleHarness h;
        // Written at the wire level: a value the enumeration does not know stays unknown.
        std::string payload = std::string("\x12\x01g\x18", 4) + static_cast<char>(value);
        SentReply r = h.Deliver(kBundleGenerationRequestType, payload);
        EXPECT_EQ(r.body.status(), SBUNDLE_COLLECTING);
        LockWorkerInfo lock;
        EXPECT_EQ(workerInfo.contentFilter, text);
    }
}

TEST(SbundleClient, StatusRequests) {
    SbundleHarness h;
    // Before any request the recorded id is empty.
    SentReply r = h.Status("");
    EXPECT_EQ(r.body.status(), SBUNDLE_NO_REQUEST);
    EXPECT_EQ(r.body.message(), "");
    r = h.Status("other");
    EXPECT_EQ(r.body.status(), SBUNDLE_NO_REQUEST);
    EXPECT_EQ(r.body.generate_id(), "other");
    EXPECT_EQ(r.body.message(), "Invalid generate id");

    h.Generate(Request("g-1"));
    const double accepted = h.clock->Now();
    h.clock->Advance(100);
    r = h.Status("g-2");
    EXPECT_EQ(r.body.status(), SBUNDLE_NO_REQUEST);
    EXPECT_EQ(r.body.message(), "Invalid generate id");
    {
        LockWorkerInfo lock;
        EXPECT_EQ(workerInfo.lastStatusTime, accepted) << "an unknown id refreshed the request";
        workerInfo.statusMessage = "done";
        workerInfo.state = SBUNDLE_UPLOADED_MANAGER;
    }
    r = h.Status("g-1");
    EXPECT_EQ(r.body.status(), SBUNDLE_UPLOADED_MANAGER);
    EXPECT_EQ(r.body.message(), "done");
    LockWorkerInfo lock;
    EXPECT_EQ(workerInfo.lastStatusTime, accepted + 100);
}

TEST(SbundleClient, CancelByState) {
    struct Case {
        uint32_t before;
        uint32_t after;
        uint64_t appStatus;
        bool credentialsKept;  // the worker still needs them, or wipes them itself
    };
    const std::vector<Case> cases = {
        {SBUNDLE_ACCEPTED, SBUNDLE_CANCELLED, SUPPORT_BUNDLE_IDLE, false},
        {SBUNDLE_COLLECTING, SBUNDLE_CANCEL_REQUESTED, SUPPORT_BUNDLE_PROCESSING, true},
        {SBUNDLE_UPLOADING, SBUNDLE_UPLOADING, SUPPORT_BUNDLE_PROCESSING, true},
        {SBUNDLE_CANCEL_REQUESTED, SBUNDLE_CANCEL_REQUESTED, SUPPORT_BUNDLE_PROCESSING, true},
        {SBUNDLE_UPLOADED_MANAGER, SBUNDLE_UPLOADED_MANAGER, SUPPORT_BUNDLE_PROCESSING, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.before);
        SbundleHarness h;
        {
            LockWorkerInfo lock;
            workerInfo.metricPage = h.page;
        }
        h.page->support_bundle_status = SUPPORT_BUNDLE_PROCESSING;
        h.Generate(Request("g-1", true));
        h.ForceState(c.before);
        SentReply r = h.Cancel("g-1");
        EXPECT_EQ(r.body.status(), c.after);
        EXPECT_EQ(r.body.message(), "");
        EXPECT_EQ(h.State(), c.after);
        EXPECT_EQ(h.page->support_bundle_status.load(), c.appStatus);
        {
            LockWorkerInfo lock;
            EXPECT_EQ(workerInfo.fileServerPassword, c.credentialsKept ? "pw\"\\" : "");
            EXPECT_EQ(workerInfo.fileServerUser, c.credentialsKept ? "bob" : "");
        }
        r = h.Cancel("g-9");
        EXPECT_EQ(r.body.status(), SBUNDLE_NO_REQUEST);
        EXPECT_EQ(r.body.message(), "Invalid generate id");
        EXPECT_EQ(h.State(), c.after);
    }
}

TEST(SbundleClient, UnparsableRequestsAreAnswered20AndLeaveTheRecord) {
    SbundleHarness h;
    test_support::SyslogCapture syslog;
    h.Generate(Request("g-1"));
    const std::string garbage("\xff\xff\xff", 3);
    const std::vector<std::pair<const char*, const char*>> cases = {
        {kBundleGenerationRequestType, "Failed to parse BundleGenerationRequestMsg"},
        {kBundleStatusRequestType, "Failed to parse BundleStatusRequestMsg"},
        {kBundleCancelRequestType, "Failed to parse BundleGenerationCancellationRequestMsg"},
    };
    for (const auto& [type, text] : cases) {
        SentReply r = h.Deliver(type, garbage);
        EXPECT_EQ(r.body.generate_id(), "UNKNOWN");
        EXPECT_EQ(r.body.status(), SBUNDLE_PARSE_FAILED);
        EXPECT_EQ(r.body.message(), text);
    }
    EXPECT_EQ(syslog.MessagesContaining("Error parsing protobuf message").size(), 3u);
    LockWorkerInfo lock;
    EXPECT_EQ(workerInfo.generateId, "g-1");
    EXPECT_EQ(workerInfo.state, SBUNDLE_ACCEPTED);
}

TEST(SbundleClient, MessageTypesAndHeaders) {
    SbundleHarness h;
    test_support::SyslogCapture syslog;
    Logger::logLevel = LOG_LEVEL_DEBUG;
    const std::string status = [] {
        sb::BundleStatusRequestMsg m;
        m.set_generate_id("x");
        return m.SerializeAsString();
    }();
    for (int32_t type : {3, 8, 9, 11, 13}) {
        SCOPED_TRACE(type);
        EXPECT_EQ(h.Deliver(kBundleStatusRequestType, status, type).body.generate_id(), "x");
    }
    const size_t replies = h.Replies().size();
    for (int32_t type : {1, 2, 4, 5, 6, 7, 10, 12}) {
        InboundPmqMessage inbound;
        InboundPmqMessage::Fields f;
        f.typeName = kBundleStatusRequestType;
        f.messageType = type;
        f.payload = status;
        ASSERT_TRUE(inbound.Build(f));
        h.Client().OnMessage(&inbound.message());
        EXPECT_EQ(
            syslog.MessagesContaining("Unrecognized messageType [" + std::to_string(type) + "] from VEK.")
                .size(),
            1u);
    }
    // A known type with a type name of another feature: dropped without a reply.
    InboundPmqMessage other;
    InboundPmqMessage::Fields f;
    f.typeName = "com.tarvex.zem.support_bundle.Other";
    f.messageType = 8;
    ASSERT_TRUE(other.Build(f));
    h.Client().OnMessage(&other.message());
    EXPECT_EQ(h.Replies().size(), replies);

    // Without correlation id and reply-to: still answered, with an empty id and routing key.
    SentReply r = h.Deliver(kBundleStatusRequestType, status, 8, /*withIds=*/false);
    EXPECT_TRUE(r.hasCorrelationId);
    EXPECT_EQ(r.correlationId, "");
    EXPECT_EQ(r.routingKey, "");
    // Without any header the type name is unknown: nothing is answered.
    pmqClientMessage bare{};
    bare.messageType = 8;
    h.Client().OnMessage(&bare);
    EXPECT_EQ(h.Replies().size(), replies + 1);
    // Header elements of other types are read past.
    bsonlegacy::bson header{};
    bsonlegacy::bson_init(&header);
    bsonlegacy::bson_append_long(&header, "count", 5);
    bsonlegacy::bson_append_string(&header, kPmqHeaderTypeId, kBundleStatusRequestType);
    bsonlegacy::bson_finish(&header);
    pmqClientMessage withLong{};
    withLong.messageType = 8;
    withLong.amqpHeader = const_cast<char*>(bsonlegacy::bson_data(&header));
    withLong.amqpPayload = const_cast<char*>(status.data());
    withLong.amqpPayloadLen = status.size();
    h.Client().OnMessage(&withLong);
    bsonlegacy::bson_destroy(&header);
    EXPECT_EQ(h.Replies().size(), replies + 2);
    EXPECT_FALSE(syslog.MessagesContaining("Key count Value 5").empty());
}

TEST(SbundleClient, FailedSendIsLoggedAndTheRequestStands) {
    SbundleHarness h;
    test_support::SyslogCapture syslog;
    SupportBundleOptions options;
    options.paths = h.paths;
    options.clock = h.clock;
    options.send = [](pmqClientMessage*) { return -1; };
    SupportBundleClient client(h.provider, h.page, options);
    sb::BundleGenerationRequestMsg request = Request("g-5");
    InboundPmqMessage inbound;
    InboundPmqMessage::Fields f;
    f.typeName = kBundleGenerationRequestType;
    f.messageType = 8;
    f.payload = request.SerializeAsString();
    ASSERT_TRUE(inbound.Build(f));
    client.OnMessage(&inbound.message());
    EXPECT_EQ(
        syslog
            .MessagesContaining("failed to send message (type:com.tarvex.zem.support_bundle.SupportBundle."
                                "BundleStatusResponseMsg) to vek")
            .size(),
        1u);
    EXPECT_EQ(h.State(), SBUNDLE_ACCEPTED);
}

}  // namespace
}  // namespace zem::Korvel::testing
