// zem::WeakCallback0, WeakCallback1 and WeakCallback2: callables that the proxy clients hand
// to the RPC and timer services. Each holds a weak pointer to its owner and one member
// function of it; calling it runs the member with the arguments only while the owner still
// exists, and does nothing once it is gone. Copyable values; safe to call from any thread
// (the member itself decides what is safe there).
#pragma once

#include <utility>

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

namespace zem {

template <class Owner>
class WeakCallback0 {
  public:
    using Method = void (Owner::*)();

    WeakCallback0(boost::weak_ptr<Owner> owner, Method method) : owner_(std::move(owner)), method_(method) {}

    void operator()() const {
        if (boost::shared_ptr<Owner> self = owner_.lock()) ((*self).*method_)();
    }

  private:
    boost::weak_ptr<Owner> owner_;
    Method method_;
};

template <class Owner, class A1>
class WeakCallback1 {
  public:
    using Method = void (Owner::*)(A1);

    WeakCallback1(boost::weak_ptr<Owner> owner, Method method) : owner_(std::move(owner)), method_(method) {}

    void operator()(A1 a1) const {
        if (boost::shared_ptr<Owner> self = owner_.lock()) ((*self).*method_)(std::forward<A1>(a1));
    }

  private:
    boost::weak_ptr<Owner> owner_;
    Method method_;
};

template <class Owner, class A1, class A2>
class WeakCallback2 {
  public:
    using Method = void (Owner::*)(A1, A2);

    WeakCallback2(boost::weak_ptr<Owner> owner, Method method) : owner_(std::move(owner)), method_(method) {}

    void operator()(A1 a1, A2 a2) const {
        if (boost::shared_ptr<Owner> self = owner_.lock())
            ((*self).*method_)(std::forward<A1>(a1), std::forward<A2>(a2));
    }

  private:
    boost::weak_ptr<Owner> owner_;
    Method method_;
};

}  // namespace zem
