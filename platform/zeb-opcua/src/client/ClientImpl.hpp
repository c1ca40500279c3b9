#pragma once

// The inside of OpcUaClient. Its work is split in these parts:
//  - Loop.cpp: who holds the event loop, who drives it next and how that
//    thread is woken (below), and callers that drive it while they wait
//    for their own reply;
//  - Requests.cpp: submission, the bounded backlog, sending in submission
//    order, waiting for a connection, deadlines (Pending.hpp: a request on
//    its way);
//  - Session.cpp: the client thread, connecting and reconnecting, closing;
//  - Items.cpp: the subscription and its monitored items;
//  - Delivery.cpp: what open62541 reports (replies, data changes, state
//    changes), collected during an iteration and handed to its owners after,
//    on the delivery threads (DeliveryPool.cpp): the client thread never
//    runs a callback or a future's continuation, so the connection lives
//    however long they take.
//
// ---------------------------------------------------------------------------
// Who uses open62541, when, and who wakes whom
//
// The loop. At most one thread at a time holds the client's event loop
// (holder_, under mutex_). It alone calls into open62541: runs
// UA_Client_run_iterate, hands requests over, connects, asks for the
// subscription and its items, closes. open62541's own locks make each of
// its calls atomic against the callbacks it runs; beyond that we rely on
// them in two places only, both without holding mutex_: LoopWaker's byte,
// written from any thread into the loop's own TCP connection, and
// nextCyclicTime(), read by the client thread while the loop is free.
//
// Taking it: only in takeLoop(), only while it is free, and only
//  - to send: a thread that submits a request while the loop is free, and
//    the client thread has no work of its own, hands what is queued and
//    its own request to open62541 and releases at once; or
//  - to drive: by the thread that nextDriver() names.
//
// nextDriver(), in order:
//  1. the client thread, when it has work for open62541: its inbox (what
//     open62541's callbacks left: replies, values, state changes), item
//     commands, closing;
//  2. else the caller waiting for the reply to a request that is out, when
//     it is the only caller waiting: its reply reaches it with no hand-over;
//  3. else the client thread, unless the connection is idle (connected,
//     no request out, no subscription, and a request made in the last
//     idleWatchDelay): something must be watched; a connection on which
//     nothing happens is watched too, so that its loss is seen;
//  4. else nobody. The loop stays free, so that the next caller takes it at
//     once; the client thread waits off it for its next due time: a
//     deadline, a reconnection, open62541's own next timer.
//
// Releasing: only in releaseLoop(). It hands what was queued meanwhile to
// open62541, frees the loop and wakes the thread nextDriver() then names,
// on that thread's own condition variable. A driver releases after every
// UA_Client_run_iterate, which ends at the first network event, at one of
// open62541's timers, or when woken.
//
// Waking: whoever changes what nextDriver() would say, or leaves work for
// the holder (a request queued for it, an item command), calls nudge(): a
// holder waiting inside the loop is woken through the waker (once per wait:
// kicked_), and with the loop free the thread nextDriver() names is woken.
// Deadlines need no open62541: the client thread keeps them on the loop or
// off it, and wakeThreadFor() wakes it, by the means that fits where it
// waits, when a deadline comes earlier than its wait ends. No thread waits
// for a timer for work another thread could do.
//
// Requests leave in submission order: ids are given in that order under
// mutex_, the holder hands the queue over in id order, and while the client
// is not connected (connected_ false) requests wait, encoded, until the
// client thread sends them all, in id order, before it lets callers send.
// A request open62541 refuses for want of a connection waits so again.
// Taken from the queue to be handed over (`handing`), a request is the
// holder's alone, without mutex_, until it is sent or waits again: nobody
// else touches it then, not even when its deadline passes.
// ---------------------------------------------------------------------------
//
// Locks, in the only order they may be taken:
//   open62541's client lock -> open62541's event-loop lock -> mutex_ ->
//   a record pool's mutex
//   mutex_ -> a notification entry's mutex
// mutex_ is never held while open62541 is called, and no lock is held while
// a future is completed or a callback runs.

#include <zeb/opcua/OpcUaClient.hpp>

