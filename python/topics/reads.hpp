#pragma once

// The work behind the members of "<T>Subscriber" and "<T>MrvSubscriber" and
// the data class's subscribe methods. Each handler converts with the
// interpreter lock held, gives it up around the subscriber's operation
// (which takes the subscriber's locks, may wait, and may run callbacks that
// take the interpreter lock themselves) and builds its result with the lock
// again. The calls that wait for data (readDataEvents, poll, readMostRecent)
// let Ctrl-C through on the main thread (Interruptible). What the operation
// reads while the lock is free (filters, keys) is
// a copy made before, so other Python threads may change the originals.

#include <vedovezu/bindings.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include <vedovezu/timeout.hpp>

#include <zeb/ps.hpp>

#include "topics/callbacks.hpp"

namespace m2tavrin::handlers {

namespace ps = orv::zeb::ps;

/// A copy of a key, made with the interpreter lock held.
template <class T>
std::unique_ptr<T> copyOf(T const& key) {
    return key.clone();
}

template <class T>
void close(ps::Subscriber<T>& subscriber) {
    detail::withoutInterpreterLock([&] { subscriber.close(); });
}

template <class T>
std::shared_ptr<T> createDataEntity(ps::Subscriber<T>& subscriber) {
    return static_cast<ps::DataEntityFactory<T>&>(subscriber).createDataEntity();
}

template <class T>
std::vector<std::shared_ptr<T>> read(ps::Subscriber<T>& subscriber, unsigned long n) {
    detail::Unlocked unlocked;
    return subscriber.read(n);
}

template <class T>
std::shared_ptr<T> readInstance(ps::Subscriber<T>& subscriber, T const& key) {
    std::unique_ptr<T> const copy = copyOf(key);
    detail::Unlocked unlocked;
    return subscriber.readInstance(*copy);
}

template <class T>
bool readInstanceValue(ps::Subscriber<T>& subscriber, T const& key, T& out) {
    std::unique_ptr<T> const copy = copyOf(key);
    detail::Unlocked unlocked;
    return subscriber.readInstance(*copy, out);
}

template <class T>
std::shared_ptr<ps::LoanedDataEntity<T>> loanedRead(ps::Subscriber<T>& subscriber) {
    detail::Unlocked unlocked;
    return subscriber.loanedRead();
}

template <class T>
std::shared_ptr<ps::LoanedDataEntity<T>> loanedReadInstance(ps::Subscriber<T>& subscriber, T& key) {
    std::unique_ptr<T> const copy = copyOf(static_cast<T const&>(key));
    detail::Unlocked unlocked;
    return subscriber.loanedReadInstance(*copy);
}

template <class T>
std::vector<std::shared_ptr<ps::DataEvent<T>>> readDataEvents(ps::Subscriber<T>& subscriber,
                                                               ps::DataEventFilter<T> const& filter,
                                                               unsigned long n,
                                                               std::chrono::milliseconds const& timeout) {
    ps::DataEventFilter<T> const copy(filter);
    std::vector<std::shared_ptr<ps::DataEvent<T>>> result;
    {
        detail::Interruptible interruptible;
        // Declared inside, so events taken before a failure go before the
        // lock is taken back.
        std::vector<std::shared_ptr<ps::DataEvent<T>>> events;
        subscriber.readDataEvents(copy, events, n, timeout);
        result.swap(events);
    }
    return result;
}

template <class T>
unsigned long poll(ps::Subscriber<T>& subscriber, unsigned long n, std::chrono::milliseconds const& timeout) {
    detail::Interruptible interruptible;
    return subscriber.poll(n, timeout);
}

template <class T>
void closeMrv(ps::MrvSubscriber<T>& subscriber) {
    detail::withoutInterpreterLock([&] { subscriber.close(); });
}

template <class T>
std::vector<std::shared_ptr<T>> readMostRecent(ps::MrvSubscriber<T>& subscriber,
                                               std::chrono::milliseconds const& timeout) {
    detail::Interruptible interruptible;
    return subscriber.readMostRecent(timeout);
}

// ---- subscriptions ----------------------------------------------------

template <class T>
using EventFunction = std::function<void(ps::Subscriber<T>*, ps::DataEvent<T>*)>;
template <class T>
using NotifierFunction = std::function<void(ps::Subscriber<T>*)>;

/// The handle as Python keeps it: closing or dropping it never holds the
/// interpreter lock while it waits for the subscriber.
inline std::unique_ptr<ps::Subscription> forPython(std::unique_ptr<ps::Subscription> handle) {
    if (!handle) return handle;
    return std::make_unique<UnlockingSubscription>(std::move(handle));
}

/// Runs one of the subscriber's subscribe operations without the
/// interpreter lock, on a copy of the filter.
template <class T, class Callback, class Subscribe>
std::unique_ptr<ps::Subscription> subscribeWith(ps::DataEventFilter<T> const& filter, Callback callback,
                                                Subscribe&& subscribe) {
    ps::DataEventFilter<T> const copy(filter);
    std::unique_ptr<ps::Subscription> handle;
    {
        detail::Unlocked unlocked;
        handle = subscribe(copy, std::move(callback));
    }
    return forPython(std::move(handle));
}

template <class T>
std::unique_ptr<ps::Subscription> staticSubscribe(ps::Subscriber<T>& subscriber, ps::DataEventFilter<T>& filter,
                                                  EventFunction<T>& callable) {
    typename ps::Subscriber<T>::EventCallback callback(EventCallbackAdapter<T>{callable});
    return subscribeWith<T>(filter, std::move(callback), [&](auto const& f, auto&& c) {
        return subscriber.subscribe(f, std::move(c));
    });
}

template <class T>
std::unique_ptr<ps::Subscription> staticSubscribeAsync(ps::Subscriber<T>& subscriber,
                                                       ps::DataEventFilter<T>& filter, EventFunction<T>& callable) {
    typename ps::Subscriber<T>::EventCallback callback(EventCallbackAdapter<T>{callable});
    return subscribeWith<T>(filter, std::move(callback), [&](auto const& f, auto&& c) {
        return subscriber.subscribeAsync(f, std::move(c));
    });
}

/// A notifier that fails while the subscription is being made (on this
/// thread, for an event already queued) ends the subscription again and
/// its failure reaches the caller; the event stays queued.
template <class T>
std::unique_ptr<ps::Subscription> staticSubscribeAsyncNotifier(ps::Subscriber<T>& subscriber,
                                                               ps::DataEventFilter<T>& filter,
                                                               NotifierFunction<T>& callable) {
    typename ps::Subscriber<T>::NotifierCallback callback(NotifierCallbackAdapter<T>{callable});
    detail::NotifierRegistration registration;
    auto handle = subscribeWith<T>(filter, std::move(callback), [&](auto const& f, auto&& c) {
        detail::activeNotifierRegistration() = &registration;
        struct Reset {
            ~Reset() { detail::activeNotifierRegistration() = nullptr; }
        } reset;
        return subscriber.subscribeAsync(f, std::move(c));
    });
    if (registration.error || registration.emptyCallable) {
        handle.reset();
        if (registration.error) throw std::move(*registration.error);
        throw std::bad_function_call();
    }
    return handle;
}

}  // namespace m2tavrin::handlers
