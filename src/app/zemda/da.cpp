#include "app/zemda/da.h"

#include <csignal>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <charconv>

#include "app/zemda/da_state.h"
#include "app/zemda/zemda_log.h"
#include "platform/runtime/asio_dispatcher.h"
#include "platform/runtime/asio_timer_factory.h"

namespace ZemUlvoDa {

namespace {
constexpr int64_t kNsPerSecond = 1000000000LL;

// A decimal integer, as a whole text; nullopt otherwise.
std::optional<long long> ParseInteger(const std::string& text) {
    long long value = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || p != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}
}  // namespace

Da::Da(DaComponentFactory factory, Options options)
    : ownDispatcher_(std::make_unique<zem::AsioDispatcher>("zemda")),
      ownTimers_(std::make_unique<zem::AsioTimerFactory>(*ownDispatcher_)),
      dispatcher(*ownDispatcher_),
      timerFactory(*ownTimers_),
      factory_(std::move(factory)),
      options_(std::move(options)) {}

Da::Da(zem::Dispatcher& dispatcherIn, zem::TimerFactory& timers, DaComponentFactory factory, Options options)
    : dispatcher(dispatcherIn),
      timerFactory(timers),
      factory_(std::move(factory)),
      options_(std::move(options)) {}

Da::~Da() {
    // The own dispatcher is stopped before the components it might still call go.
    if (ownDispatcher_) ownDispatcher_->StopAndWait(true);
    dispatcherMonitor.reset();
    ackTimer.reset();
    heartbeatTimer.reset();
    fetchUpdatesTimer.reset();
    fetchFullSyncTimer.reset();
    helperTimer_.reset();
    ZEMDA_LOG(LOG_LEVEL_INFO).put("Da destroyed");
}

bool Da::LoadConfig() {
    boost::property_tree::ptree zemda;
    try {
        boost::property_tree::ptree root;
        boost::property_tree::read_xml(options_.configPath, root,
                                       boost::property_tree::xml_parser::no_comments |
                                           boost::property_tree::xml_parser::trim_whitespace);
        zemda = root.get_child("config.zemda");
    } catch (const std::exception& e) {
        ZEMDA_LOG(LOG_LEVEL_ERROR)
            .tag(ZEMDA_ERR_TAG("20007"))
            .put("Error occurred while loading properties file %s", e.what());
        return false;
    }
    struct Key {
        const char* name;
        uint32_t* field;
    } keys[] = {
        {"CommunicationHandler.ackTimeout", &ackTimeout},
        {"DataCollector.fetchFullSyncTimeout", &fetchFullSyncTimeout},
        {"DataCollector.fetchUpdatesTimeout", &fetchUpdatesTimeout},
    };
    for (const Key& key : keys) {
        auto text = zemda.get_optional<std::string>(key.name);
        auto value = text ? ParseInteger(*text) : std::nullopt;
        if (!value) {
            ZEMDA_LOG(LOG_LEVEL_ERROR)
                .tag(ZEMDA_ERR_TAG("20008"))
                .put("Error occurred while loading property %s, setting it to default value %d", key.name,
                     static_cast<int>(*key.field));
            return false;
        }
        *key.field = static_cast<uint32_t>(*value);
    }
    if (ackTimeout > 3600) ackTimeout = 600;
    heartbeatTimeout = 600 + ackTimeout;
    return true;
}

bool Da::Start() {
    if (!LoadConfig()) return false;
    communicationHandler = factory_.communicationHandler(*this);
    dataCollector = factory_.dataCollector(*this);
    pyD = factory_.pyD(*this);
    if (factory_.connectDatabase) factory_.connectDatabase(*this);
    if (factory_.vmConfigHandler) vmConfigHandler = factory_.vmConfigHandler(*this);
    state = Init::GetInstance();
    if (ownDispatcher_) ownDispatcher_->RunAsync(1);
    if (options_.watchdog) {
        auto onStall = options_.onStall;
        auto stall = [onStall](zem::Dispatcher*, long blockedSeconds) {
            ZEMDA_LOG(LOG_LEVEL_WARNING)
                .put("DA is blocked since %ld seconds . Restarting korvel", blockedSeconds);
            if (onStall) {
                onStall();
            } else {
                std::raise(SIGTERM);
            }
        };
        const zem::DispatcherMonitorOptions limits(options_.watchdogStallSeconds,
                                                   options_.watchdogCheckSeconds);
        dispatcherMonitor =
            options_.watchdogOnDaTimers
                ? zem::DispatcherMonitorFactory::Create({&dispatcher}, stall, limits, timerFactory)
                : zem::DispatcherMonitorFactory::Create({&dispatcher}, stall, limits);
    }
    return true;
}

void Da::Teardown() {
    for (TimerId id : {TimerId::kAck, TimerId::kHeartbeat, TimerId::kFetchUpdates, TimerId::kFetchFullSync}) {
        CancelTimer(id);
    }
    helperTimer_.reset();
    ++helperGeneration_;
    if (pyD) pyD->CancelStart();
    if (communicationHandler) communicationHandler->Unregister();
    communicationHandler.reset();
    if (dataCollector) dataCollector->Close();
    dataCollector.reset();
}

void Da::Stop() {
    ZEMDA_LOG(LOG_LEVEL_INFO).put("ZemUlvo DA Stop.");
    stopping.store(true);
    dispatcher.Post([this] { Teardown(); });
    if (ownDispatcher_) ownDispatcher_->StopAndWait(false);
    dispatcherMonitor.reset();
    ZEMDA_LOG(LOG_LEVEL_INFO).put("DA disptacher gracefully stopped.");
    if (pyD && ownDispatcher_ && !pyD->KillPriorPyD()) {
        ZEMDA_LOG(LOG_LEVEL_ERROR)
            .tag(ZEMDA_ERR_TAG("2001"))
            .put("DA stop: the pyD process is still running");
    }
}

std::string Da::StateName() const {
    return state != nullptr ? state->GetName() : "";
}

// ---- Events.

void Da::OnPmqClientClose() {
    state = state->HandlePmqClientClose(*this);
}
void Da::OnPmqClientRegAck() {
    state = state->HandlePmqClientRegAck(*this);
}
void Da::OnSyncInit() {
    state = state->HandleSyncInit(*this);
}
void Da::OnAck() {
    state = state->HandleAck(*this);
}
void Da::OnConnectSuccess() {
    state = state->HandleConnectSuccess(*this);
}
void Da::OnConnectFailure() {
    state = state->HandleConnectFailure(*this);
}
void Da::OnFetchFullSyncSuccess() {
    state = state->HandleFetchFullSyncSuccess(*this);
}
void Da::OnFetchFullSyncRwError() {
    state = state->HandleFetchFullSyncRwError(*this);
}
void Da::OnFetchUpdatesSuccess() {
    state = state->HandleFetchUpdatesSuccess(*this);
}
void Da::OnFetchUpdatesRwError() {
    state = state->HandleFetchUpdatesRwError(*this);
}
void Da::OnAckTimeout() {
    if (stopping.load()) {
        ZEMDA_LOG(LOG_LEVEL_INFO).put("DA Stopping, ignoring AckTimeout");
        return;
    }
    state = state->HandleAckTimeout(*this);
}
void Da::OnFetchFullSyncTimeout() {
    if (stopping.load()) {
        ZEMDA_LOG(LOG_LEVEL_INFO).put("DA Stopping, ignoring FetchFullSyncTimeout");
        return;
    }
    state = state->HandleFetchFullSyncTimeout(*this);
}
void Da::OnFetchUpdatesTimeout() {
    if (stopping.load()) {
        ZEMDA_LOG(LOG_LEVEL_INFO).put("DA Stopping, ignoring FetchUpdatesTimeout");
        return;
    }
    state = state->HandleFetchUpdatesTimeout(*this);
}
void Da::OnHeartbeatTimeout() {
    if (stopping.load()) {
        ZEMDA_LOG(LOG_LEVEL_INFO).put("DA Stopping, ignoring HeartbeatTimeout");
        return;
    }
    state = state->HandleHeartbeatTimeout(*this);
}

// ---- Timers.

zem::TimerHandle& Da::TimerField(TimerId id) {
    switch (id) {
        case TimerId::kAck:
            return ackTimer;
        case TimerId::kHeartbeat:
            return heartbeatTimer;
        case TimerId::kFetchUpdates:
            return fetchUpdatesTimer;
        case TimerId::kFetchFullSync:
            break;
    }
    return fetchFullSyncTimer;
}

void Da::ArmTimer(TimerId id) {
    uint32_t seconds = 0;
    void (Da::*entry)() = nullptr;
    switch (id) {
        case TimerId::kAck:
            seconds = ackTimeout;
            entry = &Da::OnAckTimeout;
            break;
        case TimerId::kHeartbeat:
            seconds = heartbeatTimeout;
            entry = &Da::OnHeartbeatTimeout;
            break;
        case TimerId::kFetchUpdates:
            seconds = fetchUpdatesTimeout;
            entry = &Da::OnFetchUpdatesTimeout;
            break;
        case TimerId::kFetchFullSync:
            seconds = fetchFullSyncTimeout;
            entry = &Da::OnFetchFullSyncTimeout;
            break;
    }
    zem::TimerHandle& field = TimerField(id);
    if (field) field->Cancel();
    field = timerFactory.Schedule(static_cast<int64_t>(seconds) * kNsPerSecond,
                                  [this, entry] { (this->*entry)(); });
}

void Da::CancelTimer(TimerId id) {
    zem::TimerHandle& field = TimerField(id);
    if (field) {
        field->Cancel();
        field.reset();
    }
}

void Da::DropTimer(TimerId id) {
    TimerField(id).reset();
}

// ---- The helper start.

void Da::StartHelperThen(std::function<void(Da&)> next) {
    helperTimer_.reset();
    if (pyD) pyD->CancelStart();
    HelperAttempt(++helperGeneration_, std::move(next));
}

void Da::HelperAttempt(uint64_t generation, std::function<void(Da&)> next) {
    pyD->StartPyD([this, generation, next](bool ok) {
        if (generation != helperGeneration_) return;
        if (stopping.load()) {
            ZEMDA_LOG(LOG_LEVEL_INFO).put("DA stopping, not starting python");
            return;
        }
        const auto delay = ok ? options_.helperSettleDelay : options_.helperRetryDelay;
        helperTimer_ = timerFactory.Schedule(
            std::chrono::duration_cast<std::chrono::nanoseconds>(delay), [this, generation, next, ok] {
                if (generation != helperGeneration_) return;
                helperTimer_.reset();
                if (stopping.load()) {
                    ZEMDA_LOG(LOG_LEVEL_INFO).put("DA stopping, not starting python");
                    return;
                }
                if (ok) {
                    next(*this);
                } else {
                    HelperAttempt(generation, next);
                }
            });
    });
}

void Da::CloseCollector() {
    helperTimer_.reset();
    ++helperGeneration_;
    if (pyD) pyD->CancelStart();
    if (dataCollector) dataCollector->Close();
}

}  // namespace ZemUlvoDa