#include "../log.hpp"
#include "DeliveryPool.hpp"
#include "EncodedRequest.hpp"
#include "LoopWaker.hpp"
#include "Pending.hpp"
#include "RecordPool.hpp"
#include "RequestWindow.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <log4cplus/logger.h>
#include <open62541/client.h>

namespace orv::zeb::opcua::detail {

#ifdef ZEB_OPCUA_PERTURB
// A build for tests of the hand-over protocol only: every hand-over point
// yields or sleeps a little, at random, so that the schedules a loaded
// machine may give come up in a short run; and every thread about to wait
// checks that it does not leave the loop without a driver.
void perturb() noexcept;
void handOverViolated(char const* what) noexcept;
#else
inline void perturb() noexcept {}
#endif

/// The clock of a client's event loop: the monotonic clock, set ahead to a
/// timer of open62541's a fraction of a millisecond away for the iteration
/// of the thread that drives it (iterateLoop()).
UA_DateTime loopClock(UA_EventLoop* loop);

// A request whose caller waits for it is timed out by the client only this
// long after its deadline: the caller's own wait always ends first, so the
// timeout it reports is its own.
inline constexpr milliseconds waitedGrace{250};

// Waits on `cv` until `ready()` or `deadline`; a deadline too far for the
// condition variable's arithmetic is no limit.
template <class Predicate>
inline bool waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Clock::time_point deadline,
               Predicate ready) {
    if (deadline - Clock::now() > std::chrono::hours(24 * 365 * 100)) {
        cv.wait(lock, ready);
        return true;
    }
    return cv.wait_until(lock, deadline, ready);
}

class OpcUaClient::Impl : public std::enable_shared_from_this<Impl> {
public:
    Impl(std::string endpoint, Options options);
    ~Impl();

    // ------------------------------------------------ life cycle (Session.cpp)
    void start();
    /// Ends the client thread and waits for it. At exit, `deadline` bounds
    /// the teardown's waits (the session's close, callbacks under way).
    void stop(std::optional<Clock::time_point> deadline = std::nullopt);
    std::string const& endpoint() const { return endpoint_; }
    bool isConnected() const;
    boost::future<void> asyncConnect();
    NotificationQueue<ConnectionCallback>::Handle addConnectionCallback(ConnectionCallback callback,
                                                                        std::shared_ptr<DeliveryLane> lane);
    // Items.cpp
    NotificationQueue<MonitoredNode>::Handle monitor(SharedNodeId nodeId, milliseconds samplingInterval,
                                                      std::function<void(UA_DataValue*)> callback,
                                                      std::shared_ptr<DeliveryLane> lane);
    std::shared_ptr<DeliveryLane> newDeliveryLane(std::string owner, DeliveryLaneOptions options = {}) const {
        if (options.maxValues == 0) options.maxValues = options_.maxWaitingValues;
        return std::make_shared<DeliveryLane>(pool_, std::move(owner), std::move(options));
    }
    /// A new request record of type R, from this client's own memory.
    template <class R>
    std::shared_ptr<R> newRecord() {
        return std::allocate_shared<R>(PoolAllocator<R>(records_));
    }

    // -------------------------------- requests (Requests.cpp; waiting: Loop.cpp)
    /// Submits `request` (a view the caller owns; copied when it cannot be
    /// handed to open62541 at once). The future of `pending` is ready with
    /// an exception when the request is refused; the call itself throws
    /// only for a request that must be sent and cannot be.
    void submit(std::shared_ptr<Pending> const& pending, void* request, Submission const& how);
    /// Waits for `pending` until `deadline`, driving the loop meanwhile when
    /// it is named to; completes the future itself when the reply came.
    /// Returns early, leaving the future to the client thread, when the
    /// request is already decided.
    void await(std::shared_ptr<Pending> const& pending, Clock::time_point deadline);
    /// Submits `request` as its caller's own and waits for it as await()
    /// does; the caller is registered before the request goes out. Returns
    /// once the future of `pending` is settled or about to be (by this
    /// thread when the reply came), or at the deadline.
    void submitAndAwait(std::shared_ptr<Pending> const& pending, void* request, Submission const& how,
                        Clock::time_point deadline);

private:
    using MonitoredEntry = NotificationQueue<MonitoredNode>::Entry;

