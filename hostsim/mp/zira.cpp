#include "hostsim/mp/zira.h"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <sstream>

#include "hostsim/mp/sim_log.h"
#include "hostsim/mp/unified_message.h"
#include "platform/rpc/channel_factory.h"
#include "platform/rpc/message_consumer.h"
#include "platform/rpc/rpc_connection_options.h"
#include "platform/rpc/server_builder.h"
#include "rpc/client_context.h"
#include "rpc/generated_service.h"

namespace zem::hostsim::mp {

namespace msg = tarvex::zem::messaging;

// One management-plane service: both methods go to the zira, which may be gone already.
class Zira::MpService : public rpc::GeneratedService {
  public:
    MpService(const std::string& full_name, std::weak_ptr<Zira> zira) : GeneratedService(full_name) {
        AddMethod<msg::GenericUnifiedMsg, msg::GenericUnifiedMsg>(
            rpc::RpcMethod(full_name, kRpcMsgHandler, rpc::RpcMethodKind::kUnary),
            [zira, full_name](const rpc::ServerContext& context, const msg::GenericUnifiedMsg& request,
                              ReplyHandle handle) {
                if (auto z = zira.lock())
                    z->OnCall(full_name, kRpcMsgHandler, context, request, std::move(handle), VoidHandle());
                else
                    handle.writer()->Error(rpc::AppStatus(rpc::AppStatus::UNAVAILABLE, "the zira is gone"));
            });
        AddMethod<msg::GenericUnifiedMsg, tarvex::zem::VoidMsg>(
            rpc::RpcMethod(full_name, kMsgHandler, rpc::RpcMethodKind::kUnary),
            [zira, full_name](const rpc::ServerContext& context, const msg::GenericUnifiedMsg& request,
                              VoidHandle handle) {
                if (auto z = zira.lock())
                    z->OnCall(full_name, kMsgHandler, context, request, ReplyHandle(), std::move(handle));
                else
                    handle.writer()->Error(rpc::AppStatus(rpc::AppStatus::UNAVAILABLE, "the zira is gone"));
            });
    }
};

// Receives the answers of one host call and hands them to the zira.
class Zira::HostCallConsumer : public rpc::MessageConsumer {
  public:
    HostCallConsumer(std::weak_ptr<Zira> zira, uint64_t id, bool one_way)
        : zira_(std::move(zira)), id_(id), one_way_(one_way) {}
    rpc::Status Prepare(const rpc::BaseContext&) override { return rpc::Status::Ok(); }
    rpc::Status Next(const array_view& payload) override {
        if (one_way_) return rpc::Status::Ok();
        msg::GenericUnifiedMsg reply;
        if (!reply.ParseFromArray(payload.data(), static_cast<int>(payload.size()))) {
            MPSIM_LOG(LOG_LEVEL_ERROR, "host call %llu: an answer that is not a GenericUnifiedMsg, dropped",
                      static_cast<unsigned long long>(id_));
            return rpc::Status(rpc::Status::MALFORMED_PAYLOAD);
        }
        if (auto z = zira_.lock()) z->AddHostReply(id_, reply);
        return rpc::Status::Ok();
    }
    rpc::Status RemoteStatus(const rpc::Status&) override { return rpc::Status::Ok(); }
    rpc::Status CallStatus(const rpc::Status& status) override {
        if (auto z = zira_.lock()) z->FinishHostCall(id_, status.code(), status.message());
        return rpc::Status::Ok();
    }

