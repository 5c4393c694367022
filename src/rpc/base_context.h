// zem::rpc::BaseContext: the context of one call: the caller's name, a flag of the
// RPC library and a metadata map. A copy takes the name and the metadata and starts
// with the flag cleared, so a context handed to a new call never carries the state
// of an earlier one. Plain value; not thread-safe (each call keeps its own copy).
#pragma once

#include <string>
#include <unordered_map>

namespace zem::rpc {

class BaseContext {
  public:
    using Metadata = std::unordered_map<std::string, std::string>;

    BaseContext() = default;
    BaseContext(const BaseContext& other);
    BaseContext& operator=(const BaseContext& other);
    virtual ~BaseContext();

    // The caller's name, sent with every call of this context.
    const std::string& name() const { return name_; }
    void set_name(std::string name) { name_ = std::move(name); }

    // Set by the library once the context has been used for a call.
    bool flag() const { return flag_; }
    void set_flag(bool flag) { flag_ = flag; }

    const Metadata& metadata() const { return metadata_; }
    Metadata& mutable_metadata() { return metadata_; }

  private:
    std::string name_;
    bool flag_ = false;
    Metadata metadata_;
};

}  // namespace zem::rpc
