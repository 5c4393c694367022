/*
 * Sends protobuf messages to Kafka topics through a librdkafka producer and follows each record to
 * its end. Configure builds the producer and its topics, the send methods queue a serialized
 * record together with a heap copy of its tally, and the delivery callback settles that tally, the
 * process-wide counters and the client's alarm. A poller thread serves the callbacks until the
 * destructor stops it, flushes what is left and tears the producer down. Because that flush can be
 * slow, Release moves it to a detached thread, and EndReleases waits for such threads, cutting
 * their flushes short when the time runs out.
 */
#include "app/ctxteng/ids/kafka_client.h"

#include <librdkafka/rdkafka.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include <boost/asio/ip/address.hpp>

#include "app/ctxteng/ids/ids_stats.h"
#include "framework/logger.h"
#include "framework/util/safe_file.h"
#include "framework/util/take_down_deadline.h"

namespace Ctxt::KiralClient {

namespace {

constexpr const char* kComp = "ctxteng";

// The delivery counters are the last two IDS counters ("pcap-sent-kafka-succeed" and
// "pcap-sent-kafka-failed"), so the IDS statistics show them and their clear zeroes them.
using IdsEvtEng::IdsCounter;
using IdsEvtEng::IdsStats;

// Read and replaced only under AlarmMutex, and empty until SetAlarmFunction is called.
KafkaClient::AlarmFunction& Alarm() {
    static KafkaClient::AlarmFunction fn;
    return fn;
}

// A record's end: its tally's counters of that outcome, then its owner's hook.
void Settle(const DeliveryTally& tally, bool delivered) {
    // Runs on whichever thread ends the record: the sender for a refusal, or the thread that is
    // polling for a delivery report. A report hook must therefore be fit to run on either.
    for (const auto& [counter, n] : delivered ? tally.sent : tally.failed) IdsStats::Add(counter, n);
    if (tally.report) tally.report(delivered);
}

// The clients handed to Release whose flush has not ended. Never destroyed: a releasing thread
// may still signal while the process exits (its last step, after which it touches nothing but its
// own stack).
std::mutex& ReleaseMutex() {
    static std::mutex* m = new std::mutex;
    return *m;
}
std::condition_variable& ReleaseDone() {
    static std::condition_variable* cv = new std::condition_variable;
    return *cv;
}
// Guarded by ReleaseMutex, like the cut flags. WaitReleased waits for it to reach 0, so each
// increment in Release needs exactly one decrement, whether the thread ran or could not be
// started.
size_t& Releasing() {
    static size_t n = 0;
    return n;
}
// The cut flags of the clients whose release thread has not ended (under ReleaseMutex).
std::vector<std::shared_ptr<std::atomic<bool>>>& ReleaseCuts() {
    static auto* cuts = new std::vector<std::shared_ptr<std::atomic<bool>>>;
    return *cuts;
}
// Set once an end of the releases gave up on one still running: later ends cut at once and do not
// wait again for what was given up.
std::atomic<bool>& ReleasesGivenUp() {
    // Atomic because EndReleases reads and sets it without ReleaseMutex. It is never set back to
    // false.
    static std::atomic<bool> givenUp{false};
    return givenUp;
}
// The least an end of the releases waits after its cut, however little the take-down leaves.
constexpr std::chrono::milliseconds kCutWaitFloor{100};
// The least the exit waits for releases still running.
constexpr std::chrono::milliseconds kExitWaitFloor{200};
// The caller holds ReleaseMutex. The match is by pointer, not by the flag's value, as several
// flags may be true at once.
void ForgetCut(const std::shared_ptr<std::atomic<bool>>& cut) {
    auto& cuts = ReleaseCuts();
    for (auto it = cuts.begin(); it != cuts.end(); ++it) {
        if (*it == cut) {
            cuts.erase(it);
            return;
        }
    }
}

// At the process's exit, after a stop's end of the releases left one running: every release
// still running is cut short and waited for, up to kExitWait, so that no release thread touches
// the objects static destruction takes down (the logger, the alarm hook and what it calls,
// librdkafka's TLS library). Registered then, after all of those were made, so it runs before
// any of them goes. A release that is still running after kExitWait ends the process at once
// with the exit's own status, without the static destruction: the exit is never held without
// bound.
void EndReleasesAtExit(int status, void*) {
    // Flags set here are seen by a running flush between two of its slices, so the wait below is
    // mostly for the purge and the producer's teardown.
    const size_t running = KafkaClient::CutReleases();
    if (running == 0) return;
    ZEM_LOG(zem::LOG_LEVEL_WARNING, kComp)
        .put("Quelt: waiting at exit for %zu kafka producer(s) still closing", running);
    const std::chrono::milliseconds wait =
        Util::TakeDownDeadline::Process().Remaining(kExitWaitFloor, KafkaClient::kExitWait);
    if (KafkaClient::WaitReleased(wait)) return;
    ZEM_LOG(zem::LOG_LEVEL_WARNING, kComp)
        .put(
            "Quelt: kafka producer(s) still closing after %lld ms at exit, ending the process without "
            "its static destruction",
            static_cast<long long>(wait.count()));
    // _Exit runs neither further exit handlers nor static destructors, so a release thread still
    // at work does not lose the objects it uses.
    std::_Exit(status);
}

// The slice of a final flush between two looks at its cut flag.
constexpr int kFlushSliceMs = 100;

// The text goes in as an argument of "%s", not as the format, so a percent sign in a path or a
// librdkafka error is printed as it is.
void LogTagged(int level, const char* code, const std::string& text) {
    ZEM_LOG(level, kComp).tag(zem::Logger::ErrorCodeTag(code).c_str()).put("%s", text.c_str());
}

// One setting; false with its message logged (tag `code`) when librdkafka refuses it. An
// `optional` setting that this librdkafka does not know (older releases have no
// "retry.backoff.max.ms") is logged as a warning and skipped.
bool Set(rd_kafka_conf_t* conf, const char* key, const std::string& value, const char* code,
         const char* message, bool optional = false) {
    char error[512];
    rd_kafka_conf_res_t res = rd_kafka_conf_set(conf, key, value.c_str(), error, sizeof(error));
    if (res == RD_KAFKA_CONF_OK) return true;
    // Only an unknown name is skipped; an optional setting whose value is refused still fails, and
    // the caller then gives the configuration up.
    const bool skip = optional && res == RD_KAFKA_CONF_UNKNOWN;
    LogTagged(skip ? zem::LOG_LEVEL_WARNING : zem::LOG_LEVEL_ERROR, code, std::string(message) + error);
    return skip;
}

// The producer's "message.max.bytes" less a record's framing; 0 when it cannot be read.
size_t ReadRecordLimit(rd_kafka_t* producer) {
    char value[32];
    // In and out: librdkafka reads the buffer's size from it and writes back the length of the
    // value.
    size_t size = sizeof(value);
    unsigned long long limit = 0;
    // The value is read back from the running producer, since Configure does not set it. The
    // comparison with kRecordFraming comes before the subtraction below, which on an unsigned type
    // would otherwise wrap round to a huge limit.
    if (rd_kafka_conf_get(rd_kafka_conf(producer), "message.max.bytes", value, &size) != RD_KAFKA_CONF_OK ||
        std::sscanf(value, "%llu", &limit) != 1 || limit <= KafkaClient::kRecordFraming) {
        ZEM_LOG(zem::LOG_LEVEL_WARNING, kComp)
            .put("Quelt: Failed to read the kafka message size limit, batches are sent whole");
        return 0;
    }
    return static_cast<size_t>(limit) - KafkaClient::kRecordFraming;
}

}  // namespace

// Summed over all clients of the process, not for this one, as the counters are static.
uint64_t KafkaClient::DeliveredCount() {
    return IdsStats::Get(IdsCounter::PcapSentKafkaSucceed);
}
uint64_t KafkaClient::FailedCount() {
    return IdsStats::Get(IdsCounter::PcapSentKafkaFailed);
}
void KafkaClient::ClearCounters() {
    IdsStats::Reset(IdsCounter::PcapSentKafkaSucceed);
    IdsStats::Reset(IdsCounter::PcapSentKafkaFailed);
}

// Takes over the caller's reference and returns without waiting for the flush. If other references
// remain, the client lives on and the release ends without a flush; otherwise the destructor runs
// on the new thread.
void KafkaClient::Release(std::shared_ptr<KafkaClient> client) {
    if (!client) return;
    // The flag needs an owner of its own: the client is moved away below and may be gone by the
    // time ForgetCut looks for the flag.
    std::shared_ptr<std::atomic<bool>> cut = client->cut_;
    {
        // Counted before the thread exists, so that a WaitReleased running in between cannot see 0
        // and report that everything has ended.
        std::lock_guard<std::mutex> guard(ReleaseMutex());
        ++Releasing();
        ReleaseCuts().push_back(cut);
    }
    try {
        std::thread([client = std::move(client), cut]() mutable {
            // Done before the mutex is taken: the destructor may flush for seconds, and
            // CutReleases needs that mutex to be able to shorten it.
            client.reset();
            std::lock_guard<std::mutex> guard(ReleaseMutex());
            ForgetCut(cut);
            --Releasing();
            // Signalled with the mutex still held, so a waiter cannot return, and the process go
            // on to exit, before the notification is finished.
            ReleaseDone().notify_all();
        }).detach();
    } catch (const std::system_error& e) {
        // No thread: the caller lets it go itself.
        ZEM_LOG(zem::LOG_LEVEL_WARNING, kComp).put("Quelt: releasing a kafka client in place: %s", e.what());
        {
            // The failed thread start has already destroyed the lambda and its reference to the
            // client, so any flush has run on the caller's thread by now. Only the bookkeeping is
            // left to undo.
            std::lock_guard<std::mutex> guard(ReleaseMutex());
            ForgetCut(cut);
            --Releasing();
        }
        ReleaseDone().notify_all();
    }
}

// Does not wait. The result is the number of releases still registered, including those cut by an
// earlier call.
size_t KafkaClient::CutReleases() {
    std::lock_guard<std::mutex> guard(ReleaseMutex());
    for (const auto& cut : ReleaseCuts()) cut->store(true);
    return ReleaseCuts().size();
}

bool KafkaClient::WaitReleased(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(ReleaseMutex());
    // The predicate is tested before any waiting, so a limit of 0 is a plain check, and a wake-up
    // for one release of several goes back to waiting.
    return ReleaseDone().wait_for(lock, limit, [] { return Releasing() == 0; });
}

// Waits in two steps: first up to `grace` for the flushes to end by themselves, then, after the
// cut, up to `cutWait`. True means that no release is running; false means that one was given up
// and the exit handler will deal with it. Both waits are also bounded by the process's take-down
// deadline.
bool KafkaClient::EndReleases(std::chrono::milliseconds grace, std::chrono::milliseconds cutWait,
                              const std::function<void(size_t)>& onCut) {
    const Util::TakeDownDeadline& deadline = Util::TakeDownDeadline::Process();
    const bool again = ReleasesGivenUp().load();
    const std::chrono::milliseconds none{0};
    if (WaitReleased(again ? none : deadline.Remaining(none, grace))) return true;
    const size_t cut = CutReleases();
    // Called with ReleaseMutex free again, so the hook may itself use the release functions.
    if (onCut) onCut(cut);
    if (WaitReleased(again ? none : deadline.Remaining(kCutWaitFloor, cutWait))) return true;
    ReleasesGivenUp() = true;
    static std::once_flag registered;
    // on_exit rather than atexit, because its handler receives the exit status that
    // EndReleasesAtExit passes on to _Exit. Once is enough, as the handler looks at all releases
    // still running when it is called.
    std::call_once(registered, [] { on_exit(&EndReleasesAtExit, nullptr); });
    return false;
}

// One mutex for all clients, held while the alarm hook runs. The hook must not call
// SetAlarmFunction or do anything that switches an alarm on the same thread, as the mutex is not
// recursive.
std::mutex& KafkaClient::AlarmMutex() {
    static std::mutex m;
    return m;
}

void KafkaClient::SetAlarmFunction(AlarmFunction fn) {
    std::lock_guard<std::mutex> guard(AlarmMutex());
    Alarm() = std::move(fn);
}

void KafkaClient::SetBrokerConfig(KafkaConfig* config, const std::vector<std::string>& endPoints,
                                  const std::string& certificate, const std::string& trustStore) {
    config->brokerList.clear();
    // Leaves a trailing comma: "a:9093" and "b:9093" become "a:9093,b:9093,". AllLoopback skips
    // the empty entry; with no end points the list stays empty, which Configure refuses.
    for (const std::string& e : endPoints) config->brokerList += e + ",";
    config->brokerCert = certificate;
    // Set before the checks, so every early return below leaves the default directory in force.
    config->certDir = kDefaultCertDir;
    if (trustStore.empty()) return;
    // Only an absolute path without ".." whose file would land in an existing directory is
    // taken. Whether its levels may be trusted is the write's and the removal's to check
    // (Util::WriteFileWhole, Util::RemoveWrittenFile), each on the descriptors it works through.
    const std::filesystem::path file(trustStore + config->brokerCertFile);
    bool dotDot = false;
    // Compares whole path components: "/a/../b" is refused, while a directory named "a..b" passes.
    for (const auto& part : file) dotDot = dotDot || part == "..";
    std::error_code ec;
    // The index is valid because an empty trust store has returned above. With `ec` given, a path
    // that cannot be examined counts as no directory instead of throwing.
    if (trustStore[0] != '/' || dotDot || !std::filesystem::is_directory(file.parent_path(), ec)) {
        LogTagged(zem::LOG_LEVEL_WARNING, "CTX654",
                  "Quelt: Ignoring trust store " + trustStore + ", using " + kDefaultCertDir);
        return;
    }
    config->certDir = trustStore;
}

// Kinds other than these two are ignored, a topic that is not listed keeps its former name, and of
// two entries of one kind the last wins.
void KafkaClient::SetTopics(KafkaConfig* config, const std::vector<std::pair<int, std::string>>& topics) {
    for (const auto& [kind, name] : topics) {
        if (kind == kTopicGuest) config->contextTopic = name;
        if (kind == kTopicGuestMetrics) config->metricsTopic = name;
    }
}

void KafkaClient::SaveBrokerCertFile(KafkaConfig& config) {
    const std::string path = BrokerCertPath(config);
    // The directory comes from the management plane's profile: every level is checked and the
    // file replaced whole, owner-only, so that another user's link there is never written through.
    std::string error;
    // Emptied first, so that a failed write does not leave the record of an earlier file, which
    // DeleteBrokerCertFile would then act on.
    config.brokerCertWritten = Util::WrittenFile{};
    const Util::FileWrite written =
        Util::WriteFileWhole(path, config.brokerCert, 0600, error, &config.brokerCertWritten);
    if (written == Util::FileWrite::kNotOpened) {
        LogTagged(zem::LOG_LEVEL_ERROR, "CTX652",
                  "Quelt: SaveBrokerCertFile Failed to open kafka broker cert file " + path + ": " + error);
        return;
    }
    if (written == Util::FileWrite::kNotWritten) {
        LogTagged(
            zem::LOG_LEVEL_ERROR, "CTX651",
            "Quelt: SaveBrokerCertFile Failed to write to kafka broker cert file " + path + ": " + error);
        return;
    }
    ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp)
        .put("Quelt: Successfully saved kafka broker cert file %s", path.c_str());
}

