// A unit of work that a work group runs on one of its threads.
#pragma once

#include <cstdint>
#include <memory>

#include <boost/intrusive_ptr.hpp>

#include "framework/refcounted.h"

namespace zem {

// Abstract unit of work. A posting site wraps it in a shared pointer; the queue
// and the worker that runs it share that pointer. The enqueue time (steady
// clock, nanoseconds) is 0 until WorkGroup::Post stamps it.
class WorkItem {
  public:
    WorkItem() = default;
    virtual ~WorkItem() = default;

    WorkItem(const WorkItem&) = delete;
    WorkItem& operator=(const WorkItem&) = delete;

    // Does the work; runs once, on a worker thread, with no lock of the group
    // held. An exception that leaves it is caught and logged by the worker.
    virtual void Run() = 0;

    uint64_t GetEnqueueTime() const { return enqueueTime_; }
    void SetEnqueueTime(uint64_t steadyNs) { enqueueTime_ = steadyNs; }

  private:
    uint64_t enqueueTime_ = 0;
};

// A work item that calls one member function of a reference-counted T. The item
// holds a reference to the object from construction to destruction, so the
// object lives at least as long as the item.
template <typename T>
class WorkItemImpl final : public WorkItem {
  public:
    using Method = void (T::*)();

    WorkItemImpl(boost::intrusive_ptr<T> object, Method method)
        : method_(method), object_(std::move(object)) {}
    WorkItemImpl(Method method, boost::intrusive_ptr<T> object)
        : method_(method), object_(std::move(object)) {}

    void Run() override { ((*object_).*method_)(); }

    T* object() const { return object_.get(); }

  private:
    Method method_;
    boost::intrusive_ptr<T> object_;
};

// The shared pointer that WorkGroup::Post takes, for object->*method.
template <typename T>
std::shared_ptr<WorkItem> MakeWorkItem(T* object, void (T::*method)()) {
    return std::make_shared<WorkItemImpl<T>>(boost::intrusive_ptr<T>(object), method);
}

}  // namespace zem
