// The process-wide "framework" work group.
#pragma once

#include "framework/workgroup/work_group.h"
#include "platform/metrics/metric_registry.h"
#include "platform/runtime/asio_zem_provider.h"

namespace zem {

// Creates the "framework" group (unbounded) on the provider's metric registry,
// stores it process-wide (releasing any earlier group) and starts it with 10
// threads. Call from the start-up thread; throws what WorkGroup::Start throws.
void CreateFrameworkWorkGroup(AsioZemProvider& provider);
// The same on a given registry, which must outlive the group.
void CreateFrameworkWorkGroup(metrics::MetricRegistry& registry);

// Stops the framework group (its workers drain the queue), then releases it.
// Does nothing when there is none.
void DestroyFrameworkWorkGroup();

// The framework group, without taking a reference; null before
// CreateFrameworkWorkGroup and after DestroyFrameworkWorkGroup. Any thread.
WorkGroup* GetFrameworkWorkGroup();

}  // namespace zem
