#pragma once

// The inside of OpcUaClient. Its work is split in three parts, one source
// file each:
//  - Requests.cpp: submission, the bounded backlog, sending in submission
//    order, deadlines, and callers that wait for their own reply;
//  - Session.cpp: the client thread, connecting and reconnecting, the
//    subscription and its monitored items, closing;
//  - Delivery.cpp: what open62541 reports (replies, data changes, state
//    changes), collected during an iteration and handed to its owners after,
//    on the delivery threads (DeliveryPool.cpp): the client thread never
//    runs a callback or a future's continuation, so the connection lives
//    however long they take.
//
// Locks, in the only order they may be taken:
//   sendMutex_ -> open62541's client lock -> mutex_ -> a record pool's mutex
//   mutex_ -> a notification entry's mutex
// mutex_ is never held while open62541 is called, and no lock is held while
// a future is completed or a callback runs. A caller waiting for its own
// request is woken alone: by its reply, its send, or its turn to drive.

#include <zeb/opcua/OpcUaClient.hpp>

#include "DeliveryPool.hpp"
#include "EncodedRequest.hpp"
#include "LoopWaker.hpp"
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
#include <unordered_map>
#include <vector>

#include <log4cplus/logger.h>
#include <open62541/client.h>

namespace orv::zeb::opcua::detail {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// After a caller has begun to wait for its reply or has driven the event
// loop, the client thread leaves the loop to callers for this long, so that a caller that
// publishes again at once finds the loop free and gets its reply without a
// hand-over. Events of others wait at most this long.
inline constexpr milliseconds callersTurn{2};

log4cplus::Logger& transportLogger();
std::string statusName(UA_StatusCode status);

template <class T>
boost::exception_ptr asBoostException(T const& exception) {
    return boost::exception_ptr(std::make_exception_ptr(exception));
}

inline void* keyToPointer(std::uint64_t key) {
    return reinterpret_cast<void*>(static_cast<std::uintptr_t>(key));
}
inline std::uint64_t pointerToKey(void* pointer) {
    return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(pointer));
}

struct Pending;

/// A caller waiting for its own request: to be sent, answered, or given the
/// connection to drive. It waits on the request's own condition variable,
/// so that what concerns one request wakes its caller and no other. It
/// lives on the caller's stack, listed (under the client's mutex_) while it
/// waits.
struct Waiter {
    Pending* pending = nullptr;
    bool forReply = false;  // waits for the reply (and may drive), not only for the send
    Waiter* prev = nullptr;
    Waiter* next = nullptr;
};

/// A request on its way: owned by the client from submission until
/// open62541 has called back for it (or it ended before it was sent). Its
/// fields are guarded by the client's mutex_.
struct Pending : std::enable_shared_from_this<Pending> {
    virtual ~Pending() {
        if (response) UA_delete(response, responseType);
    }
    virtual void complete() = 0;                        // hands `response` to the future
    virtual void fail(boost::exception_ptr error) = 0;  // fails the future
    /// Whether `reply`, just received, settles the request with nothing
    /// left to hand to anyone (mutex_ held: it must be quick and call no
    /// user code).
    virtual bool settledBy(void const* /*reply*/) const { return false; }

    std::weak_ptr<OpcUaClient::Impl> client;  // for a caller that waits with awaitReply()
    std::uint64_t id = 0;
    char const* what = "";
    UA_DataType const* requestType = nullptr;
    UA_DataType const* responseType = nullptr;
    EncodedRequest encoded;    // a copy of its own, for a caller that does not wait for it to be sent
    void* view = nullptr;      // else the caller's request, while it waits for its turn to be handed to open62541
    bool handed = true;        // no longer needs `view`: handed to open62541, or never will be
    bool waitsForHand = false; // its caller waits until it is handed
    UA_StatusCode sendStatus = UA_STATUSCODE_GOOD;
    void* response = nullptr;  // owned once received, until completed
    std::shared_ptr<void> keepAlive;  // the OpcUaClient, for a call that goes on when its caller lets go
    std::optional<Clock::time_point> deadline;  // the future fails at this time
    std::optional<Clock::time_point> expiry;    // its key in the deadline index
    bool sent = false;
    bool done = false;     // the outcome is decided: no one else completes it
    bool awaited = false;  // its caller waits for it and completes it itself
    Waiter* waiter = nullptr;  // the caller waiting for it, if any
    // What its waiting caller waits on. Part of the request, which whoever
    // wakes the caller holds, so that it may be notified without a lock.
    std::condition_variable wake;
};