// The path is worked out again from the config, so its directory and file name must still be those
// of the save. What was recorded at the save goes along, so that the removal can tell the agent's
// own file from another one at that path.
void KafkaClient::DeleteBrokerCertFile(const KafkaConfig& config) {
    const std::string path = BrokerCertPath(config);
    std::string error;
    switch (Util::RemoveWrittenFile(path, config.brokerCertWritten, error)) {
        case Util::FileRemoval::kRemoved:
            ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp)
                .put("Quelt: Successfully deleted kafka broker cert file %s", path.c_str());
            break;
        case Util::FileRemoval::kNotFound:
            // Tells two cases of "not found" apart: an empty record means that no save succeeded
            // for this config, otherwise the written file has since gone.
            if (config.brokerCertWritten.empty()) {
                ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp)
                    .put("Quelt: kafka broker cert file %s was not written by the agent, left", path.c_str());
                break;
            }
            ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp)
                .put("Quelt: kafka broker cert file %s not found for deleting", path.c_str());
            break;
        case Util::FileRemoval::kRefused:
            LogTagged(zem::LOG_LEVEL_WARNING, "CTX653",
                      "Quelt: Not removing kafka broker cert file " + path + ": " + error);
            break;
        case Util::FileRemoval::kNotRemoved:
            LogTagged(zem::LOG_LEVEL_ERROR, "CTX653",
                      "Quelt: Failed to remove kafka broker cert file " + path + ", error " + error);
            break;
    }
}

