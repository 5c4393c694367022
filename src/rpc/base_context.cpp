#include "rpc/base_context.h"

#include "rpc/client_context.h"

namespace zem::rpc {

BaseContext::BaseContext(const BaseContext& other)
    : name_(other.name_), flag_(false), metadata_(other.metadata_) {}

BaseContext& BaseContext::operator=(const BaseContext& other) {
    if (this != &other) {
        name_ = other.name_;
        flag_ = false;
        metadata_ = other.metadata_;
    }
    return *this;
}

BaseContext::~BaseContext() = default;

ClientContext::~ClientContext() = default;

}  // namespace zem::rpc
