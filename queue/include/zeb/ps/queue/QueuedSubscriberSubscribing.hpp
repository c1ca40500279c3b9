#pragma once

// The subscriptions of a queued subscriber: subscribe and subscribeAsync
// with their filter checks, the first delivery of the queued events to a
// new listener, and the ending of subscriptions, also from inside a
// callback.

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>

#include <zeb/ps.hpp>
#include <zeb/ps/queue/QueuedSubscriberImpl.hpp>

namespace orv::zeb::ps::queue::detail {

template <class T, class ST>
std::unique_ptr<Subscription> QueuedSubscriberImpl<T, ST>::subscribe(DataEventFilter<T> const& filter,
                                                                     EventCallback callback) {
    stateCheck();
    checkInstance(filter);
    auto const self = sharedFromThis();
    DataLock lock(*this);
    filterCheck(filter);
    std::string const key = freshKey(syncSubscriptions);
    auto handle = std::make_unique<SyncQueuedSubscription<T, ST>>(key, self);
    try {
        syncSubscriptions.emplace(key, std::make_tuple(key, filter, std::move(callback)));
    } catch (...) {
        handle->closed = true;  // nothing to end
        throw;
    }
    return handle;
}

template <class T, class ST>
std::unique_ptr<Subscription> QueuedSubscriberImpl<T, ST>::subscribeAsync(
    DataEventFilter<T> const& filter, EventCallback callback) {
    stateCheck();
    checkInstance(filter);
    std::shared_ptr<Predicate> predicate =
        std::make_shared<DataEventPredicateAsyncSubscriptionListener<T, ST>>(filter, std::move(callback), this);
    auto const self = sharedFromThis();  // callbacks of the first scan may let go of our owners
    DataLock lock(*this);
    return asyncSubscriptionInternal(filter, predicate);
}

template <class T, class ST>
std::unique_ptr<Subscription> QueuedSubscriberImpl<T, ST>::subscribeAsync(
    DataEventFilter<T> const& filter, NotifierCallback callback) {
    stateCheck();
    checkInstance(filter);
    std::shared_ptr<Predicate> predicate =
        std::make_shared<DataEventPredicateAsyncSubscriptionNotifier<T, ST>>(filter, std::move(callback), this);
    auto const self = sharedFromThis();
    DataLock lock(*this);
    return asyncSubscriptionInternal(filter, predicate);
}

/// The common step of both forms of subscribeAsync, with `dataMutex`
/// held: the queued events first, then every new one.
template <class T, class ST>
std::unique_ptr<Subscription> QueuedSubscriberImpl<T, ST>::asyncSubscriptionInternal(
    DataEventFilter<T> const& filter, std::shared_ptr<Predicate>& predicate) {
    std::string const key = freshKey(predicates);
    filterCheck(filter);
    purgeExpiredNow();
    internalReadQueue(*predicate, true);
    auto handle = std::make_unique<AsyncQueuedSubscription<T, ST>>(key, sharedFromThis());
    try {
        predicates.emplace(key, predicate);
    } catch (...) {
        handle->closed = true;  // nothing to end
        throw;
    }
    return handle;
}

/// Refuses a filter that overlaps a synchronous subscription's, or one
/// that selects every event while anything is registered.
template <class T, class ST>
void QueuedSubscriberImpl<T, ST>::filterCheck(DataEventFilter<T> const& filter) {
    if (syncSubscriptions.empty() && predicates.empty()) return;
    if (!filter.instance && filter.instanceState == InstanceState::Any && filter.instanceEvents.size() == 3)
        throw std::runtime_error("filter intersection");
    for (auto const& entry : syncSubscriptions)
        if (filterIntersect(filter, std::get<1>(entry.second))) throw std::runtime_error("filter intersection");
    for (auto const& entry : predicates) {
        std::unique_ptr<DataEventFilter<T>> const other = entry.second->getFilter();
        if (other && filterIntersect(filter, *other)) throw std::runtime_error("filter intersection");
    }
}

/// Whether some event could pass both filters.
template <class T, class ST>
bool QueuedSubscriberImpl<T, ST>::filterIntersect(DataEventFilter<T> const& a, DataEventFilter<T> const& b) {
    if (a.instance && b.instance && !a.instance->keyEquals(*b.instance)) return false;
    if (a.instanceState != InstanceState::Any && b.instanceState != InstanceState::Any &&
        a.instanceState != b.instanceState)
        return false;
    if (!a.instanceEvents.empty() && !b.instanceEvents.empty() &&
        std::none_of(a.instanceEvents.begin(), a.instanceEvents.end(),
                     [&](InstanceEvent e) { return b.instanceEvents.count(e) != 0; }))
        return false;
    return true;
}

/// Ends the subscription under `key`. From inside a callback of this
/// subscriber the entry stops receiving at once and leaves its map when
/// the callback's lock is released.
template <class T, class ST>
void QueuedSubscriberImpl<T, ST>::endSubscription(SubscriptionKind kind, std::string const& key) {
    if (dataHeldByThisThread()) {
        bool const present = kind == SubscriptionKind::Sync ? syncSubscriptions.count(key) != 0
                                                            : predicates.count(key) != 0;
        if (present) (kind == SubscriptionKind::Sync ? cancelledSync : cancelledAsync).push_back(key);
        return;
    }
    DataLock lock(*this);
    if (kind == SubscriptionKind::Sync)
        syncSubscriptions.erase(key);
    else
        predicates.erase(key);
}

/// Takes the subscriptions closed from inside a callback out of their
/// maps; called as `dataMutex` is released. Erasing may end further
/// subscriptions (a callback's target holding a handle), hence the loop.
template <class T, class ST>
void QueuedSubscriberImpl<T, ST>::eraseCancelled() noexcept {
    while (!cancelledSync.empty() || !cancelledAsync.empty()) {
        CancelledKeys sync;
        CancelledKeys async;
        sync.swap(cancelledSync);
        async.swap(cancelledAsync);
        for (auto const& key : sync) syncSubscriptions.erase(key);
        for (auto const& key : async) predicates.erase(key);
    }
}

}  // namespace orv::zeb::ps::queue::detail
