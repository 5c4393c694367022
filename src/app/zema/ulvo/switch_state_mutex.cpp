/*
 * Defines the mutex; std::mutex's constexpr constructor needs no run-time initialisation.
 */
#include "app/zema/ulvo/switch_state_mutex.h"

namespace zem::zema {

std::mutex SwitchStateMutex;

}  // namespace zem::zema