// Decides from the text alone, without a name lookup: each entry must be "localhost" or a literal
// loopback address. One other host makes the whole list fail, and a list with no entries, such as
// "" or ",", is false too.
bool KafkaClient::AllLoopback(const std::string& brokerList) {
    std::stringstream in(brokerList);
    bool any = false;
    for (std::string entry; std::getline(in, entry, ',');) {
        if (entry.empty()) continue;
        std::string host = entry;
        if (!host.empty() && host[0] == '[') {
            // "[::1]:9092" gives end = 4 and so the three characters "::1". A bracket that is
            // never closed refuses the list.
            size_t end = host.find(']');
            if (end == std::string::npos) return false;
            host = host.substr(1, end - 1);
        } else if (size_t colon = host.rfind(':'); colon != std::string::npos && host.find(':') == colon) {
            host = host.substr(0, colon);
        }
        if (host != "localhost") {
            boost::system::error_code ec;
            // Any other host name fails to parse as an address and so counts as not loopback, even
            // if it would resolve to one.
            auto address = boost::asio::ip::make_address(host, ec);
            if (ec || !address.is_loopback()) return false;
        }
        any = true;
    }
    return any;
}

KafkaClient::KafkaClient(const KafkaConfig& config) {
    // Stored before the poller starts: SwitchAlarm refuses to raise while this is 0, and the
    // poller's callbacks may raise at once.
    configured_ = Configure(config) ? 1 : 0;
    if (producer_ != nullptr) {
        // The thread uses `this` and producer_ without a lock, which holds because the destructor
        // joins it before Flush destroys the producer. The 200 ms poll bounds how long an idle
        // poller takes to notice the stop.
        poller_ = std::thread([this] {
            while (!stopPoll_.load()) rd_kafka_poll(producer_, 200);
        });
    }
}

