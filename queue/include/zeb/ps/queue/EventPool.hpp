#pragma once

// Where a queued subscriber's events, their instance states, their position
// records and their list nodes come from: what the queue takes out and
// nobody else holds is kept and handed in again, so that a queue in steady
// use touches the general-purpose allocator for the sample alone.
//
// The types stay what they are (events held by std::shared_ptr, states and
// positions by std::unique_ptr with the default deleter, the queue a
// std::list): only the objects behind them are reused. An event is reused
// only while the queue holds its one reference; one that a reader, a
// predicate or a callback took keeps everything it owns, and only its list
// node and its queue position record come back. What the pool holds is
// never more than the queue once held, and goes with the queue. New events
// are placed in the queue's own blocks (EventBlocks.hpp), which come back
// when the last holder drops them.
//
// Used under the subscriber's `dataMutex` only.

#include <atomic>
#include <cstddef>
#include <iterator>
#include <list>
#include <memory>
#include <utility>
#include <vector>

#include <zeb/ps.hpp>
#include <zeb/ps/queue/DataEventImpl.hpp>
#include <zeb/ps/queue/EventBlocks.hpp>

namespace orv::zeb::ps::queue::detail {

template <class T, class ST>
class EventPool {
public:
    using Event = DataEventImpl<T, ST>;
    using EventList = std::list<std::shared_ptr<Event>>;
    using Position = typename EventList::iterator;

    EventPool() : blocks(EventBlocks::make()) {}
    /// Events made here and still held elsewhere keep the blocks alive.
    ~EventPool() { blocks->release(); }
    EventPool(EventPool const&) = delete;
    EventPool& operator=(EventPool const&) = delete;

    /// A stored instance state holding `state`.
    std::unique_ptr<InstanceState> state(InstanceState state) {
        if (states.empty()) return std::make_unique<InstanceState>(state);
        std::unique_ptr<InstanceState> box = std::move(states.back());
        states.pop_back();
        *box = state;
        return box;
    }

    /// A new event made of these values, as the event's constructor makes
    /// it: a kept one when there is one, otherwise a fresh one.
    std::shared_ptr<Event> make(double sourceTimestamp, std::shared_ptr<T> data, bool valid,
                                std::unique_ptr<InstanceState> instanceState, InstanceEvent instanceEvent) {
        while (!kept.empty()) {
            auto const node = kept.begin();
            std::shared_ptr<Event> event = std::move(*node);
            nodes.splice(nodes.end(), kept, node);
            if (!event) continue;
            Event& e = *event;
            e.sourceTimestamp = sourceTimestamp;
            e.data = std::move(data);
            e.valid = valid;
            if (e.instanceState) states.push_back(std::move(e.instanceState));
            e.instanceState = std::move(instanceState);
            e.instanceEvent = instanceEvent;
            return event;
        }
        return std::allocate_shared<Event>(EventBlockAllocator<Event>(blocks), sourceTimestamp, std::move(data),
                                           valid, std::move(instanceState), instanceEvent);
    }

    /// Appends `event` to `queue`, in a kept list node when there is one;
    /// returns its position.
    Position append(EventList& queue, std::shared_ptr<Event>&& event) {
        if (nodes.empty()) {
            queue.push_back(std::move(event));
        } else {
            queue.splice(queue.end(), nodes, nodes.begin());
            queue.back() = std::move(event);
        }
        return std::prev(queue.end());
    }

    /// A record for a position in a list.
    std::unique_ptr<Position> record() {
        if (records.empty()) return std::make_unique<Position>();
        std::unique_ptr<Position> spare = std::move(records.back());
        records.pop_back();
        return spare;
    }

    /// Takes back an event that was never queued (a predicate took it, or a
    /// limit dropped it), if nobody else holds it.
    void takeBack(std::shared_ptr<Event>&& event) {
        if (!alone(event)) return;
        retire(*event);
        if (nodes.empty()) {
            kept.push_back(std::move(event));  // a node once, used over and over
            return;
        }
        nodes.front() = std::move(event);
        kept.splice(kept.end(), nodes, nodes.begin());
    }

    /// Whether the queue's reference, `event`, is the only one. Under
    /// `dataMutex` nothing can add one to it then: the queue hands events
    /// out only under that lock, and nobody holds a weak reference. A look
    /// at the count orders nothing by itself: the acquire fence after it
    /// orders all that the last other holder did with the event before it
    /// let go ahead of the event's reuse. The thread sanitizer does not
    /// model fences, so under it the count is read through a copy, whose
    /// taking is an acquiring step on the count itself.
    static bool alone(std::shared_ptr<Event> const& event) {
#if defined(__SANITIZE_THREAD__)
        std::shared_ptr<Event> const look = event;
        return look.use_count() == 2;
#else
        if (event.use_count() != 1) return false;
        std::atomic_thread_fence(std::memory_order_acquire);
        return true;
#endif
    }

    /// Makes an event that is about to be kept what a fresh one is, keeping
    /// its stored state and queue position record for the next use.
    static void retire(Event& event) {
        event.data.reset();
        event.instanceQueue.reset();
        event.instancePosition.reset();
    }

    /// Takes the event at `position` out of `queue` (it is no longer linked
    /// anywhere else): kept with its node when nobody else holds it;
    /// otherwise its queue position is cleared and only the node is kept.
    /// The node may hold no event any more: one handed out as it stood.
    void takeOut(EventList& queue, Position position) {
        if (!*position) {
            nodes.splice(nodes.end(), queue, position);
            return;
        }
        if (alone(*position)) {
            retire(**position);
            kept.splice(kept.end(), queue, position);
            return;
        }
        release(**position);
        position->reset();
        nodes.splice(nodes.end(), queue, position);
    }

    /// Clears the queue position of an event that leaves the queue and that
    /// others hold, keeping its record.
    void release(Event& event) {
        if (event.queuePosition) records.push_back(std::move(event.queuePosition));
    }

    /// Takes the nodes of `queue` from its start up to `end`, whose events
    /// have been retired or handed out, all at once.
    void takeOutFront(EventList& queue, Position end) {
        if (end == queue.end())
            kept.splice(kept.end(), queue);
        else
            kept.splice(kept.end(), queue, queue.begin(), end);
    }

    /// Takes the nodes of `queue` from its start up to `end`, whose events
    /// were all handed out as they stood, all at once.
    void takeOutEmptied(EventList& queue, Position end) {
        if (end == queue.end())
            nodes.splice(nodes.end(), queue);
        else
            nodes.splice(nodes.end(), queue, queue.begin(), end);
    }

private:
    /// Where new events are placed; the pool holds one share.
    EventBlocks* const blocks;
    /// Nodes holding retired events (or, after takeOutFront, none).
    EventList kept;
    /// Nodes holding no event.
    EventList nodes;
    std::vector<std::unique_ptr<Position>> records;
    std::vector<std::unique_ptr<InstanceState>> states;
};

}  // namespace orv::zeb::ps::queue::detail
