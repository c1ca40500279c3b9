#pragma once

// The read side of a queued subscriber: read, readInstance and the loaned
// reads, readDataEvents and poll with their waits, which close() ends.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <zeb/exceptions.hpp>
#include <zeb/ps.hpp>
#include <zeb/ps/queue/NoopLoanedDataEntityImpl.hpp>
#include <zeb/ps/queue/QueuedSubscriberImpl.hpp>

namespace orv::zeb::ps::queue::detail {

/// Up to `n` samples (0: all), oldest first; events without valid data
/// on the way are dropped.
template <class T, class ST>
std::vector<std::shared_ptr<T>> QueuedSubscriberImpl<T, ST>::read(std::size_t n) {
    stateCheck();
    std::size_t const limit = n == 0 ? std::numeric_limits<std::size_t>::max() : n;
    DataLock lock(*this);
    purgeExpiredNow();
    std::size_t const size = std::min(limit, queue.size());
    if (size == 0) return {};
    std::vector<std::shared_ptr<T>> result(size);
    std::size_t count = 0;
    auto position = queue.begin();
    for (; position != queue.end() && count < size; ++position) {
        Event& event = **position;
        event.removeFromInstanceQueue();
        if (EventPool<T, ST>::alone(*position)) {
            // Nobody else sees this event again: its sample moves out, the
            // rest is kept for a new one.
            if (event.hasValidData()) result[count++] = std::move(event.data);
            EventPool<T, ST>::retire(event);
        } else {
            if (event.hasValidData()) result[count++] = event.getData();
            pool.release(event);
            position->reset();
        }
    }
    pool.takeOutFront(queue, position);
    result.resize(count);
    return result;
}

/// The oldest valid sample of the instance named by `key`, or nothing.
template <class T, class ST>
std::shared_ptr<T> QueuedSubscriberImpl<T, ST>::readInstance(T const& key) {
    stateCheck();
    DataLock lock(*this);
    purgeExpiredNow();
    std::unique_ptr<T> copy = obtainImpl<T, ST>(key).clone();
    if (instances.empty()) return nullptr;
    auto const found = instances.find(copy);
    copy.reset();
    if (found == instances.end()) return nullptr;
    auto& events = found->second->events;
    while (!events.empty()) {
        std::shared_ptr<Event> const event = events.front();
        if (event->queuePosition) {
            queue.erase(*event->queuePosition);
            event->queuePosition.reset();
        }
        events.pop_front();
        event->instancePosition.reset();
        if (event->hasValidData()) {
            if (events.empty()) instances.erase(found);
            return event->getData();
        }
    }
    instances.erase(found);
    return nullptr;
}

template <class T, class ST>
bool QueuedSubscriberImpl<T, ST>::readInstance(T const& key, T& value) {
    std::shared_ptr<T> const sample = this->readInstance(key);
    if (!sample) return false;
    ST const& source = obtainImpl<T, ST>(*sample);
    auto* const target = dynamic_cast<ST*>(&value);
    if (!target)
        throw IllegalStateException("data type for instance or value is incorrect. Not a DDS supported type");
    *target = source;
    return true;
}

template <class T, class ST>
std::shared_ptr<LoanedDataEntity<T>> QueuedSubscriberImpl<T, ST>::loanedRead() {
    auto const samples = this->read(1);
    if (samples.empty()) return nullptr;
    return std::make_shared<NoopLoanedDataEntityImpl<T, ST>>(samples.front());
}

template <class T, class ST>
std::shared_ptr<LoanedDataEntity<T>> QueuedSubscriberImpl<T, ST>::loanedReadInstance(T const& key) {
    auto const sample = this->readInstance(key);
    if (!sample) return nullptr;
    return std::make_shared<NoopLoanedDataEntityImpl<T, ST>>(sample);
}

/// Moves up to `n` (0: all) events that match `filter` into `events`,
/// then waits up to `timeout` for more, taking them as they arrive.
template <class T, class ST>
std::size_t QueuedSubscriberImpl<T, ST>::readDataEvents(DataEventFilter<T> const& filter,
                                                        std::vector<std::shared_ptr<DataEvent<T>>>& events,
                                                        std::size_t n, std::chrono::milliseconds const& timeout) {
    stateCheck();
    if (timeout.count() < 0) throw ZebException("negative timeout given to readDataEvents");
    checkInstance(filter);
    auto const self = sharedFromThis();  // the caller may let go of us while we wait
    std::size_t const before = events.size();
    std::atomic<std::size_t> count{0};
    DataLock lock(*this);
    purgeExpiredNow();
    // A filter that lets every event through takes the head of the queue.
    if (!filter.instance && filter.instanceState == InstanceState::Any &&
        (filter.instanceEvents.empty() || filter.instanceEvents.size() == 3))
        events.reserve(events.size() + (n == 0 ? queue.size() : std::min(n, queue.size())));
    count = takeMatching(filter, events, n, count);
    if ((n != 0 && count.load() == n) || timeout.count() == 0) return count.load();

    auto const state = std::make_shared<WaitState>();
    std::string const key = freshKey(predicates);
    predicates.emplace(key, std::make_shared<DataEventPredicateReadEventsListener<T, ST>>(
                                filter, events, n, count, &state->mutex, &state->condition));
    lock.unlock();
    try {
        if (registerWaiter(state)) {
            auto const deadline = steadyDeadline(std::chrono::steady_clock::now(), timeout);
            auto const done = [&] { return (n != 0 && count.load() >= n) || state->closed; };
            waitUntil(*state, deadline, done);
            deregisterWaiter(state);
        }
    } catch (interruption::Abandoned const&) {
        deregisterWaiter(state);
        putBack(key, events, before);
        throw;
    } catch (...) {
        deregisterWaiter(state);
        removePredicate(key);
        throw;
    }
    DataLock relock(*this);
    predicates.erase(key);
    return count.load();
}

/// The first pass of readDataEvents, what its scan predicate would do in
/// one walk: the queued events that pass `filter`, oldest first and up to
/// `n` (0: all), go to `events` with the queue's own reference, so that
/// handing one over costs no count. Returns how many went.
template <class T, class ST>
std::size_t QueuedSubscriberImpl<T, ST>::takeMatching(DataEventFilter<T> const& filter,
                                                      std::vector<std::shared_ptr<DataEvent<T>>>& events,
                                                      std::size_t n, std::atomic<std::size_t>& count) {
    DataEventPredicateReadEvents<T, ST> const rule(filter, events, n, count, nullptr, nullptr);
    std::size_t taken = 0;
    // The nodes emptied at the head of the queue, before the first event
    // left there, leave the queue together at the end.
    bool left = false;
    Position firstLeft = queue.end();
    Position position = queue.begin();
    try {
        while (position != queue.end() && (n == 0 || taken < n)) {
            if (!rule.matches(**position, filter)) {
                if (!left) firstLeft = position;
                left = true;
                ++position;
                continue;
            }
            events.push_back(std::move(*position));
            ++taken;
            Event& event = static_cast<Event&>(*events.back());
            event.removeFromInstanceQueue();
            pool.release(event);
            Position const next = std::next(position);
            if (left) pool.takeOut(queue, position);
            position = next;
        }
    } catch (...) {
        pool.takeOutEmptied(queue, left ? firstLeft : position);
        throw;
    }
    pool.takeOutEmptied(queue, left ? firstLeft : position);
    return taken;
}

/// Runs the callbacks of the synchronous subscriptions: for the queued
/// events they want, then, up to `timeout` from the call, for new ones
/// as they arrive. Returns how many callbacks ran (at most `n`, 0: no
/// limit).
template <class T, class ST>
std::size_t QueuedSubscriberImpl<T, ST>::poll(std::size_t n, std::chrono::milliseconds const& timeout) {
    stateCheck();
    auto const start = std::chrono::steady_clock::now();
    if (timeout.count() < 0) throw ZebException("negative timeout given to poll");
    auto const self = sharedFromThis();  // callbacks may let go of our owners
    std::atomic<std::size_t> callCount{0};
    DataLock lock(*this);
    purgeExpiredNow();
    {
        DataEventPredicatePoll<T, ST> scan(n, callCount, syncSubscriptions, *this, cancelledSync);
        internalReadQueue(scan, true);
    }
    if ((n != 0 && callCount.load() == n) || timeout.count() == 0) return callCount.load();

    std::atomic<std::size_t> handedOver{callCount.load()};
    auto const state = std::make_shared<WaitState>();
    PendingList<T> pending;
    std::string const key = freshKey(predicates);
    predicates.emplace(key, std::make_shared<DataEventPredicatePollListener<T, ST>>(
                                n, handedOver, syncSubscriptions, *this, cancelledSync, state->mutex,
                                state->condition, pending));
    lock.unlock();
    try {
        if (registerWaiter(state)) {
            runHandedOver(*state, pending, n, callCount, steadyDeadline(start, timeout));
            deregisterWaiter(state);
        }
    } catch (...) {
        deregisterWaiter(state);
        endPoll(key, pending);
        throw;
    }
    endPoll(key, pending);
    return callCount.load();
}

/// Lists a waiting call for close; false when the subscriber is closed
/// already, and the call should not wait.
template <class T, class ST>
bool QueuedSubscriberImpl<T, ST>::registerWaiter(std::shared_ptr<WaitState> const& state) {
    std::lock_guard<std::mutex> lock(stateMutex);
    if (closed) return false;
    waiters.push_back(state);
    return true;
}

template <class T, class ST>
void QueuedSubscriberImpl<T, ST>::deregisterWaiter(std::shared_ptr<WaitState> const& state) noexcept {
    std::lock_guard<std::mutex> lock(stateMutex);
    waiters.erase(std::remove(waiters.begin(), waiters.end(), state), waiters.end());
}

template <class T, class ST>
template <class Done>
void QueuedSubscriberImpl<T, ST>::waitUntil(WaitState& state,
                                            std::optional<std::chrono::steady_clock::time_point> const& deadline,
                                            Done done) {
    (void)waitOn(state, deadline, done);
}

/// The waiting phase of poll: runs the handed-over callbacks on this
/// thread, with no lock held, until the count, the deadline or close.
template <class T, class ST>
void QueuedSubscriberImpl<T, ST>::runHandedOver(WaitState& state, PendingList<T>& pending, std::size_t n,
                                                std::atomic<std::size_t>& callCount,
                                                std::optional<std::chrono::steady_clock::time_point> const& deadline) {
    for (;;) {
        if (deadline && std::chrono::steady_clock::now() >= *deadline) return;
        typename PendingList<T>::value_type next;
        (void)waitOn(state, deadline, [&] { return !pending.empty() || state.closed; });
        {
            std::unique_lock<std::mutex> lock(state.mutex);
            if (state.closed || pending.empty()) return;
            next = std::move(pending.front());
            pending.pop_front();
        }
        try {
            std::get<1>(next)(*this, *std::get<0>(next));
        } catch (...) {
            // A synchronous callback's failure is its own affair; it counts as run.
        }
        if (++callCount == n) return;
    }
}

/// Removes readDataEvents' listener after an abandoned wait: the events
/// the call took (from `events[from]` on) go back to the tail of the
/// queue, in order, since nobody will read them from `events`.
template <class T, class ST>
void QueuedSubscriberImpl<T, ST>::putBack(std::string const& key, std::vector<std::shared_ptr<DataEvent<T>>>& events,
                                          std::size_t from) {
    DataLock lock(*this);
    predicates.erase(key);
    for (std::size_t i = from; i < events.size(); ++i) enqueue(std::static_pointer_cast<Event>(std::move(events[i])));
    events.resize(from);
}

/// Removes poll's listener; the events handed over but not run go back
/// to the tail of the queue, in order, for the readers.
template <class T, class ST>
void QueuedSubscriberImpl<T, ST>::endPoll(std::string const& key, PendingList<T>& pending) {
    DataLock lock(*this);
    predicates.erase(key);
    for (auto const& entry : pending) enqueue(std::static_pointer_cast<Event>(std::get<0>(entry)));
}

template <class T, class ST>
void QueuedSubscriberImpl<T, ST>::removePredicate(std::string const& key) noexcept {
    try {
        DataLock lock(*this);
        predicates.erase(key);
    } catch (...) {
        // Only a lock the system refuses gets here.
    }
}

}  // namespace orv::zeb::ps::queue::detail
