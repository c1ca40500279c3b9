#pragma once

// The stored events of a queued subscriber: the intake of samples and
// losses, the making of each data event with its instance state, its offer
// to the predicates, and its linking into and out of the queue and its
// instance's list.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>

#include <zeb/ps.hpp>
#include <zeb/ps/queue/QueuedSubscriberImpl.hpp>
#include <zeb/util.hpp>

namespace orv::zeb::ps::queue::detail {

/// a - b, held at the limits of the type instead of overflowing.
inline std::int64_t saturatedSub(std::int64_t a, std::int64_t b) {
    std::int64_t result;
    if (__builtin_sub_overflow(a, b, &result))
        return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    return result;
}

/// One sample (or, without data and with `valid` 0, the loss of data),
/// received at `nowMs` (ms since the Unix epoch).
template <class T, class ST>
void QueuedSubscriberImpl<T, ST>::newData(std::unique_ptr<T> data, double sourceTimestamp, long valid, long nowMs) {
    DataLock lock(*this);
    if (!data) {
        if (valid == 0) return lost(nowMs);
        // A value that did not convert: an event without a sample, not aged.
        addToQueue(nullptr, sourceTimestamp, true, pool.state(InstanceState::Alive),
                   lastSampleTime == 0 ? InstanceEvent::Created : InstanceEvent::Updated, nullptr, nowMs);
        return;
    }
    InstanceState const state = valid != 0 ? InstanceState::Alive : InstanceState::NotAlive;
    InstanceEvent event = valid == 0                ? InstanceEvent::Removed
                          : lastSampleTime == 0 ? InstanceEvent::Created
                                                : InstanceEvent::Updated;
    std::shared_ptr<Instance> instance;
    bool const keyed = data->hasKey();
    if (keyed) {
        auto const found = instances.find(data);
        if (found != instances.end()) {
            instance = found->second;
            std::int64_t const previous = instance->alive.exchange(valid);
            event = valid == 0 ? InstanceEvent::Removed
                    : previous == 1 ? InstanceEvent::Updated
                                    : InstanceEvent::Created;
        } else {
            instance = std::make_shared<Instance>(static_cast<std::size_t>(instanceQueueDepth), valid,
                                                  data->cloneKey());
            instances.emplace(data->cloneKey(), instance);
            event = valid != 0 ? InstanceEvent::Created : InstanceEvent::Removed;
        }
    }
    std::int64_t const sampleTime = util::timestampFromDouble(sourceTimestamp);
    lastSampleTime = sampleTime;
    std::int64_t const age = saturatedSub(nowMs, sampleTime);
    if (latencyMs != 0 && age > latencyMs) return;
    if (deadlineMs != 0 && age > deadlineMs) return;
    // A sample the source marked not valid is kept, but not as valid data.
    addToQueue(std::move(data), sourceTimestamp, valid != 0,
               keyed ? nullptr : pool.state(state), event, std::move(instance), nowMs);
}

template <class T, class ST>
void QueuedSubscriberImpl<T, ST>::lost(long nowMs) {
    if (!instances.empty()) {
        for (auto const& entry : instances) {
            Instance& instance = *entry.second;
            instance.alive.store(0);
            addToQueue(instance.key->cloneKey(), 0.0, false, nullptr, InstanceEvent::Removed, entry.second,
                       nowMs);
        }
    } else if (lastSampleTime != 0) {
        addToQueue(nullptr, 0.0, false, pool.state(InstanceState::NotAlive),
                   InstanceEvent::Removed, nullptr, nowMs);
    }
    lastSampleTime = 0;
}

/// Makes one event, offers it to the predicates in key order and, unless
/// one took it, queues it within the limits. Called with `dataMutex` held.
template <class T, class ST>
void QueuedSubscriberImpl<T, ST>::addToQueue(std::unique_ptr<T> data, double sourceTimestamp, bool valid,
                                             std::unique_ptr<InstanceState> instanceState, InstanceEvent instanceEvent,
                                             std::shared_ptr<Instance> instanceQueue, long nowMs) {
    std::shared_ptr<Event> event = pool.make(sourceTimestamp, std::shared_ptr<T>(std::move(data)), valid,
                                             std::move(instanceState), instanceEvent);
    if (instanceQueue) event->instanceQueue = instanceQueue;
    if (!predicates.empty() && isDelivering()) {
        bool taken = false;
        {
            std::lock_guard<std::mutex> offering(predicateMutex);
            std::shared_ptr<DataEvent<T>> const offered(event);
            for (auto entry = predicates.begin(); entry != predicates.end(); ++entry) {
                if (isCancelled(cancelledAsync, entry->first)) continue;
                int const result = entry->second->matchAndProcess(offered);
                if (result == NoMatch) continue;
                if (result == Keep) break;
                if (result == RemovePredicate) predicates.erase(entry);
                taken = true;
                break;
            }
        }
        if (taken) {
            pool.takeBack(std::move(event));
            return;
        }
    }
    purgeExpired(nowMs);
    enqueue(std::move(event));
}

/// Drops the events at the head of the queue that the Deadline has made
/// too old at `nowMs`; stops at the first one that is not.
template <class T, class ST>
void QueuedSubscriberImpl<T, ST>::purgeExpired(long nowMs) {
    if (deadlineMs == 0) return;
    double const cutoff = util::timestampToDouble(saturatedSub(nowMs, deadlineMs));
    while (!queue.empty() && queue.front()->sourceTimestamp < cutoff) eraseEvent(queue.begin());
}

/// The purge of the reading operations, at the current time; the clock
/// is read only when there is a Deadline.
template <class T, class ST>
void QueuedSubscriberImpl<T, ST>::purgeExpiredNow() {
    if (deadlineMs != 0) purgeExpired(util::currentTimeMillis());
}

/// Takes one event out of the queue; returns the position after it.
template <class T, class ST>
auto QueuedSubscriberImpl<T, ST>::eraseEvent(Position position) -> Position {
    (*position)->removeFromInstanceQueue();
    Position const next = std::next(position);
    pool.takeOut(queue, position);  // clears the queue position of an event held elsewhere
    return next;
}

/// Offers the queued events, oldest first, to `predicate`. A scan that
/// runs callbacks (`callbacks`) ends when the subscriber is closed.
template <class T, class ST>
void QueuedSubscriberImpl<T, ST>::internalReadQueue(Predicate& predicate, bool callbacks) {
    for (auto position = queue.begin(); position != queue.end();) {
        if (callbacks && !isDelivering()) return;
        // The queue's own reference is what the predicate is shown: an event
        // it takes costs no count of its own, and one it leaves goes back.
        std::shared_ptr<DataEvent<T>> offered(std::move(*position));
        int result;
        try {
            result = predicate.matchAndProcess(offered);
        } catch (...) {
            *position = std::static_pointer_cast<Event>(offered);
            throw;
        }
        if (result == Consumed || result == ConsumedStop) {
            Event& event = static_cast<Event&>(*offered);
            event.removeFromInstanceQueue();
            if (offered.use_count() == 1)
                *position = std::static_pointer_cast<Event>(offered);  // nobody took it along: kept
            else
                pool.release(event);
            offered.reset();
            Position const next = std::next(position);
            pool.takeOut(queue, position);
            if (result == ConsumedStop) return;
            position = next;
            continue;
        }
        *position = std::static_pointer_cast<Event>(offered);
        if (result == Keep) return;
        ++position;
    }
}

/// Appends `event` to the queue (and to its instance's list) unless a
/// limit is reached.
template <class T, class ST>
bool QueuedSubscriberImpl<T, ST>::enqueue(std::shared_ptr<Event> event) {
    auto const instance = event->instanceQueue.lock();
    if (queue.size() >= maxQueueSize || (instance && instance->events.size() >= instance->depth)) {
        pool.takeBack(std::move(event));
        return false;
    }
    Event& linked = *event;
    // A kept event brings its record along.
    std::unique_ptr<Position> queuePosition =
        linked.queuePosition ? std::move(linked.queuePosition) : pool.record();
    std::unique_ptr<Position> instancePosition = instance ? pool.record() : nullptr;
    Position const node = pool.append(queue, std::move(event));
    *queuePosition = node;
    linked.queuePosition = std::move(queuePosition);
    if (instance) {
        instance->events.push_back(*node);
        *instancePosition = std::prev(instance->events.end());
        linked.instancePosition = std::move(instancePosition);
    }
    return true;
}

}  // namespace orv::zeb::ps::queue::detail