template <class Response>
struct PendingOf : Pending {
    void complete() override {
        auto* owned = static_cast<Response*>(std::exchange(response, nullptr));
        if (!owned) {
            promise.set_exception(boost::exception_ptr(std::make_exception_ptr(std::bad_alloc())));
            return;
        }
        promise.set_value(UaCpp<Response>::adopt(owned));
    }
    void fail(boost::exception_ptr error) override { promise.set_exception(error); }

    boost::promise<UaCpp<Response>> promise;
};

/// A write nobody waits for: no future, only its judge, which hears of a
/// reply that is not Good throughout and of a failure.
struct UnwaitedWrite final : Pending {
    bool settledBy(void const* reply) const override {
        auto const* r = static_cast<UA_WriteResponse const*>(reply);
        if (r->responseHeader.serviceResult != UA_STATUSCODE_GOOD || r->resultsSize != values) return false;
        for (std::size_t i = 0; i < r->resultsSize; ++i)
            if (r->results[i] != UA_STATUSCODE_GOOD) return false;
        return true;
    }
    void complete() override;  // the reply was not Good throughout
    void fail(boost::exception_ptr error) override;

    std::shared_ptr<WriteJudge const> judge;
    std::size_t values = 0;
};

/// How a request is submitted.
struct Submission {
    /// The future fails with TimeoutException at this time; none: no limit
    /// once sent.
    std::optional<Clock::time_point> deadline;
    /// The caller waits for the reply until `deadline`: while the backlog is
    /// full it waits for room until then, and it goes ahead of requests
    /// whose callers do not wait.
    bool waited = false;
    /// The call itself waits until the request is sent, until
    /// `sendDeadline`, and throws when it cannot be.
    bool mustSend = false;
    Clock::time_point sendDeadline{};
    /// The request keeps its client alive until it is settled.
    bool keepsClient = false;
};

class OpcUaClient::Impl : public std::enable_shared_from_this<Impl> {
public:
    Impl(std::string endpoint, Options options);
    ~Impl();

    // ------------------------------------------------ life cycle (Session.cpp)
    void start();
    void stop();
    std::string const& endpoint() const { return endpoint_; }
    bool isConnected() const;
    boost::future<void> asyncConnect();
    NotificationQueue<ConnectionCallback>::Handle addConnectionCallback(ConnectionCallback callback,
                                                                        std::shared_ptr<DeliveryLane> lane);
    NotificationQueue<MonitoredNode>::Handle monitor(SharedNodeId nodeId, milliseconds samplingInterval,
                                                      std::function<void(UA_DataValue*)> callback,
                                                      std::shared_ptr<DeliveryLane> lane);
    std::shared_ptr<DeliveryLane> newDeliveryLane(std::string owner) const {
        return std::make_shared<DeliveryLane>(pool_, std::move(owner));
    }
    /// A new request record of type R, from this client's own memory.
    template <class R>
    std::shared_ptr<R> newRecord() {
        return std::allocate_shared<R>(PoolAllocator<R>(records_));
    }

    // ------------------------------------------------ requests (Requests.cpp)
    /// Submits `request` (a view the caller owns; copied when it cannot be
    /// sent at once). The future of `pending` is ready with an exception when
    /// the request is refused; the call itself throws only for a request
    /// that must be sent and cannot be.
    void submit(std::shared_ptr<Pending> const& pending, void* request, Submission const& how);
    /// Waits for `pending` until `deadline`, driving the connection meanwhile
    /// when no other thread does; completes the future itself when the reply
    /// came. Returns early, leaving the future to the client thread, when the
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

    // What the client thread keeps about one monitored node.
    struct ItemState {
        std::shared_ptr<MonitoredEntry> entry;  // valid however long the client thread needs it
        UA_UInt32 subscriptionId = 0;  // 0: not created in the current session
        UA_UInt32 monitoredItemId = 0;
        bool creating = false;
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
        std::optional<std::pair<std::uint64_t, UA_UInt32>> subscriptionCreated;  // generation, id (0: failed)
        std::vector<ItemCreated> itemsCreated;
        std::deque<std::pair<std::uint64_t, std::shared_ptr<MonitoredEntry>>> itemCommands;
        std::vector<Notification> notifications;
        std::vector<std::shared_ptr<Pending>> received;  // replies to complete
        bool empty() const {
            return states.empty() && !subscriptionCreated && itemsCreated.empty() && itemCommands.empty() &&
                   notifications.empty() && received.empty();
        }
    };