  private:
    std::weak_ptr<Zira> zira_;
    uint64_t id_;
    bool one_way_;
};

const std::vector<std::string>& Zira::DefaultServices() {
    static const std::vector<std::string> services = {
        "tarvex.zem.packetcapture.PckCapMpService",
        "tarvex.zem.velquist.VelquistMpService",
        "tarvex.zem.lldp.LldpMpService",
        "tarvex.zem.support_bundle.BundleMpService",
        "tarvex.zem.oxa.OxaMpService",
        "tarvex.zem.config.CtrlMgmtMpService",
        "tarvex.zem.messaging.L2MpService",
        "tarvex.zem.monitoring.CollectorMpService",
        "tarvex.zem.glimra.GlimraMpService",
        "tarvex.zem.firewall.IpReputationEventNotificationRpc",
        "tarvex.zem.context.idfw.IdfwMpService",
        "tarvex.zem.context.PelgiMpService",
        "tarvex.zem.context.ids.IdsMpService",
        "tarvex.zem.context.ids.IdsPcapSecurityDataService",
        "tarvex.zem.healthcheck.HealthCheckMpService",
    };
    return services;
}

Zira::Zira(boost::asio::io_context& io, std::string uuid, net::Endpoint gateway,
           std::vector<std::string> services)
    : io_(io), uuid_(std::move(uuid)), gateway_(std::move(gateway)), services_(std::move(services)) {}

Zira::~Zira() {
    std::lock_guard<std::mutex> lock(ctl_mu_);
    StopLocked();
}

bool Zira::StartServiceLocked(const std::string& service) {
    auto& object = service_objects_[service];
    if (!object) object = std::make_shared<MpService>(service, weak_from_this());
    rpc::ServerBuilder builder(*transport_);
    builder.RegisterService(object);
    auto server = builder.BuildStarted();
    if (!server) {
        MPSIM_LOG(LOG_LEVEL_ERROR, "zira %s: cannot serve %s", uuid_.c_str(), service.c_str());
        return false;
    }
    served_[service] = std::move(server);
    return true;
}

bool Zira::Start() {
    std::lock_guard<std::mutex> lock(ctl_mu_);
    if (transport_) {
        MPSIM_LOG(LOG_LEVEL_WARNING, "zira %s is running already", uuid_.c_str());
        return false;
    }
    if (!gateway_.valid() || gateway_.kind() == net::Endpoint::Kind::kRouted) {
        MPSIM_LOG(LOG_LEVEL_ERROR, "zira %s: gateway endpoint '%s' is not valid", uuid_.c_str(),
                  gateway_.text().c_str());
        return false;
    }
    transport_ = std::make_unique<rpc::Transport>(io_);
    transport_->AddLocalEndpointIds({uuid_});
    for (const auto& s : services_) {
        if (!StartServiceLocked(s)) {
            StopLocked();
            return false;
        }
    }
    uint64_t generation = 0;
    {
        std::lock_guard<std::mutex> l(mu_);
        generation = ++generation_;
    }
    std::weak_ptr<Zira> weak = weak_from_this();
    transport_->RegisterConnectionDownHandler([weak, generation](const rpc::ConnectionInfo& info) {
        auto z = weak.lock();
        if (!z) return;
        std::lock_guard<std::mutex> l(z->mu_);
        if (z->generation_ != generation || z->connection_id_ != info.id) return;
        z->connected_ = false;
        MPSIM_LOG(LOG_LEVEL_WARNING, "zira %s: gateway connection lost (%s); dialling again every %lld ms",
                  z->uuid_.c_str(), rpc::CloseReasonToCStr(info.close_reason),
                  static_cast<long long>(kRedialInterval.count()));
        z->redialing_ = true;
        z->cv_.notify_all();
        z->RedialLaterLocked(generation);
    });
    {
        std::lock_guard<std::mutex> l(mu_);
        dialer_ = transport_.get();
        redialing_ = false;
        DialLocked(generation);
    }
    MPSIM_LOG(LOG_LEVEL_INFO, "zira %s: serving %zu services through %s", uuid_.c_str(), services_.size(),
              gateway_.text().c_str());
    return true;
}

void Zira::DialLocked(uint64_t generation) {
    std::weak_ptr<Zira> weak = weak_from_this();
    dialer_->Dial(gateway_, net::ConnectionOptions(), rpc::RpcConnectionOptions::Gateway(true, true),
                  [weak, generation](const boost::system::error_code& ec,
                                     const std::shared_ptr<rpc::Connection>& connection) {
                      auto z = weak.lock();
                      if (!z) return;
                      std::lock_guard<std::mutex> l(z->mu_);
                      if (z->generation_ != generation) return;
                      if (ec || !connection || !connection->IsOpen()) {
                          // Logged once until the gateway answers again.
                          if (!z->redialing_)
                              MPSIM_LOG(
                                  LOG_LEVEL_ERROR,
                                  "zira %s: cannot reach the gateway %s: %s; dialling again every %lld ms",
                                  z->uuid_.c_str(), z->gateway_.text().c_str(),
                                  ec ? ec.message().c_str() : "closed",
                                  static_cast<long long>(kRedialInterval.count()));
                          z->redialing_ = true;
                          z->RedialLaterLocked(generation);
                          return;
                      }
                      z->redialing_ = false;
                      z->connected_ = true;
                      z->connection_id_ = connection->info().id;
                      MPSIM_LOG(LOG_LEVEL_INFO, "zira %s: connected to the gateway %s", z->uuid_.c_str(),
                                z->gateway_.text().c_str());
                      z->cv_.notify_all();
                  });
}

void Zira::RedialLaterLocked(uint64_t generation) {
    auto timer = std::make_shared<boost::asio::steady_timer>(io_, kRedialInterval);
    std::weak_ptr<Zira> weak = weak_from_this();
    timer->async_wait([weak, generation, timer](const boost::system::error_code& ec) {
        if (ec) return;
        auto z = weak.lock();
        if (!z) return;
        std::lock_guard<std::mutex> l(z->mu_);
        if (z->generation_ != generation || z->connected_ || z->dialer_ == nullptr) return;
        z->DialLocked(generation);
    });
}

void Zira::Vanish() {
    std::lock_guard<std::mutex> lock(ctl_mu_);
    StopLocked();
}

void Zira::StopLocked() {
    bool was_running = transport_ != nullptr;
    std::vector<Held> held;
    std::vector<ReplyHandle> withheld;
    std::map<std::string, std::shared_ptr<rpc::RpcChannel>> channels;
    {
        std::lock_guard<std::mutex> l(mu_);
        ++generation_;
        connected_ = false;
        dialer_ = nullptr;
        held.swap(held_);
        withheld.swap(role_withheld_);
        channels.swap(channels_);
    }
    cv_.notify_all();
    // The connection goes first, so that the agent sees the peer removed (as when the hub's
    // process is gone), not the services withdrawn one by one.
    if (transport_) transport_->Shutdown();
    served_.clear();
    channels.clear();
    transport_.reset();
    held.clear();
    withheld.clear();
    if (was_running) MPSIM_LOG(LOG_LEVEL_INFO, "zira %s vanished", uuid_.c_str());
}

bool Zira::running() const {
    std::lock_guard<std::mutex> lock(ctl_mu_);
    return transport_ != nullptr;
}

bool Zira::connected() const {
    std::lock_guard<std::mutex> l(mu_);
    return connected_;
}

bool Zira::WaitConnected(std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, timeout, [this] { return connected_; });
}

