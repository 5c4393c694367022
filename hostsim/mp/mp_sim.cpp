#include "hostsim/mp/mp_sim.h"

#include <algorithm>
#include <cctype>

#include "hostsim/mp/sim_log.h"

namespace zem::hostsim::mp {

int sim_log_level = LOG_LEVEL_INFO;

namespace {

std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

}  // namespace

bool MpSim::IsUuidText(const std::string& text) {
    if (text.size() != 36) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') return false;
        } else if (!std::isxdigit(static_cast<unsigned char>(text[i]))) {
            return false;
        }
    }
    return true;
}

MpSim::MpSim(MpSimOptions options)
    : options_(std::move(options)),
      gateway_(options_.gateway_endpoint),
      guard_(std::make_unique<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(
          io_.get_executor())) {
    if (options_.services.empty()) options_.services = Zira::DefaultServices();
    int n = options_.io_threads < 1 ? 1 : options_.io_threads;
    for (int i = 0; i < n; ++i) threads_.emplace_back([this] { io_.run(); });
}

MpSim::~MpSim() {
    Stop();
    guard_.reset();
    io_.stop();
    for (auto& t : threads_)
        if (t.joinable()) t.join();
}

std::shared_ptr<Zira> MpSim::AddZira(const std::string& uuid) {
    if (!IsUuidText(uuid)) {
        MPSIM_LOG(LOG_LEVEL_ERROR, "'%s' is not a uuid: no zira made", uuid.c_str());
        return nullptr;
    }
    const std::string key = Lower(uuid);
    std::lock_guard<std::mutex> l(mu_);
    if (ziras_.count(key)) {
        MPSIM_LOG(LOG_LEVEL_WARNING, "zira %s exists already", key.c_str());
        return nullptr;
    }
    auto zira = std::make_shared<Zira>(io_, key, gateway_, options_.services);
    if (!zira->Start()) return nullptr;
    ziras_[key] = zira;
    return zira;
}

bool MpSim::RemoveZira(const std::string& uuid) {
    std::shared_ptr<Zira> zira;
    {
        std::lock_guard<std::mutex> l(mu_);
        auto it = ziras_.find(Lower(uuid));
        if (it == ziras_.end()) return false;
        zira = it->second;
        ziras_.erase(it);
    }
    zira->Vanish();
    return true;
}

std::shared_ptr<Zira> MpSim::GetZira(const std::string& uuid) const {
    std::lock_guard<std::mutex> l(mu_);
    auto it = ziras_.find(Lower(uuid));
    return it == ziras_.end() ? nullptr : it->second;
}

std::vector<std::string> MpSim::ZiraIds() const {
    std::lock_guard<std::mutex> l(mu_);
    std::vector<std::string> ids;
    for (const auto& [id, z] : ziras_) ids.push_back(id);
    return ids;
}

void MpSim::Stop() {
    std::map<std::string, std::shared_ptr<Zira>> all;
    {
        std::lock_guard<std::mutex> l(mu_);
        all.swap(ziras_);
    }
    for (auto& [id, z] : all) z->Vanish();
}

}  // namespace zem::hostsim::mp
