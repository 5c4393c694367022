#include "app/alarmsprovider/correlation_id.h"

#include <boost/uuid/uuid_io.hpp>

#include "platform/runtime/uuid_generator.h"

namespace zem::Korvel {

std::string NewCorrelationId() {
    static uuids::UuidGenerator<policy::threading::Locked> generator;
    return boost::uuids::to_string(generator.Generate());
}

}  // namespace zem::Korvel