bool Zira::LoseStreams(const std::string& service) {
    std::lock_guard<std::mutex> lock(ctl_mu_);
    std::vector<std::string> which;
    if (service.empty()) {
        which = services_;
    } else if (std::find(services_.begin(), services_.end(), service) != services_.end()) {
        which.push_back(service);
    } else {
        MPSIM_LOG(LOG_LEVEL_WARNING, "zira %s does not serve %s", uuid_.c_str(), service.c_str());
        return false;
    }
    if (!transport_) return false;
    bool ok = true;
    for (const auto& s : which) {
        served_.erase(s);  // closes the service's channels with CLOSE_REASON_SHUTDOWN
        ok = StartServiceLocked(s) && ok;
    }
    MPSIM_LOG(LOG_LEVEL_INFO, "zira %s: dropped the streams of %s", uuid_.c_str(),
              service.empty() ? "every service" : service.c_str());
    return ok;
}

void Zira::SetFailure(const ZiraFailure& failure) {
    std::lock_guard<std::mutex> l(mu_);
    failure_ = failure;
    MPSIM_LOG(LOG_LEVEL_INFO, "zira %s: %s %d%s", uuid_.c_str(),
              failure.code == 0 ? "answering normally" : "failing calls with", failure.code,
              failure.app_init_only ? " (app-init only)" : "");
}

void Zira::SetHold(bool hold) {
    std::lock_guard<std::mutex> l(mu_);
    hold_ = hold;
}

size_t Zira::ReleaseHeld() {
    std::lock_guard<std::mutex> l(mu_);
    std::vector<Held> held;
    held.swap(held_);
    for (auto& h : held) {
        int32_t code = AnswerLocked(h.record, h.reply, h.one_way);
        auto it = std::find_if(received_.begin(), received_.end(),
                               [&](const ReceivedMessage& r) { return r.seq == h.record.seq; });
        if (it != received_.end()) it->answer_code = code;
    }
    cv_.notify_all();
    return held.size();
}

void Zira::SetReply(const std::string& type_name, const std::string& payload) {
    std::lock_guard<std::mutex> l(mu_);
    replies_[type_name] = payload;
}

