// Intrusive reference counting for the agent's long-lived objects:
// zem::IRefCountable, zem::RefCounted<T, Base>, zem::intrusive_ptr_add_ref and
// zem::intrusive_ptr_release. The metrics platform layer defines them, since
// its values are counted the same way; the framework uses that one definition.
#pragma once

#include <boost/intrusive_ptr.hpp>

#include "platform/metrics/ref_counted.h"
