/*
 * Runs a KafkaSim in the test process, and once as a program of its own, and checks with a
 * producer and a consumer that records pass through it and that the failures it is told to show
 * reach the client. A topic is made before records go to it, and clients find the sim by the
 * address from Bootstraps(). Commands are text lines given to Run, which answers "ok", a value or
 * a line that starts with "error: ". Each in-process test has its own sim, so a broker left down
 * or a failure left pending does not carry over to the next.
 */
#include "hostsim/kafka/kafka_sim.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "tests/fixtures/child_process.h"
#include "tests/fixtures/eventually.h"
#include "tests/fixtures/kafka_peer.h"
#include "tests/fixtures/temp_dir.h"

namespace zem::hostsim::kafka {
namespace {

using test_support::KafkaTestConsumer;
using test_support::KafkaTestProducer;

TEST(KafkaSimTest, RecordsProducedAreReadBack) {
    KafkaSim sim;
    ASSERT_TRUE(sim.CreateTopic("ids-data"));
    EXPECT_NE(sim.Bootstraps().find("127.0.0.1:"), std::string::npos) << sim.Bootstraps();
    KafkaTestProducer producer(sim.Bootstraps());
    ASSERT_EQ(producer.ProduceAndWait("ids-data", "first"), RD_KAFKA_RESP_ERR_NO_ERROR);
    ASSERT_EQ(producer.ProduceAndWait("ids-data", std::string(512, 'x')), RD_KAFKA_RESP_ERR_NO_ERROR);
    KafkaTestConsumer consumer(sim.Bootstraps(), "ids-data");
    auto got = consumer.Read(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], "first");
    EXPECT_EQ(got[1].size(), 512u);
}

TEST(KafkaSimTest, BrokerDownFailsDeliveriesUntilItIsBackUp) {
    KafkaSim sim;
    ASSERT_TRUE(sim.CreateTopic("ids-data"));
    KafkaTestProducer producer(sim.Bootstraps(), 1500);
    ASSERT_EQ(producer.ProduceAndWait("ids-data", "before"), RD_KAFKA_RESP_ERR_NO_ERROR);
    EXPECT_EQ(sim.Run("down 1"), "ok\n");
    // The delivery has to fail while the broker is down; the same producer then delivers again
    // after "up", with no new client made.
    EXPECT_NE(producer.ProduceAndWait("ids-data", "while down"), RD_KAFKA_RESP_ERR_NO_ERROR);
    EXPECT_EQ(sim.Run("up"), "ok\n");
    EXPECT_EQ(producer.ProduceAndWait("ids-data", "after"), RD_KAFKA_RESP_ERR_NO_ERROR);
    KafkaTestConsumer consumer(sim.Bootstraps(), "ids-data");
    auto got = consumer.Read(2);
    ASSERT_EQ(got.size(), 2u);
    // Reading two records and finding "before" and "after" side by side shows that the one refused
    // in between was not stored late.
    EXPECT_EQ(got[0], "before");
    EXPECT_EQ(got[1], "after");
}

// Failed produce requests reach the producer; a stalled cluster keeps the connection and
// answers late: no report within the stall.
TEST(KafkaSimTest, FailedAndStalledProduceRequestsReachTheProducer) {
    KafkaSim sim;
    ASSERT_TRUE(sim.CreateTopic("ids-data"));
    KafkaTestProducer producer(sim.Bootstraps());
    // Delivered before the failures are asked for, so the producer is connected and the two
    // failures below meet the two records that expect them.
    ASSERT_EQ(producer.ProduceAndWait("ids-data", "warm-up"), RD_KAFKA_RESP_ERR_NO_ERROR);
    EXPECT_EQ(sim.Run("fail-produce 2"), "ok\n");
    // librdkafka does not retry this error, so it reaches the producer as the record's result. A
    // retriable code could be hidden by a second, successful attempt. Two failures were ordered,
    // so the third record gets through.
    EXPECT_EQ(producer.ProduceAndWait("ids-data", "refused"), RD_KAFKA_RESP_ERR_MSG_SIZE_TOO_LARGE);
    EXPECT_EQ(producer.ProduceAndWait("ids-data", "refused again"), RD_KAFKA_RESP_ERR_MSG_SIZE_TOO_LARGE);
    EXPECT_EQ(producer.ProduceAndWait("ids-data", "accepted"), RD_KAFKA_RESP_ERR_NO_ERROR);
    EXPECT_EQ(sim.Run("stall 2000"), "ok\n");
    // The wait of 500 ms ends well inside the stall of 2000 ms. The double underscore marks an
    // error raised in the client, not an answer from the broker.
    EXPECT_EQ(producer.ProduceAndWait("ids-data", "late", std::chrono::milliseconds(500)),
              RD_KAFKA_RESP_ERR__TIMED_OUT);
    EXPECT_EQ(sim.Run("stall 0"), "ok\n");
}

TEST(KafkaSimTest, CommandErrors) {
    KafkaSim sim;
    // Missing arguments, extra or non-numeric ones, negative numbers and a number too big for 64
    // bits (about 10^20 against a maximum of about 1.8 * 10^19).
    const char* bad[] = {"nonsense", "topic",        "topic t x",       "down x",
                         "stall -5", "fail-produce", "fail-produce -1", "fail-produce 99999999999999999999"};
    for (const char* line : bad) EXPECT_EQ(sim.Run(line).rfind("error: ", 0), 0u) << line;
    EXPECT_EQ(sim.Run(""), "");
    EXPECT_EQ(sim.Run("bootstrap"), sim.Bootstraps() + "\n");
    EXPECT_NE(sim.Run("help").find("fail-produce"), std::string::npos);
    EXPECT_EQ(sim.Run("topic t 2"), "ok\n");
    // Empty items are dropped, both between two commas and after the last one.
    EXPECT_EQ(SplitList("a,,b,"), (std::vector<std::string>{"a", "b"}));
}

// The program writes its address once its topics exist; a record produced there is read back.
TEST(KafkaSimTest, ProgramWritesItsBootstrapAddress) {
    test_support::TempDir dir;
    const std::string file = dir.Path("bootstrap");
    test_support::ChildProcess child;
    ASSERT_TRUE(child.Start({std::string(ZEM_BINARY_DIR) + "/hostsim/kafka/zem-kafka-sim", "--bootstrap-file",
                             file, "--topics", "ids-data,ids-data-pcap"}));
    std::string address;
    // The file may not exist yet, so each try opens it afresh, and an empty first line counts as
    // not written. As the topics exist before the address is written, the producer can start right
    // away.
    ASSERT_TRUE(test_support::Eventually([&] {
        std::ifstream in(file);
        return static_cast<bool>(std::getline(in, address)) && !address.empty();
    })) << "no bootstrap file";
    KafkaTestProducer producer(address);
    ASSERT_EQ(producer.ProduceAndWait("ids-data-pcap", "capture"), RD_KAFKA_RESP_ERR_NO_ERROR);
    KafkaTestConsumer consumer(address, "ids-data-pcap");
    auto got = consumer.Read(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], "capture");
}

}  // namespace
}  // namespace zem::hostsim::kafka
