#pragma once

// Python callables as subscriber callbacks.
//
// A delivery runs on the thread that hands the subscriber its data (or in
// poll, or in the subscribe call itself) with the subscriber's data lock
// held, and only then takes the interpreter lock. Everything here keeps to
// that order: the callable sits in one shared holder, so the subscriber may
// copy and drop its callbacks under its locks without the interpreter lock;
// subscription handles give the interpreter lock up before they take the
// data lock; and what a script receives in a callback owns what it points
// at, so keeping it past the call is safe.

#include <vedovezu/bindings.hpp>

#include <exception>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <pybind11/functional.h>

#include <vedovezu/unlocked.hpp>
#include <zeb/ps.hpp>

namespace m2tavrin {

namespace detail {

namespace py = pybind11;

using orv::zeb::bindings::GatePass;
using orv::zeb::bindings::installExitHook;
using orv::zeb::bindings::Interruptible;
using orv::zeb::bindings::PythonGate;
using orv::zeb::bindings::Unlocked;
using orv::zeb::bindings::withoutInterpreterLock;

/// The one reference to a Python callable that every copy of its callback
/// shares. Made with the interpreter lock held; the last copy gone drops the
/// reference with the lock, or, once the interpreter is exiting and this
/// thread does not hold the lock, leaves it to the interpreter.
class CallableHolder {
public:
    explicit CallableHolder(py::object f) : callable(std::move(f)) {}
    CallableHolder(CallableHolder const&) = delete;
    CallableHolder& operator=(CallableHolder const&) = delete;

    ~CallableHolder() { orv::zeb::bindings::dropReference(callable); }

    py::object callable;
};

/// The data event a callback receives: the event's answers copied, the
/// sample shared, so a script may keep it after the callback.
template <class T>
class EventSnapshot final : public orv::zeb::ps::DataEvent<T> {
public:
    explicit EventSnapshot(orv::zeb::ps::DataEvent<T> const& event)
        : valid(event.hasValidData()),
          data(event.getData()),
          state(event.getInstanceState()),
          instanceEvent(event.getInstanceEvent()),
          sourceTimestamp(event.getSourceTimestamp()) {}

    bool hasValidData() const override { return valid; }
    std::shared_ptr<T> const& getData() const override { return data; }
    orv::zeb::ps::InstanceState getInstanceState() const override { return state; }
    orv::zeb::ps::InstanceEvent getInstanceEvent() const override { return instanceEvent; }
    double getSourceTimestamp() const override { return sourceTimestamp; }

private:
    bool valid;
    std::shared_ptr<T> data;
    orv::zeb::ps::InstanceState state;
    orv::zeb::ps::InstanceEvent instanceEvent;
    double sourceTimestamp;
};

/// A share of an owner, dropped without the interpreter lock: the owner's
/// end may take locks that a delivery holds while it waits for Python.
template <class Owner>
struct UnlockedRelease {
    std::shared_ptr<Owner> owner;
    template <class U>
    void operator()(U*) {
        withoutInterpreterLock([this] { owner.reset(); });
    }
};

/// The subscriber a callback receives, sharing ownership of the object the
/// middleware calls with (the queue behind the script's subscriber), so a
/// script may keep it after the callback. A subscriber that nothing shares
/// is passed by reference only.
template <class T>
std::shared_ptr<orv::zeb::ps::Subscriber<T>> shareSubscriber(orv::zeb::ps::Subscriber<T>& subscriber) {
    using Subscriber = orv::zeb::ps::Subscriber<T>;
    std::shared_ptr<Subscriber> owner;
    if (auto* shared = dynamic_cast<std::enable_shared_from_this<Subscriber>*>(&subscriber))
        owner = shared->weak_from_this().lock();
    if (!owner) return std::shared_ptr<Subscriber>(&subscriber, [](Subscriber*) {});
    Subscriber* const raw = owner.get();
    return std::shared_ptr<Subscriber>(raw, UnlockedRelease<Subscriber>{std::move(owner)});
}

/// Where a notifier's failure goes while its subscription is being made on
/// this thread: to the caller of the subscribe method, not to the standard
/// error stream.
struct NotifierRegistration {
    std::optional<py::error_already_set> error;
    bool emptyCallable = false;
};

inline NotifierRegistration*& activeNotifierRegistration() {
    static thread_local NotifierRegistration* active = nullptr;
    return active;
}

/// What a script's callable became: a native function that pybind11 made
/// (called directly), a Python callable (held once, shared by every copy of
/// the callback), or nothing (None).
template <class... Args>
class CallableTarget {
public:
    using PythonSide = std::function<void(Args...)>;
    using Native = void (*)(Args...);
    using Wrapper = py::detail::type_caster_std_function_specializations::func_wrapper<void, Args...>;

    /// With the interpreter lock held.
    explicit CallableTarget(PythonSide const& f) {
        if (!f) return;
        if (auto const* function = f.template target<Native>()) {
            native = *function;
        } else if (auto const* wrapper = f.template target<Wrapper>()) {
            python = std::make_shared<CallableHolder>(wrapper->hfunc.f);
        } else {
            other = std::make_shared<PythonSide const>(f);
        }
    }

