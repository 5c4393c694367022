// An ordered list of (name, value) tags that qualifies a metric's name.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace zem::metrics {

// Tags of a metric, kept in the order they were added. A plain value type:
// copy it freely; not synchronised.
class tags {
  public:
    using pair_type = std::pair<std::string, std::string>;

    tags() = default;
    // A list of the one pair (name, value).
    tags(std::string name, std::string value) { add(std::move(name), std::move(value)); }

    // Appends one pair and returns the list.
    tags& add(std::string name, std::string value) {
        pairs_.emplace_back(std::move(name), std::move(value));
        return *this;
    }

    bool empty() const { return pairs_.empty(); }
    const std::vector<pair_type>& pairs() const { return pairs_; }

    // The text form used in metric keys: name=value pairs joined by ",", in
    // order; "" for an empty list.
    std::string to_string() const {
        std::string out;
        for (const auto& [name, value] : pairs_) {
            if (!out.empty()) out += ',';
            out += name;
            out += '=';
            out += value;
        }
        return out;
    }

  private:
    std::vector<pair_type> pairs_;
};

}  // namespace zem::metrics