    /// Who holds the event loop.
    enum class Holder : unsigned char { none, thread, caller };

    // What the client thread keeps about one monitored node.
    struct ItemState {
        std::shared_ptr<MonitoredEntry> entry;  // valid however long the client thread needs it
        UA_UInt32 subscriptionId = 0;  // 0: not created in the current session
        UA_UInt32 monitoredItemId = 0;
        bool creating = false;
        // A refused item is asked for again only after a while.
        std::optional<Clock::time_point> retryAt;
        milliseconds retryBackoff{0};
        UA_StatusCode refusal = UA_STATUSCODE_GOOD;  // the last refusal, logged once
        std::uint64_t refusals = 0;                  // refusals since it was last logged
    };
    struct CreationRequest {
        std::uint64_t key;
        std::uint64_t generation;
    };
    struct Notification {
        std::uint64_t key;
        UA_UInt32 subscriptionId;
        UA_DataValue value;
    };
    struct ItemCreated {
        std::uint64_t request;  // key of creationRequests_
        UA_StatusCode status;
        UA_UInt32 monitoredItemId;
    };
    using State = std::tuple<UA_SecureChannelState, UA_SessionState, UA_StatusCode>;
    // What open62541's callbacks and the other threads leave for the client
    // thread, taken in one go per pass.
    struct Inbox {
        std::vector<State> states;
        bool statesLost = false;  // a change could not be noted: ask open62541 for its state
        std::optional<std::pair<std::uint64_t, UA_UInt32>> subscriptionCreated;  // generation, id (0: failed)
        std::vector<ItemCreated> itemsCreated;
        bool itemsLost = false;  // an item's creation could not be noted: ask for the unanswered again
        std::deque<std::pair<std::uint64_t, std::shared_ptr<MonitoredEntry>>> itemCommands;
        std::vector<Notification> notifications;
        SettledList received;  // replies to complete
        bool empty() const {
            return states.empty() && !statesLost && !subscriptionCreated && itemsCreated.empty() && !itemsLost &&
                   itemCommands.empty() && notifications.empty() && received.empty();
        }
    };

    // ---- Session.cpp: client thread
    void run();
    /// One pass with the loop held (mutex_ held on entry and on return):
    /// the client thread's own work, then one wait in the loop; releases.
    void drive(std::unique_lock<std::mutex>& lock);
    /// What the inbox holds, handed on (loop held, mutex_ not).
    void process(Inbox& inbox, Clock::time_point now);
    void processConnectionState(std::vector<State> const& states, Clock::time_point now);
    void sessionChanged(bool active);
    /// Completes (or, with `error`, fails) the futures of asyncConnect().
    void settleConnectWaiters(boost::exception_ptr error);
    void connect();  // loop held
    void processReconnect(Clock::time_point now);
    void openWaker();  // client thread, once the event loop runs
    // ---- Items.cpp
    void processItems(Inbox& inbox, Clock::time_point now);
    void purgeCancelled();
    void createSubscription();
    void deleteSubscription();
    void createItem(std::uint64_t key, MonitoredEntry const& entry);
    void deleteItem(UA_UInt32 subscriptionId, UA_UInt32 monitoredItemId);
    void itemRefused(std::uint64_t key, ItemState& item, UA_StatusCode status, Clock::time_point now);
    /// Hands `status` to a caller waiting in monitor() for the item of
    /// `key`; returns whether one waited.
    bool itemWaits(std::uint64_t key, UA_StatusCode status);
    // ---- Session.cpp
    void teardown();
    /// The client thread's next due time off the loop: a deadline, a
    /// reconnection, an item's retry (mutex_ held).
    Clock::time_point nextDue() const;
    bool onClientThread() const { return std::this_thread::get_id() == threadId_.load(); }