    // ---- Session.cpp: client thread
    void run();
    bool iterate();  // one pass; false once the client stops
    void processConnectionState(std::vector<State> const& states, Clock::time_point now);
    void processItems(Inbox& inbox);
    void sessionChanged(bool active);
    /// Completes (or, with `error`, fails) the futures of asyncConnect().
    void settleConnectWaiters(boost::exception_ptr error);
    void processReconnect(Clock::time_point now);
    void openWaker();  // client thread, once the event loop runs
    void purgeCancelled();
    void createSubscription();
    void createItem(std::uint64_t key, MonitoredEntry const& entry);
    void deleteItem(UA_UInt32 subscriptionId, UA_UInt32 monitoredItemId);
    void teardown();
    milliseconds nextWait(Clock::time_point now) const;  // mutex_ held
    /// mutex_ held: whether the client thread, waiting in the event loop,
    /// must be woken for something due at `due` (or at once); if so it is no
    /// longer counted as waiting, and the caller wakes it with waker_ once
    /// it has let go of mutex_.
    bool mustWake(Clock::time_point due);
    bool mustWake() { return mustWake(Clock::time_point::min()); }
    bool onClientThread() const { return std::this_thread::get_id() == threadId_.load(); }

    // ---- Requests.cpp
    bool waitForRoom(std::shared_ptr<Pending> const& pending, Submission const& how);
    /// With `waiter`, the caller waits for the reply: it is registered
    /// before the request goes out (unless the request is refused). Returns
    /// whether the request is out (handed to open62541 or queued for the
    /// loop's holder to hand over), which a caller that must see it sent
    /// then need not wait for.
    bool enqueue(std::shared_ptr<Pending> const& pending, void* request, Submission const& how, bool checkRoom,
                 Waiter* waiter = nullptr);
    void startAwaiting(Pending& pending, Waiter& waiter);  // mutex_ held
    /// The waiting of await(), from `lock` (on mutex_) and an enlisted waiter.
    void awaitReplyOf(std::unique_lock<std::mutex>& lock, std::shared_ptr<Pending> const& pending, Waiter& waiter,
                      Clock::time_point deadline);
    void drop(Pending& pending);
    void updateRoom();  // mutex_ held
    void waitUntilSent(std::shared_ptr<Pending> const& pending, Submission const& how);
    /// Hands the requests queued for sending to open62541, in order, until
    /// none is left; called with `lock` on mutex_ by the thread that holds
    /// the loop (driving_), which alone uses open62541 meanwhile.
    void sendQueued(std::unique_lock<std::mutex>& lock);
    /// A caller that took the loop only to send lets go of it.
    void leaveAfterSending();  // mutex_ held
    /// Hands `batch` to open62541 (sendMutex_ held, mutex_ not), then settles
    /// what that did to each (with `lock` on mutex_ again).
    void dispatch(std::vector<std::shared_ptr<Pending>>& batch, std::unique_lock<std::mutex>& lock);
    void takeLoop() {  // mutex_ held
        driving_ = true;
        loopTaken_.store(true, std::memory_order_relaxed);
    }
    void leaveLoop() {  // mutex_ held
        driving_ = false;
        loopTaken_.store(false, std::memory_order_relaxed);
    }
    void waitUntilHanded(std::unique_lock<std::mutex>& lock, Pending& pending);
    void flushBacklog();  // client thread, when a session comes up
    void processDeadlines(Clock::time_point now);
    void forget(Pending& pending);  // mutex_ held: no longer outstanding
    void reportDropped();
    std::size_t outstanding() const { return requests_.size(); }  // mutex_ held
    // mutex_ held, all of them.
    void enlist(Waiter& waiter, Pending& pending, bool forReply);
    void delist(Waiter& waiter);
    void wakeWaiter(Pending& pending) {  // its request was sent or decided
        if (pending.waiter) pending.wake.notify_one();
    }
    /// Wakes the callers whose replies came while this thread drove the
    /// loop; mutex_ not held.
    static void wakeReplied(std::vector<std::shared_ptr<Pending>>& replied) {
        for (auto const& p : replied) p->wake.notify_one();
        replied.clear();
    }
    void roomFreed() {
        if (waitingForRoom_ > 0) room_.notify_one();
    }
    /// The loop is free: the oldest caller whose request is out and not
    /// answered yet may drive it.
    void handOverLoop();
    void wakeEveryone();  // closing

