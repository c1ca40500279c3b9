#pragma once

// The state object of a queued subscriber: the intake of samples, the queue
// of data events, reading, polling and subscriptions.
//
// Closing. Once close() has returned no callback of the subscriber starts
// any more: new events are no longer offered to the predicates, a scan that
// runs callbacks stops, and close waits for the delivery under way (by
// taking `dataMutex` once), unless it is called from inside one of the
// subscriber's own callbacks, whose thread holds that lock. Samples still
// handed in are queued, unreadable, until the queue goes.
//
// Locks. `stateMutex` guards `closed` and the list of waiting calls and is
// always taken alone. `dataMutex` guards the queue, the instance map, the
// predicates and the synchronous subscriptions; `predicateMutex` is taken
// inside it while a new event is offered; a waiting call's own mutex comes
// last. Callbacks of asynchronous subscriptions, and those of poll's first
// pass, run with `dataMutex` held: an operation of the same subscriber that
// would take it again from such a callback is refused instead of locking
// up, and a subscription handle closed there leaves its map once the lock
// is released.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include <zeb/exceptions.hpp>
#include <zeb/ps.hpp>
#include <zeb/ps/queue/DataEventImpl.hpp>
#include <zeb/ps/queue/NoopLoanedDataEntityImpl.hpp>
#include <zeb/ps/queue/obtainImpl.hpp>
#include <zeb/ps/queue/predicates.hpp>
#include <zeb/ps/queue/subscriptions.hpp>
#include <zeb/qos.hpp>
#include <zeb/util.hpp>

namespace orv::zeb::ps::queue::detail {

/// What close() needs to end one waiting poll or readDataEvents. Shared, so
/// that close can still reach it while the call is on its way out.
struct WaitState {
    std::mutex mutex;
    std::condition_variable condition;
    bool closed = false;  ///< guarded by `mutex`
};

/// The steady-clock point `timeout` after `start`, or nothing when that lies
/// beyond the clock's range: such a wait has no limit.
inline std::optional<std::chrono::steady_clock::time_point> steadyDeadline(
    std::chrono::steady_clock::time_point start, std::chrono::milliseconds timeout) {
    using Clock = std::chrono::steady_clock;
    auto const room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - start);
    if (timeout >= room) return std::nullopt;
    return start + std::chrono::duration_cast<Clock::duration>(timeout);
}

/// a - b, held at the limits of the type instead of overflowing.
inline std::int64_t saturatedSub(std::int64_t a, std::int64_t b) {
    std::int64_t result;
    if (__builtin_sub_overflow(a, b, &result))
        return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    return result;
}

inline constexpr char const* reentryMessage = "Subscriber called from a callback that holds its lock";

template <class T, class ST>
class QueuedSubscriberImpl : public Subscriber<T>, public std::enable_shared_from_this<Subscriber<T>> {
public:
    using Event = DataEventImpl<T, ST>;
    using EventList = std::list<std::shared_ptr<Event>>;
    using Position = typename EventList::iterator;
    using Instance = InstanceQueue<T, ST>;
    using InstanceMap = std::unordered_map<std::unique_ptr<T>, std::shared_ptr<Instance>, STHash<T, ST>, STEqual<T, ST>>;
    using Predicate = DataEventPredicate<T, ST>;
    using PredicateMap = std::map<std::string, std::shared_ptr<Predicate>>;
    using EventCallback = typename Subscriber<T>::EventCallback;
    using NotifierCallback = typename Subscriber<T>::NotifierCallback;
    using QoSList = std::vector<std::shared_ptr<qos::QoS>>;

    /// Takes Latency and Deadline from the last entries of their kind.
    /// Always made by std::make_shared: handles and waiting calls share it.
    explicit QueuedSubscriberImpl(QoSList const& qosList) {
        for (auto const& entry : qosList) {
            if (!entry) continue;
            if (auto const* latency = dynamic_cast<qos::Latency const*>(entry.get())) {
                latencyMs = latency->getDuration().count();
                continue;
            }
            if (auto const* deadline = dynamic_cast<qos::Deadline const*>(entry.get()))
                deadlineMs = deadline->getDuration().count();
        }
    }

    ~QueuedSubscriberImpl() override = default;
    QueuedSubscriberImpl(QueuedSubscriberImpl const&) = delete;
    QueuedSubscriberImpl& operator=(QueuedSubscriberImpl const&) = delete;