    // ---- the loop (Loop.cpp); all with mutex_ held
    void takeLoop(Holder who);
    /// Hands the queue over, frees the loop and wakes the next driver;
    /// `lock` is let go of meanwhile and held again on return.
    void releaseLoop(std::unique_lock<std::mutex>& lock);
    /// Who should drive the loop next (see the protocol above).
    Holder nextDriver() const;
    /// With the loop free: wakes the thread nextDriver() names, on its own
    /// condition variable. The one way the next driver is woken.
    void wakeNextDriver();
    Waiter* loneWaiter() const;
    bool threadHasWork() const { return stopping_ || !inbox_.empty(); }
    bool idle() const { return connected_ && requests_.size() == 0 && !watching_ && !watchIdle_; }
    /// Something changed that the holder or the next driver must see: wakes
    /// the holder waiting in the loop, or, with the loop free, the thread
    /// nextDriver() names. Returns whether the waker must be written to
    /// once mutex_ is let go of.
    [[nodiscard]] bool nudge();
    /// Whether the client thread must be woken for something due at `due`;
    /// notifies it on wake_ when it waits there, and returns whether the
    /// waker must be written to (it waits in the loop).
    [[nodiscard]] bool wakeThreadFor(Clock::time_point due);
    void wakeThread() {
        threadWoken_ = true;
        wake_.notify_one();
    }
    /// Waits in the loop for up to `wait` (loop held, mutex_ held on entry
    /// and on return), noting where the holder waits.
    void iterateLoop(std::unique_lock<std::mutex>& lock, milliseconds wait);
    /// A thread (`me`; a caller with `waiter`) is about to wait off the
    /// loop: with the loop free it may not be the one to drive it, and
    /// nothing may be left queued (checked in the protocol's test build).
    void checkBeforeWaiting([[maybe_unused]] Holder me, [[maybe_unused]] Waiter const* waiter) const {
#ifdef ZEB_OPCUA_PERTURB
        if (stopping_ || holder_ != Holder::none) return;
        Holder const next = nextDriver();
        if (!sendQueue_.empty() && next == Holder::none)
            handOverViolated("a request is queued and nobody is to drive the loop");
        if (next == me && (me == Holder::thread || loneWaiter() == waiter))
            handOverViolated("a thread named to drive the loop waits off it");
#endif
    }

    // ---- Requests.cpp
    bool waitForRoom(std::shared_ptr<Pending> const& pending, Submission const& how);
    /// With `waiter`, the caller waits for the reply: it is registered
    /// before the request goes out (unless the request is refused). Returns
    /// whether the request is handed over or queued for the holder, which a
    /// caller that must see it sent then need not wait for.
    bool enqueue(std::shared_ptr<Pending> const& pending, void* request, Submission const& how, bool checkRoom,
                 Waiter* waiter = nullptr);
    void refuse(std::shared_ptr<Pending> const& pending, Submission const& how, std::exception const& error);
    void startAwaiting(Pending& pending, Waiter& waiter);  // mutex_ held; Loop.cpp
    /// The waiting of await(), from `lock` (on mutex_) and an enlisted
    /// waiter (Loop.cpp).
    void awaitReplyOf(std::unique_lock<std::mutex>& lock, std::shared_ptr<Pending> const& pending, Waiter& waiter,
                      Clock::time_point deadline);
    void drop(Pending& pending);
    void updateRoom();  // mutex_ held
    void waitUntilSent(std::shared_ptr<Pending> const& pending, Submission const& how);
    /// Hands the queue to open62541, in order, until none is left (loop
    /// held; `lock` on mutex_ is let go of meanwhile).
    void sendQueued(std::unique_lock<std::mutex>& lock);
    /// Hands `batch` to open62541 (mutex_ not held), then settles what that
    /// did to each (with `lock` on mutex_ again).
    /// Returns whether open62541 had no connection to send them on.
    bool dispatch(std::vector<std::shared_ptr<Pending>>& batch, std::unique_lock<std::mutex>& lock);
    /// A request that open62541 could not take for want of a connection
    /// waits for the next one (mutex_ held).
    void waitForConnection(Pending& pending);
    void waitUntilHanded(std::unique_lock<std::mutex>& lock, Pending& pending);
    void flushBacklog();  // client thread, loop held, when a session comes up
    /// Times out what is due; the futures fail after `lock` is let go of.
    void processDeadlines(std::unique_lock<std::mutex>& lock, Clock::time_point now);
    void forget(Pending& pending);  // mutex_ held: no longer outstanding
    void reportDropped();
    std::size_t outstanding() const { return requests_.size(); }  // mutex_ held
    // mutex_ held, all of them.
    void enlist(Waiter& waiter, Pending& pending);
    void delist(Waiter& waiter);
    static void wakeWaiter(Pending& pending) {  // its request was sent or decided
        if (pending.waiter) pending.wake.notify_one();
    }
    /// Wakes the callers whose replies came while this thread drove the
    /// loop; mutex_ not held.
    static void wakeReplied(SettledList& replied, Pending const* self = nullptr);
    void roomFreed() {
        if (waitingForRoom_ > 0) room_.notify_one();
    }
    void wakeEveryone();  // closing