// The order matters: the poller must have ended before Flush frees the producer it polls. From
// then on Flush serves the remaining callbacks on this thread, while the members they use still
// exist.
KafkaClient::~KafkaClient() {
    stopPoll_ = true;
    if (poller_.joinable()) poller_.join();
    Flush();
}

// Until rd_kafka_new succeeds the conf object is owned here, so each failure before that destroys
// it. A false result leaves producer_ and the topic handles null, which makes the send methods
// refuse and the constructor start no poller.
bool KafkaClient::Configure(const KafkaConfig& config) {
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    size_t count = 0;
    const char** dump = rd_kafka_conf_dump(conf, &count);
    rd_kafka_conf_dump_free(dump, count);
    ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp).put("Quelt: Number of kafka config entries %zu", count);
    char error[512];
    // The result is not looked at: without this setting there is merely less to log, and Set has
    // logged the refusal.
    Set(conf, "debug", "broker", "CTX654", "Quelt: Failed to set kafka config debug, error: ");
    rd_kafka_conf_set_log_cb(conf, &KafkaClient::OnLog);

    // Asking for plaintext is not enough: with one broker outside loopback the client takes the
    // TLS branch and needs a certificate.
    const bool plaintext = config.plaintextLoopback && AllLoopback(config.brokerList);
    // The pcap topic is not among these, so a config that names only that one is refused.
    const bool anyTopic =
        !config.contextTopic.empty() || !config.metricsTopic.empty() || !config.idsEventTopic.empty();
    if (config.brokerList.empty() || (config.brokerCert.empty() && !plaintext) || !anyTopic) {
        ZEM_LOG(zem::LOG_LEVEL_WARNING, kComp).put("Quelt: kafka broker or certificate or topic empty");
        rd_kafka_conf_destroy(conf);
        return false;
    }
    struct Setting {
        const char* key;
        std::string value;
        const char* code;
        const char* message;
        bool optional = false;
    };
    // Applied in order, ending at the first refusal. The retry delay grows from 2 s up to 10 s,
    // for at most 5 retries; with idempotence off, a retried record can arrive twice or after a
    // later one. The queue bound is given to librdkafka in KiB, hence the division by 1024, and
    // whichever of the two queue bounds is reached first makes Produce fail with a full queue.
    std::vector<Setting> settings = {
        {"bootstrap.servers", config.brokerList, "CTX655",
         "Quelt: Failed to set kafka config brokers, error: "},
        {"broker.address.family", "v4", "CTX656",
         "Quelt: Failed to set kafka config broker address family, error: "},
        {"reconnect.backoff.ms", "5000", "CTX664", "Quelt: Failed to set reconnect backoff timer, error: "},
        {"retry.backoff.ms", "2000", "CTX665", "Quelt: Failed to set retry backoff timer, error: "},
        {"retry.backoff.max.ms", "10000", "CTX669",
         "Quelt: Failed to set retry backoff max timer, error: ", true},
        {"message.send.max.retries", "5", "CTX670", "Quelt: Failed to set max message retries, error: "},
        {"enable.idempotence", "false", "CTX671",
         "Quelt: Failed to set enable.idempotence to false, error: "},
        {"queue.buffering.max.kbytes", std::to_string(kQueueMaxBytes / 1024), "CTX672",
         "Quelt: Failed to set the kafka queue bound, error: "},
        {"queue.buffering.max.messages", std::to_string(kQueueMaxRecords), "CTX672",
         "Quelt: Failed to set the kafka queue bound, error: "},
    };
    for (const Setting& s : settings) {
        if (!Set(conf, s.key, s.value, s.code, s.message, s.optional)) {
            rd_kafka_conf_destroy(conf);
            return false;
        }
    }
    if (plaintext) {
        ZEM_LOG(zem::LOG_LEVEL_WARNING, kComp)
            .put("Quelt: Plaintext kafka client to loopback brokers %s, TLS is off",
                 config.brokerList.c_str());
        if (!Set(conf, "security.protocol", "plaintext", "ERR_CTXT_SET_KAFKA_CONFIG_SEC_PROTOCOL",
                 "QUelt: Failed to set kafka config security protocol, error: ")) {
            rd_kafka_conf_destroy(conf);
            return false;
        }
    } else {
        ZEM_LOG(zem::LOG_LEVEL_INFO, kComp)
            .put("Quelt: Broker certificate provided, enabling SSL kafka client");
        // The host's key and certificate come from certDir, while the broker certificate serves as
        // the CA file. librdkafka loads these files when the producer is created, so
        // SaveBrokerCertFile has to run before the client is constructed.
        const std::vector<Setting> tls = {
            {"security.protocol", "ssl", "ERR_CTXT_SET_KAFKA_CONFIG_SEC_PROTOCOL",
             "QUelt: Failed to set kafka config security protocol, error: "},
            {"ssl.key.location", config.certDir + kHostKeyFile,
             "ERR_CTXT_SET_KAFKA_CONFIG_CLIENT_PRIV_KEY_LOC",
             "Quelt: Failed to set kafka client priv key location, error: "},
            {"ssl.certificate.location", config.certDir + kHostCertFile,
             "ERR_CTXT_SET_KAFKA_CONFIG_CLIENT_PUB_KEY_LOC",
             "Quelt: Failed to set kafka client public key location, error: "},
            {"ssl.ca.location", BrokerCertPath(config), "CTX660",
             "Quelt: Failed to set kafka broker certificate path, error: "},
        };
        for (const Setting& s : tls) {
            if (!Set(conf, s.key, s.value, s.code, s.message)) {
                rd_kafka_conf_destroy(conf);
                return false;
            }
        }
        if (rd_kafka_conf_set(conf, "enable.ssl.certificate.verification", "true", error, sizeof(error)) !=
            RD_KAFKA_CONF_OK) {
            LogTagged(zem::LOG_LEVEL_ERROR, "CTX668", error);
        }
    }
    // The callbacks get this pointer back as `opaque`, so the client must stay at its address
    // until the producer is destroyed. It has to be set before rd_kafka_new, which takes the conf
    // over, as do the callbacks below.
    rd_kafka_conf_set_opaque(conf, this);
    brokerList_ = config.brokerList;
    ZEM_LOG(zem::LOG_LEVEL_INFO, kComp).put("Quelt: Successfully set kafka config");
    rd_kafka_conf_set_dr_msg_cb(conf, &KafkaClient::OnDelivery);
    rd_kafka_conf_set_error_cb(conf, &KafkaClient::OnError);

    producer_ = rd_kafka_new(RD_KAFKA_PRODUCER, conf, error, sizeof(error));
    // On failure librdkafka leaves the conf with the caller, so it is destroyed here; after a
    // success it belongs to the producer and must not be touched.
    if (producer_ == nullptr) {
        LogTagged(zem::LOG_LEVEL_ERROR, "CTX661",
                  std::string("Failed to create kafka producer, error: ") + error);
        rd_kafka_conf_destroy(conf);
        return false;
    }
    ZEM_LOG(zem::LOG_LEVEL_INFO, kComp).put("Quelt: Successfully created kafka producer");
    recordLimit_ = ReadRecordLimit(producer_);

    // Holds a reference into `config` and a pointer to the member to fill, so the table is only
    // good during this call.
    struct TopicSpec {
        const std::string& name;
        rd_kafka_topic_t** handle;
        const char* empty;
        const char* failed;
    };
    const TopicSpec topics[] = {
        {config.contextTopic, &contextTopic_, "Quelt: Empty Context topic, not creating topic object",
         "Quelt: Failed to create kafka context topic object, error: "},
        {config.metricsTopic, &metricsTopic_, "Quelt: Empty Context Metrics topic, not creating topic object",
         "Failed to create kafka metrics topic object, error: "},
        {config.idsEventTopic, &eventTopic_, "Quelt: Empty Ids event topic, not creating topic object",
         "Failed to create kafka event topic object, error: "},
        {config.idsPcapTopic, &pcapTopic_, "Quelt: Empty Ids pcap topic, not creating topic object",
         "Failed to create kafka pcap topic object, error: "},
    };
    for (const TopicSpec& t : topics) {
        // An empty name is no error: the handle stays null and the matching send method turns its
        // messages away.
        if (t.name.empty()) {
            ZEM_LOG(zem::LOG_LEVEL_WARNING, kComp).put("%s", t.empty);
            continue;
        }
        *t.handle = rd_kafka_topic_new(producer_, t.name.c_str(), nullptr);
        if (*t.handle == nullptr) {
            LogTagged(zem::LOG_LEVEL_ERROR, "CTX662",
                      std::string(t.failed) + rd_kafka_err2str(rd_kafka_last_error()));
            // All or nothing: one failed topic undoes the others. Handles not reached yet are
            // still null and are skipped, and topics go before the producer they belong to.
            // Clearing producer_ then keeps Flush from destroying it again.
            for (const TopicSpec& u : topics) {
                if (*u.handle) rd_kafka_topic_destroy(*u.handle);
                *u.handle = nullptr;
            }
            rd_kafka_destroy(producer_);
            producer_ = nullptr;
            return false;
        }
        ZEM_LOG(zem::LOG_LEVEL_INFO, kComp)
            .put("Quelt: Successfully created kafka topic: %s", t.name.c_str());
    }
    return true;
}

