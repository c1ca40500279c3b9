#pragma once

// The strategies through which a queued subscriber hands data events to
// poll, readDataEvents and subscriptions. A predicate is shown one event at
// a time, by the queue scan (the queued events, oldest first) or by the
// offer of a new event (the registered predicates, in key order), and its
// answer says what becomes of the event.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <iostream>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include <zeb/ps.hpp>
#include <zeb/ps/queue/obtainImpl.hpp>

namespace orv::zeb::ps::queue::detail {

/// The answer of matchAndProcess.
enum MatchResult : int {
    NoMatch = 0,          ///< not for this predicate
    Keep = 1,             ///< seen; the event stays (queued), nobody else is asked
    Consumed = 2,         ///< taken; the event leaves (or never enters) the queue
    ConsumedStop = 3,     ///< taken, and the scan ends
    RemovePredicate = 4,  ///< taken, and the predicate has had its last event
};

template <class T>
using EventCallback = std::function<void(Subscriber<T>&, DataEvent<T> const&)>;
template <class T>
using NotifierCallback = std::function<void(Subscriber<T>&)>;

/// The synchronous subscriptions: key to (key, filter, callback).
template <class T>
using SyncSubscriptionMap = std::map<std::string, std::tuple<std::string, DataEventFilter<T>, EventCallback<T>>>;

/// Events handed over to a waiting poll, each with the callback to run.
template <class T>
using PendingList = std::list<std::tuple<std::shared_ptr<DataEvent<T>>, EventCallback<T>>>;

/// Keys of subscriptions closed from inside a callback, which leave their
/// map only once the callback's lock is released.
using CancelledKeys = std::vector<std::string>;

inline bool isCancelled(CancelledKeys const& cancelled, std::string const& key) {
    return !cancelled.empty() && std::find(cancelled.begin(), cancelled.end(), key) != cancelled.end();
}

template <class T, class ST>
class DataEventPredicate {
public:
    /// The filter that new subscriptions are checked against for overlap;
    /// none of the predicates has one.
    virtual std::unique_ptr<DataEventFilter<T>> getFilter() = 0;
    /// Decides about one event, acts on it, answers a MatchResult.
    virtual int matchAndProcess(std::shared_ptr<DataEvent<T>> const& event) = 0;
    virtual ~DataEventPredicate() = default;

    /// Whether `event` passes `filter`: instance (keys equal), state, event,
    /// in this order. Validity is not looked at.
    bool matches(DataEvent<T> const& event, DataEventFilter<T> const& filter) const {
        if (filter.instance) {
            ST const& instance = obtainImpl<T, ST>(*filter.instance);
            std::shared_ptr<T> const& data = event.getData();
            if (!data) return false;
            if (!instance.keyEquals(obtainImpl<T, ST>(*data))) return false;
        }
        if (filter.instanceState != InstanceState::Any && event.getInstanceState() != filter.instanceState)
            return false;
        if (!filter.instanceEvents.empty() && filter.instanceEvents.count(event.getInstanceEvent()) == 0)
            return false;
        return true;
    }
};

/// The scan of poll: runs the callback of the first synchronous
/// subscription, in key order, whose filter matches, on the polling thread.
template <class T, class ST>
class DataEventPredicatePoll : public DataEventPredicate<T, ST> {
public:
    DataEventPredicatePoll(std::size_t maxCount_, std::atomic<std::size_t>& count_,
                           SyncSubscriptionMap<T>& syncSubscriptions_, Subscriber<T>& subscriber_,
                           CancelledKeys const& cancelled_)
        : maxCount(maxCount_),
          count(count_),
          syncSubscriptions(syncSubscriptions_),
          subscriber(subscriber_),
          cancelled(cancelled_) {}

    std::unique_ptr<DataEventFilter<T>> getFilter() override { return nullptr; }

    int matchAndProcess(std::shared_ptr<DataEvent<T>> const& event) override {
        auto* const entry = find(*event);
        if (!entry) return NoMatch;
        try {
            std::get<2>(*entry)(subscriber, *event);
        } catch (...) {
            // A synchronous callback's failure is its own affair; it counts as run.
        }
        return ++count == maxCount ? ConsumedStop : Consumed;
    }

    std::size_t maxCount;  ///< 0: no limit
    std::atomic<std::size_t>& count;
    SyncSubscriptionMap<T>& syncSubscriptions;
    Subscriber<T>& subscriber;
    CancelledKeys const& cancelled;

protected:
    typename SyncSubscriptionMap<T>::mapped_type* find(DataEvent<T> const& event) {
        for (auto& [key, entry] : syncSubscriptions) {
            if (isCancelled(cancelled, key)) continue;
            if (this->matches(event, std::get<1>(entry))) return &entry;
        }
        return nullptr;
    }
};

/// Registered while poll waits: hands each matching new event, with a copy
/// of its subscription's callback, over to the polling thread.
template <class T, class ST>
class DataEventPredicatePollListener : public DataEventPredicatePoll<T, ST> {
public:
    DataEventPredicatePollListener(std::size_t maxCount_, std::atomic<std::size_t>& count_,
                                   SyncSubscriptionMap<T>& syncSubscriptions_, Subscriber<T>& subscriber_,
                                   CancelledKeys const& cancelled_, std::mutex& mutex_,
                                   std::condition_variable& condition_, PendingList<T>& pending_)
        : DataEventPredicatePoll<T, ST>(maxCount_, count_, syncSubscriptions_, subscriber_, cancelled_),
          mutex(mutex_),
          condition(condition_),
          pending(pending_) {}

