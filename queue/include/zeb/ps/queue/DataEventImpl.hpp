#pragma once

// One data event as it passes through a queued subscriber, and the queue of
// events of one instance of a keyed structure.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>

#include <zeb/ps.hpp>

namespace orv::zeb::ps::queue {

template <class T, class ST>
class DataEventImpl;

/// The queued events of one instance of a keyed structure. Owned by the
/// subscriber's instance map; events refer to it only weakly.
template <class T, class ST>
class InstanceQueue : public std::enable_shared_from_this<InstanceQueue<T, ST>> {
public:
    using EventList = std::list<std::shared_ptr<DataEventImpl<T, ST>>>;

    InstanceQueue(std::size_t depthLimit, std::int64_t aliveFlag, std::unique_ptr<T> instanceKey)
        : depth(depthLimit), alive(aliveFlag), key(std::move(instanceKey)) {}

    /// Oldest first; every event in it is also in the subscriber's queue.
    EventList events;
    /// A new event is not queued while `events` holds this many.
    std::size_t depth;
    /// The validity of the instance's latest sample (1 or 0), cleared on a
    /// loss. Written under the subscriber's data lock, read by events on any
    /// thread.
    std::atomic<std::int64_t> alive;
    /// Key-only copy of the instance's first sample.
    std::unique_ptr<T> key;
};

/// A received sample (or the loss of data) with its validity, instance state,
/// instance event and source time. Only the subscriber links and unlinks
/// it, under its data lock; readers see the DataEvent<T> operations only.
template <class T, class ST>
class DataEventImpl : public DataEvent<T> {
public:
    using Position = typename InstanceQueue<T, ST>::EventList::iterator;

    DataEventImpl(double sourceTime, std::shared_ptr<T> sample, bool validFlag, std::unique_ptr<InstanceState> state,
                  InstanceEvent event)
        : sourceTimestamp(sourceTime),
          data(std::move(sample)),
          valid(validFlag),
          instanceState(std::move(state)),
          instanceEvent(event) {}

    bool hasValidData() const override { return valid && data; }
    std::shared_ptr<T> const& getData() const override { return data; }

    /// A live instance queue decides; once it is gone, the state stored in
    /// the event; without either, NotAlive.
    InstanceState getInstanceState() const override {
        if (auto const owner = instanceQueue.lock())
            return owner->alive.load() != 0 ? InstanceState::Alive : InstanceState::NotAlive;
        if (instanceState) return *instanceState;
        return InstanceState::NotAlive;
    }

    InstanceEvent getInstanceEvent() const override { return instanceEvent; }
    double getSourceTimestamp() const override { return sourceTimestamp; }

    /// Takes the event out of its instance's list, if it is linked there,
    /// and keeps the instance state it reports now for when the instance
    /// queue is gone. Does nothing for an event that was never linked.
    void removeFromInstanceQueue() {
        auto const owner = instanceQueue.lock();
        if (!owner || !instancePosition) return;
        owner->events.erase(*instancePosition);
        if (!instanceState)
            instanceState = std::make_unique<InstanceState>(owner->alive.load() != 0 ? InstanceState::Alive
                                                                                     : InstanceState::NotAlive);
        instancePosition.reset();
    }

    std::weak_ptr<InstanceQueue<T, ST>> instanceQueue;
    std::unique_ptr<Position> instancePosition;
    std::unique_ptr<Position> queuePosition;
    double sourceTimestamp;
    std::shared_ptr<T> data;
    bool valid;
    std::unique_ptr<InstanceState> instanceState;
    InstanceEvent instanceEvent;
};

}  // namespace orv::zeb::ps::queue
