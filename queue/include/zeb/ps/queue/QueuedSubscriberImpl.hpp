#pragma once

// The state object of a queued subscriber: its members, its locks, whether
// it is open, and the lock that callbacks run under. Its operations live
// beside it, one concern to a header, all included at the end of this one:
// the stored events (QueuedSubscriberEvents.hpp), reading and polling
// (QueuedSubscriberReads.hpp) and subscriptions
// (QueuedSubscriberSubscribing.hpp).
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

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <zeb/exceptions.hpp>
#include <zeb/ps.hpp>
#include <zeb/ps/queue/DataEventImpl.hpp>
#include <zeb/ps/queue/EventPool.hpp>
#include <zeb/ps/queue/obtainImpl.hpp>
#include <zeb/ps/queue/predicates.hpp>
#include <zeb/ps/queue/subscriptions.hpp>
#include <zeb/ps/queue/waitState.hpp>
#include <zeb/qos.hpp>
#include <zeb/util.hpp>

namespace orv::zeb::ps::queue::detail {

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

    // ---- the stored events (QueuedSubscriberEvents.hpp) -------------------

    void newData(std::unique_ptr<T> data, double sourceTimestamp, long valid, long nowMs);
    void addToQueue(std::unique_ptr<T> data, double sourceTimestamp, bool valid,
                    std::unique_ptr<InstanceState> instanceState, InstanceEvent instanceEvent,
                    std::shared_ptr<Instance> instanceQueue, long nowMs);
    void purgeExpired(long nowMs);
    void purgeExpiredNow();
    Position eraseEvent(Position position);
    void internalReadQueue(Predicate& predicate, bool callbacks = false);
    bool enqueue(std::shared_ptr<Event> event);

    // ---- reading and polling (QueuedSubscriberReads.hpp) -------------------

    std::vector<std::shared_ptr<T>> read(std::size_t n) override;
    std::shared_ptr<T> readInstance(T const& key) override;
    bool readInstance(T const& key, T& value) override;
    std::shared_ptr<LoanedDataEntity<T>> loanedRead() override;
    std::shared_ptr<LoanedDataEntity<T>> loanedReadInstance(T const& key) override;
    std::size_t readDataEvents(DataEventFilter<T> const& filter, std::vector<std::shared_ptr<DataEvent<T>>>& events,
                               std::size_t n, std::chrono::milliseconds const& timeout) override;
    std::size_t poll(std::size_t n, std::chrono::milliseconds const& timeout) override;

    // ---- subscriptions (QueuedSubscriberSubscribing.hpp) ------------------

    std::unique_ptr<Subscription> subscribe(DataEventFilter<T> const& filter, EventCallback callback) override;
    std::unique_ptr<Subscription> subscribeAsync(DataEventFilter<T> const& filter, EventCallback callback) override;
    std::unique_ptr<Subscription> subscribeAsync(DataEventFilter<T> const& filter,
                                                 NotifierCallback callback) override;
    std::unique_ptr<Subscription> asyncSubscriptionInternal(DataEventFilter<T> const& filter,
                                                            std::shared_ptr<Predicate>& predicate);
    void filterCheck(DataEventFilter<T> const& filter);
    static bool filterIntersect(DataEventFilter<T> const& a, DataEventFilter<T> const& b);
    void endSubscription(SubscriptionKind kind, std::string const& key);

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
    /// What the queue took out, for new events; guarded by `dataMutex`.
    EventPool<T, ST> pool;

private:
    void lost(long nowMs);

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

    bool registerWaiter(std::shared_ptr<WaitState> const& state);
    void deregisterWaiter(std::shared_ptr<WaitState> const& state) noexcept;
    template <class Done>
    static void waitUntil(WaitState& state, std::optional<std::chrono::steady_clock::time_point> const& deadline,
                          Done done);
    void runHandedOver(WaitState& state, PendingList<T>& pending, std::size_t n,
                       std::atomic<std::size_t>& callCount,
                       std::optional<std::chrono::steady_clock::time_point> const& deadline);
    std::size_t takeMatching(DataEventFilter<T> const& filter, std::vector<std::shared_ptr<DataEvent<T>>>& events,
                             std::size_t n, std::atomic<std::size_t>& count);
    void endPoll(std::string const& key, PendingList<T>& pending);
    void removePredicate(std::string const& key) noexcept;
    void putBack(std::string const& key, std::vector<std::shared_ptr<DataEvent<T>>>& events, std::size_t from);
    void eraseCancelled() noexcept;
};

}  // namespace orv::zeb::ps::queue::detail

// The operations, after the class they belong to.
#include <zeb/ps/queue/QueuedSubscriberEvents.hpp>
#include <zeb/ps/queue/QueuedSubscriberReads.hpp>
#include <zeb/ps/queue/QueuedSubscriberSubscribing.hpp>