// Settles the tally exactly once whatever happens: here when there is no topic, otherwise in
// Produce or in the delivery report. A caller must not count the failure again on a false result.
bool KafkaClient::SendContextMsg(const google::protobuf::MessageLite& msg, const DeliveryTally& tally) {
    if (contextTopic_ == nullptr) {
        ZEM_LOG(zem::LOG_LEVEL_WARNING, kComp)
            .put("Quelt: Empty Context kafka topic object, cannot send msg");
        Settle(tally, false);
        return false;
    }
    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp)
        .put("Quelt: Sending context msg over kafka channel %s", rd_kafka_topic_name(contextTopic_));
    return Produce(msg, contextTopic_, tally);
}

bool KafkaClient::SendEventMsg(const google::protobuf::MessageLite& msg, const DeliveryTally& tally) {
    // Null when the config named no event topic or when Configure failed; in the second case there
    // is no producer to hand the message to either.
    if (eventTopic_ == nullptr) {
        ZEM_LOG(zem::LOG_LEVEL_WARNING, kComp).put("Quelt: Empty event kafka topic object, cannot send msg");
        Settle(tally, false);
        return false;
    }
    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp)
        .put("Quelt: Sending event msg over kafka channel %s", rd_kafka_topic_name(eventTopic_));
    return Produce(msg, eventTopic_, tally);
}