    // ---- Delivery.cpp
    void processNotifications(std::vector<Notification>& notifications);
    /// Hands `value` to the callback of `entry`, on its lane.
    static void deliverValue(std::shared_ptr<MonitoredEntry> const& entry, std::shared_ptr<UA_DataValue> value);
    /// Hands the callback of `entry` a value without data, of `status`.
    static void deliverStatus(std::shared_ptr<MonitoredEntry> const& entry, UA_StatusCode status);
    void deliverConnection(bool connected);
    /// Completes the futures on a delivery thread: with their replies, or
    /// failed with `error` when one is given.
    void settleLater(std::vector<std::shared_ptr<Pending>> settled, boost::exception_ptr error = {});
    void settleLater(SettledList settled);
    static void settle(std::shared_ptr<Pending> const& p, boost::exception_ptr const& error);
    static Impl* self(UA_Client* client) { return static_cast<Impl*>(UA_Client_getContext(client)); }
    // open62541's callbacks: nothing leaves them, whatever fails inside.
    static void onState(UA_Client* client, UA_SecureChannelState channel, UA_SessionState session,
                        UA_StatusCode status) noexcept;
    static void onResponse(UA_Client* client, void* userdata, UA_UInt32 requestId, void* response) noexcept;
    static void onSubscriptionCreated(UA_Client* client, void* userdata, UA_UInt32 requestId,
                                      void* response) noexcept;
    static void onItemCreated(UA_Client* client, void* userdata, UA_UInt32 requestId, void* response) noexcept;
    static void onDataChange(UA_Client* client, UA_UInt32 subId, void* subContext, UA_UInt32 monId,
                             void* monContext, UA_DataValue* value) noexcept;
    /// Ends the wait of the iteration under way, so that what a callback
    /// noted before that wait is handed on at once (loop held: called from
    /// open62541's callbacks).
    void endIteration() noexcept;

    std::string const endpoint_;
    Options const options_;
    // What this client tells the records of its open62541 client; shared
    // with open62541's logger, which may outlive nothing of ours but this.
    std::shared_ptr<TransportLogState> const logState_ = std::make_shared<TransportLogState>();
    UA_Client* client_ = nullptr;
    LoopWaker waker_;  // outlives client_
    UA_DelayedCallback endIteration_{};  // a no-op: while it is queued, the loop does not wait
    bool endIterationQueued_ = false;    // touched by the loop's holder only
    std::thread thread_;
    std::atomic<std::thread::id> threadId_{};

    std::shared_ptr<DeliveryPool> const pool_ = std::make_shared<DeliveryPool>();
    std::shared_ptr<RecordPool> const records_ = std::make_shared<RecordPool>();
    std::shared_ptr<RecordPool> const buffers_ = std::make_shared<RecordPool>();  // of EncodedRequest
    // The thread of pool_ that stops this client, if one does: not waited for.
    std::thread::id stopper_{};

    std::shared_ptr<NotificationQueue<ConnectionCallback>> connectionQueue_ =
        std::make_shared<NotificationQueue<ConnectionCallback>>();
    std::shared_ptr<NotificationQueue<MonitoredNode>> monitoredQueue_ =
        std::make_shared<NotificationQueue<MonitoredNode>>();