    // ---- Delivery.cpp
    void processEvents();
    void processNotifications(std::vector<Notification>& notifications);
    void deliverConnection(bool connected);
    /// Completes the futures on a delivery thread: with their replies, or
    /// failed with `error` when one is given.
    void settleLater(std::vector<std::shared_ptr<Pending>> settled, boost::exception_ptr error = {});
    static void settle(std::vector<std::shared_ptr<Pending>> const& settled, boost::exception_ptr const& error);
    static Impl* self(UA_Client* client) { return static_cast<Impl*>(UA_Client_getContext(client)); }
    static void onState(UA_Client* client, UA_SecureChannelState channel, UA_SessionState session,
                        UA_StatusCode status);
    static void onResponse(UA_Client* client, void* userdata, UA_UInt32 requestId, void* response);
    static void onSubscriptionCreated(UA_Client* client, void* userdata, UA_UInt32 requestId, void* response);
    static void onItemCreated(UA_Client* client, void* userdata, UA_UInt32 requestId, void* response);
    static void onDataChange(UA_Client* client, UA_UInt32 subId, void* subContext, UA_UInt32 monId, void* monContext,
                             UA_DataValue* value);

    std::string const endpoint_;
    Options const options_;
    UA_Client* client_ = nullptr;
    LoopWaker waker_;  // outlives client_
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

    // Held while requests are handed to open62541, so that they leave in the
    // order in which they were given an id; taken before mutex_.
    std::mutex sendMutex_;

    // Guarded by mutex_.
    mutable std::mutex mutex_;
    std::condition_variable wake_;     // the client thread, outside the event loop: work, or its turn to drive
    std::condition_variable room_;     // callers waiting for room in the backlog
    Waiter* firstWaiter_ = nullptr;     // callers waiting for their own requests, oldest first
    Waiter* lastWaiter_ = nullptr;
    bool stopping_ = false;
    bool connected_ = false;  // requests may be sent at once: connected and the backlog sent
    // Requests to hand to open62541 next, in id order. Whoever holds the
    // loop (driving_) hands them over, before it waits for network events
    // and after: a caller that finds the loop taken leaves its request
    // here, and the loop's holder is woken for it at most once until it
    // takes them (kicked_). So one thread at a time uses open62541, and
    // never waits for another to let go of it.
    std::vector<std::shared_ptr<Pending>> sendQueue_;
    bool kicked_ = false;
    bool threadWaitsForLoop_ = false;  // the client thread waits for a caller that sends to let go
    std::atomic<bool> loopTaken_{false};  // mirrors driving_, read without the lock as a hint
    bool driving_ = false;    // some thread is inside open62541's event loop of this client
    // The client thread waits in the event loop until `parkedUntil_` at the
    // latest; work due earlier wakes it through waker_.
    bool parked_ = false;
    Clock::time_point parkedUntil_{};
    Clock::time_point callerSeenAt_{};  // when a caller last began to wait or gave the loop back
    std::size_t awaiting_ = 0;          // callers waiting for their own reply
    std::size_t waitingForRoom_ = 0;    // callers waiting for room in the backlog
    std::uint64_t nextId_ = 1;
    // Submitted, not yet called back by open62541 (or ended unsent).
    RequestWindow requests_;
    std::size_t unsent_ = 0;  // of those, waiting for a connection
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
    // thread that drove the loop once it has left it, not under open62541's
    // lock.
    std::vector<std::shared_ptr<Pending>> replied_;

    // Client thread only.
    bool sessionActive_ = false;
    bool gaveUp_ = false;
    std::optional<Clock::time_point> reconnectAt_;
    milliseconds backoff_;
    std::uint64_t generation_ = 0;  // changes with every new session
    UA_UInt32 subscriptionId_ = 0;
    std::unordered_map<std::uint64_t, ItemState> items_;
    std::unordered_map<std::uint64_t, CreationRequest> creationRequests_;
    std::uint64_t nextCreationRequest_ = 1;
    std::atomic<std::uint64_t> nextKey_{1};
};

}  // namespace orv::zeb::opcua::detail