bool KafkaClient::SendPcapMsg(const google::protobuf::MessageLite& msg, const DeliveryTally& tally) {
    if (pcapTopic_ == nullptr) {
        ZEM_LOG(zem::LOG_LEVEL_WARNING, kComp).put("Quelt: Empty pcap kafka topic object, cannot send msg");
        // A record turned away here reaches the tally's failed counters, but this class does not
        // add it to FailedCount, which grows with delivery reports.
        Settle(tally, false);
        return false;
    }
    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp)
        .put("Quelt: Sending pcap over kafka channel %s", rd_kafka_topic_name(pcapTopic_));
    return Produce(msg, pcapTopic_, tally);
}

// True means that the record was queued, not delivered; its outcome comes later through
// OnDelivery. On false the tally has already been settled as failed.
bool KafkaClient::Produce(const google::protobuf::MessageLite& msg, rd_kafka_topic_s* topic,
                          const DeliveryTally& tally) {
    std::string buffer;
    if (!msg.SerializeToString(&buffer)) {
        LogTagged(zem::LOG_LEVEL_ERROR, "CTX152", "Quelt: Failed to serialize msg");
        Settle(tally, false);
        return false;
    }
    // The delivery report takes the tally over.
    auto* pending = new DeliveryTally(tally);
    // F_COPY makes librdkafka copy the payload, as `buffer` ends with this call. `pending` comes
    // back as the message's _private, and once the record is taken it must not be touched here:
    // the poller may already have served the report and freed it.
    const bool taken = rd_kafka_produce(topic, RD_KAFKA_PARTITION_UA, RD_KAFKA_MSG_F_COPY, buffer.data(),
                                        buffer.size(), nullptr, 0, pending) != -1;
    if (!taken) {
        // Read before any other librdkafka call, which could overwrite the thread's last error.
        const rd_kafka_resp_err_t err = rd_kafka_last_error();
        if (err == RD_KAFKA_RESP_ERR__QUEUE_FULL) {
            QueueFull(rd_kafka_topic_name(topic));
        } else {
            LogTagged(zem::LOG_LEVEL_ERROR, "CTX663",
                      std::string("Quelt: Failed to send message to kafka topic ") +
                          rd_kafka_topic_name(topic) + ": error " + rd_kafka_err2str(err));
        }
        // Refused: no report will come; the record counts as dropped.
        Settle(*pending, false);
        // Only a refused record's tally is freed here; for a queued one OnDelivery does it.
        delete pending;
    } else {
        ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp)
            .put("Quelt: Successfully sent msg over kafka over topic: %s", rd_kafka_topic_name(topic));
    }
    // Serves reports that are already waiting, without blocking. Report hooks and the alarm hook
    // can therefore run on the sending thread, so a sender must not hold a lock that one of them
    // takes.
    rd_kafka_poll(producer_, 0);
    return taken;
}

