// The multiplexer side of the stand-in: the configurations pushed to it, scripted refusals and
// the health report it gives. Its own lock, never held across a call out.
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ovsec/ovsec.h"
#include "platform/ovsec/ovsec_model.h"
#include "platform/ovsec/ovsec_record.h"

namespace {

// All state of the multiplexer side. Each function below holds `mutex` for its whole body, so a
// push sees a script, report or reset either entirely or not at all.
struct MuxSide {
    std::mutex mutex;
    std::vector<std::string> configs;
    // Results for the coming pushes, front first; a zero entry is used up like a refusal but lets
    // its push through.
    std::deque<uint32_t> scripted;
    std::string health;
    uint64_t calls = 0;
};

MuxSide& TheMuxSide() {
    static MuxSide mux;
    return mux;
}

}  // namespace

uint32_t OVSecConfigureMux(const void* buffer, uint32_t length) {
    MuxSide& mux = TheMuxSide();
    std::lock_guard<std::mutex> guard(mux.mutex);
    // Counted before any check, so refused pushes and null buffers show up in MuxCalls too.
    ++mux.calls;
    if (buffer == nullptr && length > 0) return OVSEC_ERROR_INVALID_POINTER;
    // With {0, 7} scripted, the first push is stored, the second returns 7 and stores nothing, and
    // the third is stored because the script is empty. A push refused above for its null buffer
    // uses up no entry.
    if (!mux.scripted.empty()) {
        const uint32_t status = mux.scripted.front();
        mux.scripted.pop_front();
        if (status != OVSEC_SUCCESS) return status;
    }
    mux.configs.emplace_back(static_cast<const char*>(buffer), length);
    return OVSEC_SUCCESS;
}

uint32_t OVSecGetHealthStatus(void* buffer, uint32_t* size) {
    MuxSide& mux = TheMuxSide();
    std::lock_guard<std::mutex> guard(mux.mutex);
    // If the report grows between the size query and the second call, Deliver answers too small
    // again with the new size.
    ovsec::RecordWriter w(sizeof(OVSecLibText));
    w.Text(0, mux.health, false);
    return w.Deliver(buffer, size);
}

namespace ovsec {

std::vector<std::string> Model::MuxConfigs() const {
    MuxSide& mux = TheMuxSide();
    std::lock_guard<std::mutex> guard(mux.mutex);
    return mux.configs;
}

void Model::ScriptMuxStatus(uint32_t status, int times) {
    MuxSide& mux = TheMuxSide();
    std::lock_guard<std::mutex> guard(mux.mutex);
    // Appends behind what is already scripted, whereas ScriptMux replaces it; zero or negative
    // `times` adds nothing.
    for (int i = 0; i < times; ++i) mux.scripted.push_back(status);
}

void Model::ScriptMux(const std::vector<uint32_t>& statuses) {
    MuxSide& mux = TheMuxSide();
    std::lock_guard<std::mutex> guard(mux.mutex);
    mux.scripted.assign(statuses.begin(), statuses.end());
}

uint64_t Model::MuxCalls() const {
    MuxSide& mux = TheMuxSide();
    std::lock_guard<std::mutex> guard(mux.mutex);
    return mux.calls;
}

void Model::SetHealthReport(const std::string& xml) {
    MuxSide& mux = TheMuxSide();
    std::lock_guard<std::mutex> guard(mux.mutex);
    mux.health = xml;
}

void Model::ResetMux() {
    MuxSide& mux = TheMuxSide();
    std::lock_guard<std::mutex> guard(mux.mutex);
    mux.configs.clear();
    mux.scripted.clear();
    mux.health.clear();
    mux.calls = 0;
}

}  // namespace ovsec