    /// Shared ownership of this queue. Code that only knows the
    /// Subscriber<T>& given to a callback gets the same through
    /// std::enable_shared_from_this<Subscriber<T>>.
    std::shared_ptr<QueuedSubscriberImpl> sharedFromThis() {
        return std::static_pointer_cast<QueuedSubscriberImpl>(this->shared_from_this());
    }

    // ---- state ------------------------------------------------------------

    void stateCheck() {
        std::lock_guard<std::mutex> lock(stateMutex);
        if (closed) throw IllegalStateException("Subscriber already closed");
    }

    /// Marks the subscriber closed, ends every waiting poll and
    /// readDataEvents and stops the callbacks; then waits for a delivery
    /// under way on another thread, holding no lock while it waits.
    void close() override {
        std::vector<std::shared_ptr<WaitState>> waiting;
        {
            std::lock_guard<std::mutex> lock(stateMutex);
            closed = true;
            waiting.swap(waiters);
        }
        delivering.store(false, std::memory_order_release);
        for (auto const& state : waiting) {
            {
                std::lock_guard<std::mutex> lock(state->mutex);
                state->closed = true;
            }
            state->condition.notify_all();
        }
        // A callback closing its own subscriber holds `dataMutex`: the
        // delivery it belongs to is this very call, and nothing after it
        // starts. Any other thread waits here until the running delivery,
        // or the scan of a subscribe or poll, has let go of the lock.
        if (!dataHeldByThisThread()) DataLock settled(*this);
    }

    /// Whether new events still reach the predicates: false from the start
    /// of close(). Read without a lock, by the intake and by the data
    /// sources that feed it.
    bool isDelivering() const { return delivering.load(std::memory_order_acquire); }

    std::shared_ptr<T> createDataEntity() override {
        stateCheck();
        return std::shared_ptr<T>(std::unique_ptr<ST>(new ST()));
    }

    // ---- intake -----------------------------------------------------------