// Counts every refusal but logs at most one line per kQueueFullLineGap. If the first refusal is
// logged and 40 more fall within the gap, the next refusal after it logs 41.
void KafkaClient::QueueFull(const char* topic) {
    ++queueFullDrops_;
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    int64_t last = queueFullLineMs_.load();
    // 0 stands for "no line yet", so the first refusal is logged at once.
    if (last != 0 && now - last < kQueueFullLineGap.count()) return;
    // Of several threads that get here together, one wins the exchange and logs; the drops of the
    // others stay counted for this line or the next. A clock reading of 0 is stored as 1, to keep
    // 0 free for "no line yet".
    if (!queueFullLineMs_.compare_exchange_strong(last, now == 0 ? 1 : now)) return;
    // Read and zeroed in one step, so a drop counted meanwhile by another thread goes into the
    // next line instead of being lost.
    const uint64_t dropped = queueFullDrops_.exchange(0);
    LogTagged(zem::LOG_LEVEL_WARNING, "CTX663",
              "Quelt: Kafka producer queue to " + brokerList_ + " is full (" +
                  std::to_string(kQueueMaxBytes >> 20) + " MiB or " + std::to_string(kQueueMaxRecords) +
                  " records undelivered), " + std::to_string(dropped) +
                  " record(s) dropped since the last such line, " + "the last to topic " + topic);
}

bool KafkaClient::SwitchAlarm(bool raise, const char* line) {
    // The flag changes and the hook is called under one mutex: a raise and a clear of this client
    // reach the alarm in the order of their flag changes, whichever threads report them.
    std::lock_guard<std::mutex> guard(AlarmMutex());
    // Applies to raises only: a client that was never configured cannot raise, but a clear is
    // still let through.
    if (raise && configured_.load() == 0) return false;
    uint8_t expected = raise ? 0 : 1;
    // Goes on only if the flag really changes: three failed deliveries and then a success call the
    // hook once to raise and once to clear. The return value tells whether this call made the
    // change.
    if (!alarmRaised_.compare_exchange_strong(expected, raise ? 1 : 0)) return false;
    if (line != nullptr) ZEM_LOG(zem::LOG_LEVEL_INFO, kComp).put("%s", line);
    if (Alarm()) Alarm()(brokerList_, raise);
    return true;
}

// Called once for each queued record, on the thread that polls or flushes: the poller, a sender
// inside Produce, or the one running Flush.
void KafkaClient::OnDelivery(rd_kafka_s*, const rd_kafka_message_s* msg, void* opaque) {
    auto* self = static_cast<KafkaClient*>(opaque);
    // Takes back the tally that Produce allocated, so it is freed on both ways out.
    std::unique_ptr<DeliveryTally> tally(static_cast<DeliveryTally*>(msg->_private));
    if (tally) Settle(*tally, msg->err == RD_KAFKA_RESP_ERR_NO_ERROR);
    if (msg->err == RD_KAFKA_RESP_ERR_NO_ERROR) {
        IdsStats::Add(IdsCounter::PcapSentKafkaSucceed);
        self->SwitchAlarm(false, "Quelt: Kafka transmission alarm cleared");
        ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp)
            .put("Quelt: Kafka message delivered (%zu bytes, partition %d), offset: %ld", msg->len,
                 static_cast<int>(msg->partition), static_cast<long>(msg->offset));
        return;
    }
    IdsStats::Add(IdsCounter::PcapSentKafkaFailed);
    // Every failed report asks for the alarm, but only the first since the last clear gets through
    // to the hook.
    self->SwitchAlarm(true, "Quelt: Kafka transmission alarm raised");
    LogTagged(zem::LOG_LEVEL_ERROR, "CTX663",
              std::string("Quelt: Kafka message delivery failed, error: ") + rd_kafka_err2str(msg->err) +
                  ", offset: " + std::to_string(static_cast<long>(msg->offset)));
}