    // Guarded by mutex_.
    mutable std::mutex mutex_;
    std::condition_variable wake_;     // the client thread, off the loop
    std::condition_variable room_;     // callers waiting for room in the backlog
    Waiter* firstWaiter_ = nullptr;    // callers waiting for their replies, oldest first
    Waiter* lastWaiter_ = nullptr;
    std::size_t awaiting_ = 0;         // how many are listed
    bool stopping_ = false;
    std::optional<Clock::time_point> stopBy_;  // at exit: when the teardown must be over
    bool connected_ = false;  // requests may be handed over at once: connected and the backlog sent
    std::atomic<bool> connectedHint_{false};  // mirrors connected_, read without the lock as a hint
    // The loop: who holds it, and whether the holder waits inside it (until
    // parkedUntil_), already woken through the waker for that wait or not.
    Holder holder_ = Holder::none;
    std::atomic<bool> loopTaken_{false};  // mirrors holder_ != none, read without the lock as a hint
    bool parked_ = false;
    bool kicked_ = false;
    Clock::time_point parkedUntil_{};
    // The client thread waits off the loop, on wake_, until threadWaitsUntil_.
    bool threadWaitsOff_ = false;
    Clock::time_point threadWaitsUntil_{};
    bool threadWoken_ = false;
    // Something of the client thread's must be watched in the loop: a
    // subscription, an item request, a connection being made.
    bool watching_ = false;
    // An idle connection is watched too, once no request has been made on
    // it for a while (idleMark_: the next id when that while began, until
    // idleCheckAt_), so that its loss is seen; a request ends the watch.
    bool watchIdle_ = false;
    std::uint64_t idleMark_ = 0;
    std::optional<Clock::time_point> idleCheckAt_;
    // Requests for the holder to hand to open62541 next, in id order.
    std::vector<std::shared_ptr<Pending>> sendQueue_;
    std::size_t waitingForRoom_ = 0;  // callers waiting for room in the backlog
    std::uint64_t nextId_ = 1;
    // Submitted, not yet called back by open62541 (or ended unsent).
    RequestWindow requests_;
    std::set<std::pair<Clock::time_point, std::uint64_t>> deadlines_;
    // Mirrors of the room, read without the lock.
    std::atomic<bool> noRoom_{false};  // full, or a caller waits for room
    std::atomic<std::size_t> dropped_{0};           // refused for want of room, not yet logged
    std::atomic<std::int64_t> droppedLoggedAt_{0};  // steady clock, nanoseconds; 0: never
    std::vector<boost::promise<void>> connectWaiters_;
    std::map<std::uint64_t, std::shared_ptr<std::promise<UA_StatusCode>>> itemWaiters_;
    // The lane of each connection callback, until it is purged.
    std::unordered_map<void const*, std::shared_ptr<DeliveryLane>> connectionLanes_;
    Inbox inbox_;
    // Replies whose callers wait for them: their callers are woken by the
    // thread that drove the loop once it has left it.
    SettledList replied_;
    std::atomic<std::size_t> valuesLost_{0};  // values a callback could not note, for want of memory

    // Client thread only.
    bool sessionActive_ = false;
    bool gaveUp_ = false;   // no connection attempt under way: the next one at reconnectAt_
    bool channelOpened_ = false;  // the attempt under way has opened a secure channel
    bool quickRetried_ = false;   // and has been retried at once after the channel closed
    std::optional<Clock::time_point> reconnectAt_;
    milliseconds backoff_;
    std::uint64_t generation_ = 0;  // changes with every new session
    UA_UInt32 subscriptionId_ = 0;
    bool subscriptionRequested_ = false;  // asked for in this session, not answered yet
    std::optional<Clock::time_point> subscriptionRetryAt_;  // refused: asked for again then
    milliseconds subscriptionBackoff_{0};
    std::uint64_t subscriptionRefusals_ = 0;
    std::unordered_map<std::uint64_t, ItemState> items_;
    std::optional<Clock::time_point> nextItemRetry_;  // the earliest retry of a refused item (read under mutex_)
    std::unordered_map<std::uint64_t, CreationRequest> creationRequests_;
    std::uint64_t nextCreationRequest_ = 1;
    std::atomic<std::uint64_t> nextKey_{1};
};

}  // namespace orv::zeb::opcua::detail