    /// One sample (or, without data and with `valid` 0, the loss of data),
    /// received at `nowMs` (ms since the Unix epoch).
    void newData(std::unique_ptr<T> data, double sourceTimestamp, long valid, long nowMs) {
        DataLock lock(*this);
        if (!data) {
            if (valid == 0) return lost(nowMs);
            // A value that did not convert: an event without a sample, not aged.
            addToQueue(nullptr, sourceTimestamp, true, std::make_unique<InstanceState>(InstanceState::Alive),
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
                   keyed ? nullptr : std::make_unique<InstanceState>(state), event, std::move(instance), nowMs);
    }

    /// Makes one event, offers it to the predicates in key order and, unless
    /// one took it, queues it within the limits. Called with `dataMutex` held.
    void addToQueue(std::unique_ptr<T> data, double sourceTimestamp, bool valid,
                    std::unique_ptr<InstanceState> instanceState, InstanceEvent instanceEvent,
                    std::shared_ptr<Instance> instanceQueue, long nowMs) {
        auto event = std::make_shared<Event>(sourceTimestamp, std::shared_ptr<T>(std::move(data)), valid,
                                             std::move(instanceState), instanceEvent);
        if (instanceQueue) event->instanceQueue = instanceQueue;
        if (!predicates.empty() && isDelivering()) {
            std::lock_guard<std::mutex> offering(predicateMutex);
            std::shared_ptr<DataEvent<T>> const offered(event);
            for (auto entry = predicates.begin(); entry != predicates.end(); ++entry) {
                if (isCancelled(cancelledAsync, entry->first)) continue;
                int const result = entry->second->matchAndProcess(offered);
                if (result == NoMatch) continue;
                if (result == Keep) break;
                if (result == RemovePredicate) predicates.erase(entry);
                return;
            }
        }
        purgeExpired(nowMs);
        enqueue(event);
    }

    // ---- the queue --------------------------------------------------------

    /// Drops the events at the head of the queue that the Deadline has made
    /// too old at `nowMs`; stops at the first one that is not.
    void purgeExpired(long nowMs) {
        if (deadlineMs == 0) return;
        double const cutoff = util::timestampToDouble(saturatedSub(nowMs, deadlineMs));
        while (!queue.empty() && queue.front()->sourceTimestamp < cutoff) eraseEvent(queue.begin());
    }

    /// The purge of the reading operations, at the current time; the clock
    /// is read only when there is a Deadline.
    void purgeExpiredNow() {
        if (deadlineMs != 0) purgeExpired(util::currentTimeMillis());
    }

    /// Takes one event out of the queue; returns the position after it.
    Position eraseEvent(Position position) {
        Event& event = **position;
        event.queuePosition.reset();
        event.removeFromInstanceQueue();
        return queue.erase(position);
    }

    /// Offers the queued events, oldest first, to `predicate`. A scan that
    /// runs callbacks (`callbacks`) ends when the subscriber is closed.
    void internalReadQueue(Predicate& predicate, bool callbacks = false) {
        for (auto position = queue.begin(); position != queue.end();) {
            if (callbacks && !isDelivering()) return;
            int result;
            {
                std::shared_ptr<DataEvent<T>> const offered(*position);
                result = predicate.matchAndProcess(offered);
            }
            switch (result) {
            case Keep:
                return;
            case Consumed:
                position = eraseEvent(position);
                break;
            case ConsumedStop:
                eraseEvent(position);
                return;
            default:
                ++position;
            }
        }
    }

    /// Appends `event` to the queue (and to its instance's list) unless a
    /// limit is reached.
    bool enqueue(std::shared_ptr<Event> const& event) {
        if (queue.size() >= maxQueueSize) return false;
        auto const instance = event->instanceQueue.lock();
        if (instance && instance->events.size() >= instance->depth) return false;
        auto queuePosition = std::make_unique<Position>();
        auto instancePosition = instance ? std::make_unique<Position>() : nullptr;
        queue.push_back(event);
        *queuePosition = std::prev(queue.end());
        event->queuePosition = std::move(queuePosition);
        if (instance) {
            instance->events.push_back(event);
            *instancePosition = std::prev(instance->events.end());
            event->instancePosition = std::move(instancePosition);
        }
        return true;
    }

    // ---- reading ----------------------------------------------------------

    /// Up to `n` samples (0: all), oldest first; events without valid data
    /// on the way are dropped.
    std::vector<std::shared_ptr<T>> read(std::size_t n) override {
        stateCheck();
        std::size_t const limit = n == 0 ? std::numeric_limits<std::size_t>::max() : n;
        DataLock lock(*this);
        purgeExpiredNow();
        std::size_t const size = std::min(limit, queue.size());
        if (size == 0) return {};
        std::vector<std::shared_ptr<T>> result(size);
        std::size_t count = 0;
        for (auto position = queue.begin(); position != queue.end() && count < size;) {
            Event& event = **position;
            event.queuePosition.reset();
            event.removeFromInstanceQueue();
            if (event.hasValidData()) result[count++] = event.getData();
            position = queue.erase(position);
        }
        result.resize(count);
        return result;
    }

    /// The oldest valid sample of the instance named by `key`, or nothing.
    std::shared_ptr<T> readInstance(T const& key) override {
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

    bool readInstance(T const& key, T& value) override {
        std::shared_ptr<T> const sample = this->readInstance(key);
        if (!sample) return false;
        ST const& source = obtainImpl<T, ST>(*sample);
        auto* const target = dynamic_cast<ST*>(&value);
        if (!target)
            throw IllegalStateException("data type for instance or value is incorrect. Not a DDS supported type");
        *target = source;
        return true;
    }

    std::shared_ptr<LoanedDataEntity<T>> loanedRead() override {
        auto const samples = this->read(1);
        if (samples.empty()) return nullptr;
        return std::make_shared<NoopLoanedDataEntityImpl<T, ST>>(samples.front());
    }

    std::shared_ptr<LoanedDataEntity<T>> loanedReadInstance(T const& key) override {
        auto const sample = this->readInstance(key);
        if (!sample) return nullptr;
        return std::make_shared<NoopLoanedDataEntityImpl<T, ST>>(sample);
    }

    /// Moves up to `n` (0: all) events that match `filter` into `events`,
    /// then waits up to `timeout` for more, taking them as they arrive.
    std::size_t readDataEvents(DataEventFilter<T> const& filter, std::vector<std::shared_ptr<DataEvent<T>>>& events,
                               std::size_t n, std::chrono::milliseconds const& timeout) override {
        stateCheck();
        if (timeout.count() < 0) throw ZebException("negative timeout given to readDataEvents");
        checkInstance(filter);
        auto const self = sharedFromThis();  // the caller may let go of us while we wait
        std::atomic<std::size_t> count{0};
        DataLock lock(*this);
        purgeExpiredNow();
        {
            DataEventPredicateReadEvents<T, ST> scan(filter, events, n, count, nullptr, nullptr);
            internalReadQueue(scan);
        }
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
        } catch (...) {
            deregisterWaiter(state);
            removePredicate(key);
            throw;
        }
        DataLock relock(*this);
        predicates.erase(key);
        return count.load();
    }

    /// Runs the callbacks of the synchronous subscriptions: for the queued
    /// events they want, then, up to `timeout` from the call, for new ones
    /// as they arrive. Returns how many callbacks ran (at most `n`, 0: no
    /// limit).
    std::size_t poll(std::size_t n, std::chrono::milliseconds const& timeout) override {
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

    // ---- subscriptions ----------------------------------------------------

    std::unique_ptr<Subscription> subscribe(DataEventFilter<T> const& filter, EventCallback callback) override {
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

    std::unique_ptr<Subscription> subscribeAsync(DataEventFilter<T> const& filter, EventCallback callback) override {
        stateCheck();
        checkInstance(filter);
        std::shared_ptr<Predicate> predicate =
            std::make_shared<DataEventPredicateAsyncSubscriptionListener<T, ST>>(filter, std::move(callback), this);
        auto const self = sharedFromThis();  // callbacks of the first scan may let go of our owners
        DataLock lock(*this);
        return asyncSubscriptionInternal(filter, predicate);
    }

    std::unique_ptr<Subscription> subscribeAsync(DataEventFilter<T> const& filter,
                                                 NotifierCallback callback) override {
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
    std::unique_ptr<Subscription> asyncSubscriptionInternal(DataEventFilter<T> const& filter,
                                                            std::shared_ptr<Predicate>& predicate) {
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
    void filterCheck(DataEventFilter<T> const& filter) {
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
    static bool filterIntersect(DataEventFilter<T> const& a, DataEventFilter<T> const& b) {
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
    void endSubscription(SubscriptionKind kind, std::string const& key) {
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

    // ---- the data lock ----------------------------------------------------

    /// Whether the calling thread holds `dataMutex`: it runs a callback of
    /// this subscriber.
    bool dataHeldByThisThread() const {
        return dataOwner.load(std::memory_order_relaxed) == std::this_thread::get_id();
    }

    /// Holds `dataMutex`; refuses, instead of locking up, a thread that
    /// holds it already.
    class DataLock {
    public:
        explicit DataLock(QueuedSubscriberImpl& owner) : owner_(&owner) {
            if (owner.dataHeldByThisThread()) throw IllegalStateException(reentryMessage);
            owner.dataMutex.lock();
            owner.dataOwner.store(std::this_thread::get_id(), std::memory_order_relaxed);
        }
        ~DataLock() {
            if (owner_) release();
        }
        void unlock() {
            release();
            owner_ = nullptr;
        }
        DataLock(DataLock const&) = delete;
        DataLock& operator=(DataLock const&) = delete;

    private:
        void release() noexcept {
            owner_->eraseCancelled();
            owner_->dataOwner.store(std::thread::id(), std::memory_order_relaxed);
            owner_->dataMutex.unlock();
        }
        QueuedSubscriberImpl* owner_;
    };

    // ---- fields -----------------------------------------------------------

    std::int32_t instanceQueueDepth = 2147483647;
    std::int64_t latencyMs = 0;   ///< 0: no Latency test
    std::int64_t deadlineMs = 0;  ///< 0: no Deadline
    /// Source time (ms) of the last sample with data; 0: none since the
    /// start or the last loss.
    std::int64_t lastSampleTime = 0;
    std::size_t maxQueueSize = 2147483647;

    std::mutex stateMutex;
    bool closed = false;
    /// Cleared by close(); see isDelivering.
    std::atomic<bool> delivering{true};
    /// Calls waiting in poll or readDataEvents, for close to end them.
    std::vector<std::shared_ptr<WaitState>> waiters;

    InstanceMap instances;
    std::mutex dataMutex;
    /// The thread that holds `dataMutex`, if any.
    std::atomic<std::thread::id> dataOwner{};
    EventList queue;
    std::mutex predicateMutex;
    PredicateMap predicates;
    SyncSubscriptionMap<T> syncSubscriptions;
    /// Subscriptions closed from inside a callback, still in their maps.
    CancelledKeys cancelledSync;
    CancelledKeys cancelledAsync;

private:
    void lost(long nowMs) {
        if (!instances.empty()) {
            for (auto const& entry : instances) {
                Instance& instance = *entry.second;
                instance.alive.store(0);
                addToQueue(instance.key->cloneKey(), 0.0, false, nullptr, InstanceEvent::Removed, entry.second,
                           nowMs);
            }
        } else if (lastSampleTime != 0) {
            addToQueue(nullptr, 0.0, false, std::make_unique<InstanceState>(InstanceState::NotAlive),
                       InstanceEvent::Removed, nullptr, nowMs);
        }
        lastSampleTime = 0;
    }

    /// A filter's instance of a foreign class would fail every match; it is
    /// refused to the caller instead.
    static void checkInstance(DataEventFilter<T> const& filter) {
        if (filter.instance) obtainImpl<T, ST>(*filter.instance);
    }

    template <class Map>
    static std::string freshKey(Map const& map) {
        std::string key = util::newUUID();
        while (map.count(key) != 0) key = util::newUUID();
        return key;
    }

    /// Lists a waiting call for close; false when the subscriber is closed
    /// already, and the call should not wait.
    bool registerWaiter(std::shared_ptr<WaitState> const& state) {
        std::lock_guard<std::mutex> lock(stateMutex);
        if (closed) return false;
        waiters.push_back(state);
        return true;
    }

    void deregisterWaiter(std::shared_ptr<WaitState> const& state) noexcept {
        std::lock_guard<std::mutex> lock(stateMutex);
        waiters.erase(std::remove(waiters.begin(), waiters.end(), state), waiters.end());
    }

    template <class Done>
    static void waitUntil(WaitState& state, std::optional<std::chrono::steady_clock::time_point> const& deadline,
                          Done done) {
        std::unique_lock<std::mutex> lock(state.mutex);
        if (deadline)
            state.condition.wait_until(lock, *deadline, done);
        else
            state.condition.wait(lock, done);
    }

    /// The waiting phase of poll: runs the handed-over callbacks on this
    /// thread, with no lock held, until the count, the deadline or close.
    void runHandedOver(WaitState& state, PendingList<T>& pending, std::size_t n,
                       std::atomic<std::size_t>& callCount,
                       std::optional<std::chrono::steady_clock::time_point> const& deadline) {
        for (;;) {
            if (deadline && std::chrono::steady_clock::now() >= *deadline) return;
            typename PendingList<T>::value_type next;
            {
                std::unique_lock<std::mutex> lock(state.mutex);
                auto const ready = [&] { return !pending.empty() || state.closed; };
                if (deadline)
                    state.condition.wait_until(lock, *deadline, ready);
                else
                    state.condition.wait(lock, ready);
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

    /// Removes poll's listener; the events handed over but not run go back
    /// to the tail of the queue, in order, for the readers.
    void endPoll(std::string const& key, PendingList<T>& pending) {
        DataLock lock(*this);
        predicates.erase(key);
        for (auto const& entry : pending) enqueue(std::static_pointer_cast<Event>(std::get<0>(entry)));
    }

    void removePredicate(std::string const& key) noexcept {
        try {
            DataLock lock(*this);
            predicates.erase(key);
        } catch (...) {
            // Only a lock the system refuses gets here.
        }
    }

    /// Takes the subscriptions closed from inside a callback out of their
    /// maps; called as `dataMutex` is released. Erasing may end further
    /// subscriptions (a callback's target holding a handle), hence the loop.
    void eraseCancelled() noexcept {
        while (!cancelledSync.empty() || !cancelledAsync.empty()) {
            CancelledKeys sync;
            CancelledKeys async;
            sync.swap(cancelledSync);
            async.swap(cancelledAsync);
            for (auto const& key : sync) syncSubscriptions.erase(key);
            for (auto const& key : async) predicates.erase(key);
        }
    }
};

}  // namespace orv::zeb::ps::queue::detail
