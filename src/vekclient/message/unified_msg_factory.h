// The feature messages a conversion needs: each application-specific client supplies them for
// its own feature. Implementations are called from whatever thread converts a message.
#pragma once

#include <string>

#include <google/protobuf/message.h>

namespace zem {

class VekClientMessageFactory {
  public:
    virtual ~VekClientMessageFactory() = default;

    // A new feature host unified message for `typeName`, owned by the caller; null when the
    // feature has none.
    virtual google::protobuf::Message* GetHostUnifiedMsg(const std::string& typeName) = 0;
    // A new feature management-plane unified message for `typeName`, owned by the caller; null
    // when the feature has none.
    virtual google::protobuf::Message* GetMpUnifiedMsg(const std::string& typeName) = 0;
    // The request message of `typeName` inside `unified` (owned by it), ready to fill; null when
    // `unified` has no such request.
    virtual google::protobuf::Message* GetRequestMsg(google::protobuf::Message* unified,
                                                     const std::string& typeName) = 0;
};

}  // namespace zem