void Zira::SetRole(Role role) {
    std::lock_guard<std::mutex> l(mu_);
    role_ = std::move(role);
}

void Zira::SetResponder(const std::string& service, Responder responder) {
    std::lock_guard<std::mutex> l(mu_);
    if (responder) {
        responders_[service] = std::move(responder);
    } else {
        responders_.erase(service);
    }
}

void Zira::ClearReplies() {
    std::lock_guard<std::mutex> l(mu_);
    replies_.clear();
}

void Zira::OnCall(const std::string& service, const std::string& method, const rpc::ServerContext& context,
                  const msg::GenericUnifiedMsg& request, ReplyHandle reply, VoidHandle one_way) {
    ReceivedMessage record;
    record.service = service;
    record.method = method;
    record.caller = context.client_id;
    record.envelope = request;
    UnifiedView view;
    const UnifiedLayout layout = UnifiedLayout::ForService(service);
    record.unified_ok = ReadUnified(request.payload(), &view, layout.type_name_field);
    if (record.unified_ok) {
        record.type_name = view.type_name;
        if (!view.embedded.empty()) record.field = view.embedded.front().number;
        if (record.type_name == kAppInitMsgType && !view.embedded.empty())
            record.app_init_app_type = FirstStringField(view.embedded.front().bytes);
    }
    std::lock_guard<std::mutex> l(mu_);
    record.seq = next_seq_++;
    MPSIM_LOG(LOG_LEVEL_INFO, "zira %s: %s/%s #%llu from '%s' type (%s)%s%s", uuid_.c_str(), service.c_str(),
              method.c_str(), static_cast<unsigned long long>(record.seq), record.caller.c_str(),
              record.type_name.c_str(), record.app_init_app_type.empty() ? "" : " app ",
              record.app_init_app_type.c_str());
    // A responder answers (or holds) the service's requests; it is asked once per arrival.
    std::optional<std::string> responded;
    bool responderHolds = false;
    auto responder = responders_.find(service);
    if (!hold_ && reply && responder != responders_.end() && record.unified_ok && failure_.code == 0 &&
        record.type_name != kAppInitMsgType) {
        responded = responder->second(record);
        responderHolds = !responded.has_value();
    }
    if (hold_ || responderHolds) {
        held_.push_back({record, std::move(reply), std::move(one_way)});
    } else {
        record.answer_code = AnswerLocked(record, reply, one_way, responded ? &*responded : nullptr);
    }
    if (received_.size() >= kMaxRecords) {
        if (!dropped_logged_)
            MPSIM_LOG(LOG_LEVEL_WARNING, "zira %s: more than %zu records, dropping the oldest", uuid_.c_str(),
                      kMaxRecords);
        dropped_logged_ = true;
        received_.erase(received_.begin());
    }
    received_.push_back(std::move(record));
    cv_.notify_all();
}

int32_t Zira::AnswerLocked(const ReceivedMessage& record, const ReplyHandle& reply, const VoidHandle& one_way,
                           const std::string* responded) {
    const bool app_init = record.type_name == kAppInitMsgType;
    auto fail = [&](int32_t code, const std::string& text) {
        rpc::AppStatus st(code, text);
        if (reply) reply.writer()->Error(st);
        if (one_way) one_way.writer()->Error(st);
        return code;
    };
    if (failure_.code != 0 && (!failure_.app_init_only || app_init))
        return fail(failure_.code, failure_.text);
    if (!record.unified_ok) {
        MPSIM_LOG(LOG_LEVEL_ERROR, "zira %s: #%llu carries a payload that is not a unified message, refused",
                  uuid_.c_str(), static_cast<unsigned long long>(record.seq));
        return fail(rpc::AppStatus::INVALID_ARGUMENT, "payload is not a unified message");
    }
    std::optional<RoleAnswer> role = role_ ? role_(record) : std::nullopt;
    if (one_way) {
        one_way.writer()->Last(tarvex::zem::VoidMsg());
        return 0;
    }
    if (!reply) return fail(rpc::AppStatus::APPLICATION_ERROR, "no call to answer");
    msg::GenericUnifiedMsg answer;
    if (record.envelope.has_ctrl_headers()) *answer.mutable_ctrl_headers() = record.envelope.ctrl_headers();
    if (record.envelope.has_cookies()) *answer.mutable_cookies() = record.envelope.cookies();
    if (role && role->withhold) {
        role_withheld_.push_back(reply);
        return -1;
    }
    std::optional<std::string> payload;
    if (role) {
        payload = role->payload;
    } else if (responded != nullptr) {
        payload = *responded;
    } else if (auto responder = responders_.find(record.service);
               !app_init && responder != responders_.end()) {
        // A released call: the responder decides again; holding once more answers with the echo.
        payload = responder->second(record);
    }
    if (payload) {
        answer.set_payload(*payload);
        reply.writer()->Last(answer);
        return 0;
    }
    auto scripted = replies_.find(record.type_name);
    if (scripted == replies_.end()) scripted = replies_.find(std::string());
    if (app_init && scripted == replies_.end()) {
        UnifiedLayout layout = UnifiedLayout::ForService(record.service);
        UnifiedView view;
        ReadUnified(record.envelope.payload(), &view, layout.type_name_field);
        answer.set_payload(WriteUnified(view.type_name_field, kAppInitConfigMsgType,
                                        layout.app_init_config_field, AppInitConfigBytes(uuid_)));
    } else if (scripted != replies_.end()) {
        answer.set_payload(scripted->second);
    } else {
        answer.set_payload(record.envelope.payload());
    }
    reply.writer()->Last(answer);
    return 0;
}

