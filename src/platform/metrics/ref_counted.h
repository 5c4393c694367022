// Intrusive reference counting shared by every layer of the agent.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

namespace zem {

// The two reference-counting operations of an intrusively counted object.
// Implementations must make both safe to call from any thread.
class IRefCountable {
  public:
    virtual ~IRefCountable() = default;

    // Adds one reference.
    virtual void AddRef() const = 0;
    // Drops one reference; the last one destroys the object.
    virtual void Release() const = 0;
};

// Base of every reference-counted object: T is the derived class, Base is
// IRefCountable or an interface derived from it. The count starts at 0; the
// creator's first intrusive pointer makes it 1 and the last Release deletes the
// object. AddRef and Release may be called from any thread.
template <typename T, typename Base = IRefCountable>
class RefCounted : public Base {
  public:
    void AddRef() const override { refCount_.fetch_add(1, std::memory_order_relaxed); }

    void Release() const override {
        if (refCount_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
    }

    // The current count; only meaningful while the caller holds a reference.
    uint32_t RefCount() const { return refCount_.load(std::memory_order_acquire); }

  protected:
    RefCounted() = default;
    // Forwards its arguments to an interface base that takes some.
    template <typename... Args>
    explicit RefCounted(Args&&... args) : Base(std::forward<Args>(args)...) {}
    // A copy is a new object with no references yet.
    RefCounted(const RefCounted& other) : Base(other) {}
    RefCounted& operator=(const RefCounted& other) {
        Base::operator=(other);
        return *this;
    }
    ~RefCounted() override = default;

  private:
    mutable std::atomic<uint32_t> refCount_{0};
};

// Hooks that make every IRefCountable usable with boost::intrusive_ptr.
inline void intrusive_ptr_add_ref(const IRefCountable* p) {
    p->AddRef();
}
inline void intrusive_ptr_release(const IRefCountable* p) {
    p->Release();
}

}  // namespace zem