    int matchAndProcess(std::shared_ptr<DataEvent<T>> const& event) override {
        auto* const entry = this->find(*event);
        if (!entry) return NoMatch;
        std::size_t const handedOver = ++this->count;
        {
            std::lock_guard<std::mutex> lock(mutex);
            pending.emplace_back(event, std::get<2>(*entry));
        }
        condition.notify_one();
        return handedOver == this->maxCount ? RemovePredicate : Consumed;
    }

    std::mutex& mutex;
    std::condition_variable& condition;
    PendingList<T>& pending;
};

/// The scan of readDataEvents: moves matching events into the caller's
/// vector.
template <class T, class ST>
class DataEventPredicateReadEvents : public DataEventPredicate<T, ST> {
public:
    DataEventPredicateReadEvents(DataEventFilter<T> const& filter_, std::vector<std::shared_ptr<DataEvent<T>>>& events_,
                                 std::size_t maxCount_, std::atomic<std::size_t>& count_, std::mutex* mutex_,
                                 std::condition_variable* condition_)
        : filter(filter_), events(events_), maxCount(maxCount_), count(count_), mutex(mutex_), condition(condition_) {}

    std::unique_ptr<DataEventFilter<T>> getFilter() override { return nullptr; }

    int matchAndProcess(std::shared_ptr<DataEvent<T>> const& event) override {
        if (!this->matches(*event, filter)) return NoMatch;
        events.push_back(event);
        return ++count == maxCount ? ConsumedStop : Consumed;
    }
    DataEventFilter<T> const& filter;
    std::vector<std::shared_ptr<DataEvent<T>>>& events;
    std::size_t maxCount;  ///< 0: no limit
    std::atomic<std::size_t>& count;
    /// The waiting reader's lock and condition; unused by the scan.
    std::mutex* mutex;
    std::condition_variable* condition;
};

/// Registered while readDataEvents waits: takes matching new events into the
/// caller's vector and wakes the reader at its limit.
template <class T, class ST>
class DataEventPredicateReadEventsListener : public DataEventPredicateReadEvents<T, ST> {
public:
    using DataEventPredicateReadEvents<T, ST>::DataEventPredicateReadEvents;

    int matchAndProcess(std::shared_ptr<DataEvent<T>> const& event) override {
        if (!this->matches(*event, this->filter)) return NoMatch;
        this->events.push_back(event);
        if (++this->count != this->maxCount) return Consumed;
        // Under the reader's lock, so that a reader about to wait sees the
        // count or gets the wake-up.
        std::lock_guard<std::mutex> lock(*this->mutex);
        this->condition->notify_one();
        return RemovePredicate;
    }
};

/// An asynchronous subscription that takes every matching event and hands
/// it to its callback.
template <class T, class ST>
class DataEventPredicateAsyncSubscriptionListener : public DataEventPredicate<T, ST> {
public:
    DataEventPredicateAsyncSubscriptionListener(DataEventFilter<T> const& filter_, EventCallback<T> callback_,
                                                Subscriber<T>* subscriber_)
        : filter(filter_), callback(std::move(callback_)), subscriber(subscriber_) {}

    std::unique_ptr<DataEventFilter<T>> getFilter() override { return nullptr; }

    int matchAndProcess(std::shared_ptr<DataEvent<T>> const& event) override {
        if (!this->matches(*event, filter)) return NoMatch;
        try {
            callback(*subscriber, *event);
        } catch (std::exception const& e) {
            std::cerr << std::string("Exception occured in listener: ") + e.what() << std::endl;
        } catch (...) {
            std::cerr << "Exception occurred in listener \n";
        }
        return Consumed;
    }

    DataEventFilter<T> filter;
    EventCallback<T> callback;
    Subscriber<T>* subscriber;
};

/// An asynchronous subscription that tells its callback of every matching
/// event and leaves the event to the readers.
template <class T, class ST>
class DataEventPredicateAsyncSubscriptionNotifier : public DataEventPredicate<T, ST> {
public:
    DataEventPredicateAsyncSubscriptionNotifier(DataEventFilter<T> const& filter_, NotifierCallback<T> callback_,
                                                Subscriber<T>* subscriber_)
        : filter(filter_), callback(std::move(callback_)), subscriber(subscriber_) {}

    std::unique_ptr<DataEventFilter<T>> getFilter() override { return nullptr; }

    int matchAndProcess(std::shared_ptr<DataEvent<T>> const& event) override {
        if (!this->matches(*event, filter)) return NoMatch;
        // Nothing the callback throws may cost the event its place in the
        // queue or reach the thread that delivers the data.
        try {
            callback(*subscriber);
        } catch (std::exception const& e) {
            std::cerr << std::string("Exception occurred in notifier: ") + e.what() + "\n";
        } catch (...) {
            std::cerr << "Exception occurred in notifier \n";
        }
        return Keep;
    }

    DataEventFilter<T> filter;
    NotifierCallback<T> callback;
    Subscriber<T>* subscriber;
};

}  // namespace orv::zeb::ps::queue::detail