std::vector<ReceivedMessage> Zira::Received() const {
    std::lock_guard<std::mutex> l(mu_);
    return received_;
}

size_t Zira::ReceivedCount() const {
    std::lock_guard<std::mutex> l(mu_);
    return received_.size();
}

bool Zira::WaitForReceived(size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, timeout, [&] { return received_.size() >= n; });
}

std::optional<ReceivedMessage> Zira::WaitForMessage(const std::function<bool(const ReceivedMessage&)>& match,
                                                    std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> l(mu_);
    std::optional<ReceivedMessage> found;
    cv_.wait_for(l, timeout, [&] {
        for (const auto& r : received_) {
            if (match(r)) {
                found = r;
                return true;
            }
        }
        return false;
    });
    return found;
}

void Zira::ClearReceived() {
    std::lock_guard<std::mutex> l(mu_);
    received_.clear();
}

uint64_t Zira::CallHost(const HostCall& call) {
    std::lock_guard<std::mutex> lock(ctl_mu_);
    if (!transport_) {
        MPSIM_LOG(LOG_LEVEL_WARNING, "zira %s is not running: no call to %s", uuid_.c_str(),
                  call.target.c_str());
        return 0;
    }
    uint64_t id = 0;
    {
        std::lock_guard<std::mutex> l(mu_);
        id = next_host_call_++;
        HostCallResult& r = host_calls_[id];
        r.id = id;
        r.call = call;
    }
    OpenHostChannel(id, call);
    return id;
}

