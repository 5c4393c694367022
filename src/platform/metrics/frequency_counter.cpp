#include "platform/metrics/frequency_counter.h"

#include <sstream>
#include <thread>
#include <utility>

namespace zem::metrics {

namespace {
double Rate(const FrequencyCounter::Slot& s) {
    return s.period_ns == 0 ? 0.0 : static_cast<double>(s.count) * 1e9 / static_cast<double>(s.period_ns);
}
}  // namespace

FrequencyCounter::FrequencyCounter() : FrequencyCounter(std::string()) {}

FrequencyCounter::FrequencyCounter(std::string units) : MetricValue(kTypeCode), units_(std::move(units)) {}

void FrequencyCounter::Lock() const {
    while (locked_.test_and_set(std::memory_order_acquire)) std::this_thread::yield();
}

void FrequencyCounter::event(uint64_t n) {
    Lock();
    slots_[current_].count += n;
    Unlock();
}

FrequencyCounter::Slot FrequencyCounter::snapshot(bool current) const {
    Lock();
    Slot s = slots_[current ? current_ : collected_];
    Unlock();
    if (current) s.period_ns = static_cast<uint64_t>(since_reset().count());
    return s;
}

double FrequencyCounter::rate(bool current) const {
    return Rate(snapshot(current));
}

std::string FrequencyCounter::string(bool current) const {
    Slot s = snapshot(current);
    std::ostringstream out;
    if (!units_.empty()) out << "units: " << units_ << ", ";
    out << "f~num: " << s.count << ", f~rate: " << Rate(s);
    return out.str();
}

void FrequencyCounter::reset_impl() {
    Lock();
    reset_base();
    slots_[current_] = Slot();
    Unlock();
}

void FrequencyCounter::collect_impl() {
    Lock();
    slots_[current_].period_ns = static_cast<uint64_t>(since_reset().count());
    reset_base();
    slots_[collected_] = Slot();
    std::swap(current_, collected_);
    Unlock();
}

void FrequencyCounter::serialize_impl(Serializer& serializer, bool current) const {
    Slot s = snapshot(current);
    serializer.units(units_);
    serializer.text(string(current));
    serializer.aggregate("f~num", s.count);
    serializer.aggregate("f~rate", Rate(s));
}

}  // namespace zem::metrics