// Served by polling, like the delivery reports. It explains the error in the log and raises the
// alarm in one case only; no record is settled here, since each still gets its own report.
void KafkaClient::OnError(rd_kafka_s* rk, int err, const char*, void* opaque) {
    if (rk == nullptr) {
        ZEM_LOG(zem::LOG_LEVEL_WARNING, kComp).put("Quelt: empty rk handle");
        return;
    }
    const char* line = nullptr;
    switch (err) {
        case RD_KAFKA_RESP_ERR__TRANSPORT:
            line = "Quelt: Kafka transport failure.";
            break;
        case RD_KAFKA_RESP_ERR__ALL_BROKERS_DOWN:
            line = "Quelt: Kafka broker(s) are down.";
            break;
        case RD_KAFKA_RESP_ERR__SSL:
            line = "Quelt: Kafka broker SSL failure.";
            break;
        case RD_KAFKA_RESP_ERR__AUTHENTICATION:
            line = "Quelt: Kafka Authentication failure.";
            break;
        case RD_KAFKA_RESP_ERR_BROKER_NOT_AVAILABLE:
            line = "Quelt: Kafka broker not available.";
            break;
        case RD_KAFKA_RESP_ERR_TOPIC_EXCEPTION:
        case RD_KAFKA_RESP_ERR_TOPIC_AUTHORIZATION_FAILED:
            line = "Quelt: Kafka topic error.";
            break;
        case RD_KAFKA_RESP_ERR_UNACCEPTABLE_CREDENTIAL:
            line = "Quelt: Kafka unacceptable credential.";
            break;
        default:
            ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp).put("Quelt: Kafka generic error with  error code %d.", err);
            // Leaves before the alarm check, so an error not listed above never raises it.
            return;
    }
    // The loss of the brokers is logged as the transmission alarm is; the rest stay debug.
    const bool lost = err == RD_KAFKA_RESP_ERR__TRANSPORT || err == RD_KAFKA_RESP_ERR__ALL_BROKERS_DOWN ||
                      err == RD_KAFKA_RESP_ERR_BROKER_NOT_AVAILABLE;
    ZEM_LOG(lost ? zem::LOG_LEVEL_INFO : zem::LOG_LEVEL_DEBUG, kComp).put("%s", line);
    // With no broker left nothing will be delivered: the transmission alarm goes up now, not
    // only when the first record times out; the next delivery clears it.
    if (err == RD_KAFKA_RESP_ERR__ALL_BROKERS_DOWN && opaque != nullptr) {
        // A later report of the same loss changes nothing, as SwitchAlarm ignores a raise while
        // the alarm is up.
        static_cast<KafkaClient*>(opaque)->SwitchAlarm(true, "Quelt: Kafka transmission alarm raised");
    }
}

// May be called on librdkafka's own threads, and already while the producer is being created, so
// it uses nothing of the client.
void KafkaClient::OnLog(const rd_kafka_s*, int, const char* fac, const char* buf) {
    ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp).put("rdkafka: %s: %s", fac, buf);
}

// Waits for queued records, fails what is left, then frees the topics and the producer. The poller
// must have been joined already. With no producer it only clears the alarm, so it can be called
// after a failed Configure.
void KafkaClient::Flush() {
    if (producer_ != nullptr) {
        ZEM_LOG(zem::LOG_LEVEL_INFO, kComp).put("Quelt: Flushing final messages over kafka");
        // In slices, so that a stop (the cut flag) ends the wait within one; one slice even then.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(flushTimeoutSecs_);
        do {
            // Also serves the delivery reports. It returns early once the queue is empty, so a
            // full slice is spent only while records are outstanding; a timeout of 3 s allows
            // about 30 such slices.
            rd_kafka_flush(producer_, kFlushSliceMs);
        } while (rd_kafka_outq_len(producer_) > 0 && !cut_->load() && std::chrono::steady_clock::now() < end);
        // What is still undelivered fails: purged, its reports served (and counted) here.
        if (const int left = rd_kafka_outq_len(producer_); left > 0) {
            if (cut_->load()) {
                ZEM_LOG(zem::LOG_LEVEL_WARNING, kComp)
                    .put("Quelt: Final kafka flush cut short by the stop, %d messages undelivered to %s",
                         left, brokerList_.c_str());
            }
            // Covers both records still queued and those sent but not acknowledged. Their reports
            // arrive with an error and go through OnDelivery, so each served one settles its tally
            // as failed. A record in flight may have reached the broker all the same.
            rd_kafka_purge(producer_, RD_KAFKA_PURGE_F_QUEUE | RD_KAFKA_PURGE_F_INFLIGHT);
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
            // Purging only makes the reports ready; they must be polled for here, as the poller
            // has ended. The one-second bound keeps the teardown from hanging on them.
            while (rd_kafka_outq_len(producer_) > 0 && std::chrono::steady_clock::now() < until) {
                rd_kafka_poll(producer_, 50);
            }
        }
        // Topic handles have to be given back before the producer is destroyed.
        for (rd_kafka_topic_t** t : {&contextTopic_, &metricsTopic_, &eventTopic_, &pcapTopic_}) {
            if (*t) rd_kafka_topic_destroy(*t);
            *t = nullptr;
        }
        rd_kafka_destroy(producer_);
        producer_ = nullptr;
    }
    // Comes last because the failed reports served above may have raised the alarm, and nobody
    // would clear it once the client is gone. The null line keeps this clear out of the log, but
    // the hook is still called if the alarm was up.
    SwitchAlarm(false, nullptr);
}

}  // namespace Ctxt::KiralClient