void Zira::OpenHostChannel(uint64_t id, const HostCall& call) {
    // ctl_mu_ held.
    const std::string key = call.target + "|" + call.service;
    const rpc::RpcMethod method(call.service, call.one_way ? kMsgHandler : kRpcMsgHandler,
                                rpc::RpcMethodKind::kUnary);
    std::weak_ptr<Zira> weak = weak_from_this();
    auto start = [weak, id, call, method](const std::shared_ptr<rpc::RpcChannel>& channel) {
        auto z = weak.lock();
        if (!z) return;
        rpc::ClientContext context;
        context.set_name(z->uuid_);
        rpc::RpcCallPtr c = channel->NewCall(method);
        c->Start(context, std::make_shared<HostCallConsumer>(weak, id, call.one_way));
        c->SendLast(call.request, rpc::AppStatus());
    };
    std::shared_ptr<rpc::RpcChannel> cached;
    {
        std::lock_guard<std::mutex> l(mu_);
        auto it = channels_.find(key);
        if (it != channels_.end() && it->second->IsOpen())
            cached = it->second;
        else if (it != channels_.end())
            channels_.erase(it);
    }
    if (cached) {
        start(cached);
        return;
    }
    const net::Endpoint ep("zem://" + call.target);
    if (!ep.valid()) {
        MPSIM_LOG(LOG_LEVEL_ERROR, "zira %s: '%s' is not an endpoint id", uuid_.c_str(), call.target.c_str());
        FinishHostCall(id, rpc::Status::INVALID_ARGUMENT, "not an endpoint id");
        return;
    }
    const uint64_t generation = [&] {
        std::lock_guard<std::mutex> l(mu_);
        return generation_;
    }();
    transport_->GetConnection(ep, [weak, id, ep, call, key, start, generation](
                                      const boost::system::error_code& ec,
                                      const std::shared_ptr<rpc::Connection>& connection) {
        auto z = weak.lock();
        if (!z) return;
        if (ec || !connection) {
            MPSIM_LOG(LOG_LEVEL_WARNING, "zira %s: no connection for %s: %s", z->uuid_.c_str(),
                      ep.text().c_str(), ec.message().c_str());
            z->FinishHostCall(id, rpc::Status::UNAVAILABLE, ec.message());
            return;
        }
        auto channel = rpc::ChannelFactory().CreateChannel(ep, call.service, connection);
        channel->Open([weak, id, ep, call, key, start, generation](
                          const boost::system::error_code& e, const std::shared_ptr<rpc::RpcChannel>& ch) {
            auto z2 = weak.lock();
            if (!z2) return;
            if (e || !ch) {
                MPSIM_LOG(LOG_LEVEL_WARNING, "zira %s: %s refused %s: %s", z2->uuid_.c_str(),
                          ep.text().c_str(), call.service.c_str(), e.message().c_str());
                z2->FinishHostCall(id, rpc::Status::UNAVAILABLE, e.message());
                return;
            }
            {
                std::lock_guard<std::mutex> l(z2->mu_);
                if (z2->generation_ == generation) z2->channels_[key] = ch;
            }
            start(ch);
        });
    });
}

void Zira::AddHostReply(uint64_t id, const msg::GenericUnifiedMsg& reply) {
    std::lock_guard<std::mutex> l(mu_);
    auto it = host_calls_.find(id);
    if (it != host_calls_.end()) it->second.replies.push_back(reply);
}

void Zira::FinishHostCall(uint64_t id, int32_t code, const std::string& message) {
    std::lock_guard<std::mutex> l(mu_);
    auto it = host_calls_.find(id);
    if (it == host_calls_.end() || it->second.done) return;
    it->second.done = true;
    it->second.code = code;
    it->second.message = message;
    MPSIM_LOG(LOG_LEVEL_INFO, "zira %s: host call %llu to %s (%s) ended with %d%s%s", uuid_.c_str(),
              static_cast<unsigned long long>(id), it->second.call.target.c_str(),
              it->second.call.service.c_str(), code, message.empty() ? "" : ": ", message.c_str());
    // Ended calls beyond the record limit go, oldest first; open ones stay until they end.
    for (auto old = host_calls_.begin(); host_calls_.size() > kMaxRecords && old != host_calls_.end();) {
        if (old->second.done && old->first != id)
            old = host_calls_.erase(old);
        else
            ++old;
    }
    cv_.notify_all();
}

std::optional<HostCallResult> Zira::WaitHostCall(uint64_t id, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> l(mu_);
    bool done = cv_.wait_for(l, timeout, [&] {
        auto it = host_calls_.find(id);
        return it != host_calls_.end() && it->second.done;
    });
    if (!done) return std::nullopt;
    return host_calls_.at(id);
}

std::vector<HostCallResult> Zira::HostCalls() const {
    std::lock_guard<std::mutex> l(mu_);
    std::vector<HostCallResult> out;
    for (const auto& [id, r] : host_calls_) out.push_back(r);
    return out;
}

std::vector<HostCallResult> Zira::HostCallsOnceEnded(std::chrono::milliseconds timeout) const {
    {
        std::unique_lock<std::mutex> l(mu_);
        cv_.wait_for(l, timeout, [&] {
            for (const auto& [id, r] : host_calls_)
                if (!r.done) return false;
            return true;
        });
    }
    return HostCalls();
}

std::string Zira::Describe() const {
    bool run = running();
    std::lock_guard<std::mutex> l(mu_);
    std::ostringstream os;
    os << uuid_ << (run ? (connected_ ? " connected" : " connecting") : " vanished") << " received "
       << received_.size() << " held " << held_.size() << " host-calls " << host_calls_.size();
    if (failure_.code != 0)
        os << " failing " << failure_.code << (failure_.app_init_only ? " (app-init)" : "");
    if (hold_) os << " holding";
    return os.str();
}

}  // namespace zem::hostsim::mp
