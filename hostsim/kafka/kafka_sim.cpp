/*
 * Runs a mock Kafka cluster inside this process with librdkafka and lets text commands disturb it.
 * The constructor makes a producer handle and then the cluster that lives on it; clients reach the
 * brokers through the address Bootstraps returns. Run parses one command line and calls the
 * matching method, which changes topics, broker state, response delay or queued produce errors in
 * that cluster.
 */
#include "hostsim/kafka/kafka_sim.h"

#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>

#include <charconv>
#include <sstream>
#include <stdexcept>

namespace zem::hostsim::kafka {

namespace {

// Produce has key 0 in the Kafka protocol; queuing and clearing failures must name the same key.
constexpr int16_t kProduceApiKey = 0;

bool ToInt(const std::string& text, long long* out) {
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
    // The whole text must be a number, so "12x" fails, as does a value out of range. Negative
    // numbers pass, so callers check the range themselves.
    return ec == std::errc() && ptr == text.data() + text.size() && !text.empty();
}

}  // namespace

std::vector<std::string> SplitList(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream in(text);
    for (std::string item; std::getline(in, item, ',');) {
        // Empty items are dropped: "a,,b," gives a and b.
        if (!item.empty()) out.push_back(item);
    }
    return out;
}

KafkaSim::KafkaSim(int brokers) : brokers_(brokers < 1 ? 1 : brokers) {
    char error[512];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    // The handle only keeps the cluster's books; it must not look for a real cluster.
    rd_kafka_conf_set(conf, "bootstrap.servers", "", error, sizeof(error));
    rd_kafka_conf_set(conf, "log_level", "3", error, sizeof(error));
    handle_ = rd_kafka_new(RD_KAFKA_PRODUCER, conf, error, sizeof(error));
    // rd_kafka_new takes over conf only when it succeeds; after a failure it must still be freed
    // here.
    if (handle_ == nullptr) {
        rd_kafka_conf_destroy(conf);
        throw std::runtime_error(std::string("cannot make a librdkafka handle: ") + error);
    }
    cluster_ = rd_kafka_mock_cluster_new(handle_, brokers_);
    // The destructor does not run for a constructor that throws, so the handle is released by
    // hand.
    if (cluster_ == nullptr) {
        rd_kafka_destroy(handle_);
        throw std::runtime_error("cannot make the mock cluster");
    }
}

KafkaSim::~KafkaSim() {
    // The cluster was made on the handle, so it has to go first.
    rd_kafka_mock_cluster_destroy(cluster_);
    rd_kafka_destroy(handle_);
}

std::string KafkaSim::Bootstraps() const {
    return rd_kafka_mock_cluster_bootstraps(cluster_);
}

bool KafkaSim::CreateTopic(const std::string& name, int partitions, std::string* error) {
    // The last argument is the replication factor, so one broker is enough. A partition count
    // below 1 becomes 1.
    rd_kafka_resp_err_t err =
        rd_kafka_mock_topic_create(cluster_, name.c_str(), partitions < 1 ? 1 : partitions, 1);
    if (err != RD_KAFKA_RESP_ERR_NO_ERROR && error) *error = rd_kafka_err2str(err);
    return err == RD_KAFKA_RESP_ERR_NO_ERROR;
}

bool KafkaSim::BrokerDown(int32_t broker) {
    return rd_kafka_mock_broker_set_down(cluster_, broker) == RD_KAFKA_RESP_ERR_NO_ERROR;
}

bool KafkaSim::BrokerUp(int32_t broker) {
    return rd_kafka_mock_broker_set_up(cluster_, broker) == RD_KAFKA_RESP_ERR_NO_ERROR;
}

bool KafkaSim::Stall(int ms) {
    bool ok = true;
    for (int32_t b = 1; b <= brokers_; ++b) {
        // The call stands before "&& ok" so that it is made for each broker even after one has
        // failed; the result is true only if all succeeded.
        ok = rd_kafka_mock_broker_set_rtt(cluster_, b, ms < 0 ? 0 : ms) == RD_KAFKA_RESP_ERR_NO_ERROR && ok;
    }
    return ok;
}

void KafkaSim::FailProduce(size_t count, int error) {
    // One queued error answers one produce request: with a count of 3 the next three fail and the
    // fourth is handled normally. A further call adds to what is still queued.
    std::vector<rd_kafka_resp_err_t> errors(count, static_cast<rd_kafka_resp_err_t>(error));
    rd_kafka_mock_push_request_errors_array(cluster_, kProduceApiKey, errors.size(), errors.data());
}

void KafkaSim::ClearProduceFailures() {
    rd_kafka_mock_clear_request_errors(cluster_, kProduceApiKey);
}

std::string KafkaSim::Help() {
    return "commands:\n"
           "  bootstrap                      print the bootstrap address\n"
           "  topic NAME [PARTITIONS]        create a topic\n"
           "  down [BROKER]                  take a broker down (default: all)\n"
           "  up [BROKER]                    bring a broker back (default: all)\n"
           "  stall MS                       answer every request MS ms late (0: at once)\n"
           "  fail-produce COUNT [ERROR]     fail the next COUNT produce requests (default error 10)\n"
           "  clear-fail                     forget pending produce failures\n"
           "  help\n";
}

std::string KafkaSim::Run(const std::string& line) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    std::vector<std::string> args;
    for (std::string a; in >> a;) args.push_back(a);
    auto number = [&](size_t i, long long fallback, long long* out) {
        // A missing argument takes the fallback and counts as success; a malformed one returns
        // false, which fails the command's test and leads to the bad-command answer.
        if (args.size() <= i) {
            *out = fallback;
            return true;
        }
        return ToInt(args[i], out);
    };
    long long a = 0;
    long long b = 0;
    if (cmd.empty()) return "";
    if (cmd == "help") return Help();
    if (cmd == "bootstrap") return Bootstraps() + "\n";
    if (cmd == "topic" && !args.empty() && number(1, 1, &a)) {
        std::string error;
        return CreateTopic(args[0], static_cast<int>(a), &error) ? "ok\n" : "error: " + error + "\n";
    }
    // Without an argument the broker is -1, which librdkafka's mock cluster takes as all brokers.
    if ((cmd == "down" || cmd == "up") && number(0, -1, &a)) {
        bool ok = cmd == "down" ? BrokerDown(static_cast<int32_t>(a)) : BrokerUp(static_cast<int32_t>(a));
        return ok ? "ok\n" : "error: no such broker\n";
    }
    if (cmd == "stall" && number(0, 0, &a) && a >= 0 && a <= 3600 * 1000) {
        return Stall(static_cast<int>(a)) ? "ok\n" : "error: stall refused\n";
    }
    // The range is checked before the cast to size_t, where a negative count would turn huge; the
    // upper limit also bounds the array FailProduce allocates.
    if (cmd == "fail-produce" && !args.empty() && number(0, 0, &a) && a >= 0 && a <= 100000 &&
        number(1, RD_KAFKA_RESP_ERR_MSG_SIZE_TOO_LARGE, &b)) {
        FailProduce(static_cast<size_t>(a), static_cast<int>(b));
        return "ok\n";
    }
    if (cmd == "clear-fail") {
        ClearProduceFailures();
        return "ok\n";
    }
    return "error: bad command: " + line + "\n";
}

}  // namespace zem::hostsim::kafka