    Native native = nullptr;
    std::shared_ptr<CallableHolder> python;
    std::shared_ptr<PythonSide const> other;
};

}  // namespace detail

/// The callback of staticSubscribe and staticSubscribeAsync: calls the
/// script's callable with the subscriber and a snapshot of the event, both
/// owning. A Python failure leaves as std::runtime_error with its text,
/// which the subscriber reports (listeners) or drops (poll).
template <class T>
class EventCallbackAdapter {
public:
    using Subscriber = orv::zeb::ps::Subscriber<T>;
    using DataEvent = orv::zeb::ps::DataEvent<T>;
    using PythonSide = std::function<void(Subscriber*, DataEvent*)>;

    /// With the interpreter lock held.
    explicit EventCallbackAdapter(PythonSide const& f) : target(f) {}

    void operator()(Subscriber& subscriber, DataEvent const& event) const {
        if (target.native) {
            target.native(&subscriber, const_cast<DataEvent*>(&event));
            return;
        }
        if (target.other) {
            (*target.other)(&subscriber, const_cast<DataEvent*>(&event));
            return;
        }
        if (!target.python) throw std::bad_function_call();
        detail::GatePass pass;
        if (!pass) return;
        std::shared_ptr<Subscriber> const owner = detail::shareSubscriber(subscriber);
        std::shared_ptr<DataEvent> const snapshot = std::make_shared<detail::EventSnapshot<T>>(event);
        std::optional<std::string> failure;
        {
            orv::zeb::bindings::InterpreterLock locked;
            if (detail::PythonGate::instance().isClosed()) return;
            try {
                pybind11::tuple arguments = pybind11::make_tuple(owner, snapshot);
                orv::zeb::bindings::callInside(target.python->callable, arguments);
            } catch (pybind11::error_already_set const& error) {
                failure = error.what();
            }
        }
        if (failure) throw std::runtime_error(*failure);
    }

private:
    detail::CallableTarget<Subscriber*, DataEvent*> target;
};

/// The callback of staticSubscribeAsyncNotifier: calls the script's callable
/// with the subscriber, owning. On a delivering thread a failure is written
/// to the standard error stream and goes no further; while the subscription
/// is being made it is kept for the subscribe method, which raises it.
template <class T>
class NotifierCallbackAdapter {
public:
    using Subscriber = orv::zeb::ps::Subscriber<T>;
    using PythonSide = std::function<void(Subscriber*)>;

    /// With the interpreter lock held.
    explicit NotifierCallbackAdapter(PythonSide const& f) : target(f) {}

    void operator()(Subscriber& subscriber) const {
        detail::NotifierRegistration* const registration = detail::activeNotifierRegistration();
        if (target.native) {
            target.native(&subscriber);
            return;
        }
        if (target.other) {
            (*target.other)(&subscriber);
            return;
        }
        if (!target.python) {
            if (registration)
                registration->emptyCallable = true;
            else
                report(std::bad_function_call().what());
            return;
        }
        detail::GatePass pass;
        if (!pass) return;
        std::shared_ptr<Subscriber> const owner = detail::shareSubscriber(subscriber);
        std::optional<std::string> failure;
        {
            orv::zeb::bindings::InterpreterLock locked;
            if (detail::PythonGate::instance().isClosed()) return;
            try {
                pybind11::tuple arguments = pybind11::make_tuple(owner);
                orv::zeb::bindings::callInside(target.python->callable, arguments);
            } catch (pybind11::error_already_set& error) {
                if (registration)
                    registration->error.emplace(std::move(error));
                else
                    failure = error.what();
            } catch (std::exception const& error) {
                failure = error.what();
            }
        }
        if (failure) report(*failure);
    }

private:
    static void report(std::string const& text) {
        std::cerr << std::string("Exception occurred in notifier: ") + text + "\n";
    }

    detail::CallableTarget<Subscriber*> target;
};

/// A subscription handle that gives up the interpreter lock, when its thread
/// holds it, to close or end its subscription: both take the subscriber's
/// data lock, which a delivery into Python holds while it waits for the
/// interpreter lock.
class UnlockingSubscription final : public orv::zeb::ps::Subscription {
public:
    explicit UnlockingSubscription(std::unique_ptr<orv::zeb::ps::Subscription> h) : handle(std::move(h)) {}
    UnlockingSubscription(UnlockingSubscription const&) = delete;
    UnlockingSubscription& operator=(UnlockingSubscription const&) = delete;

    void close() override {
        detail::withoutInterpreterLock([this] { handle->close(); });
    }

    ~UnlockingSubscription() override {
        detail::withoutInterpreterLock([this] { handle.reset(); });
    }

private:
    std::unique_ptr<orv::zeb::ps::Subscription> handle;
};

}  // namespace m2tavrin
