#pragma once

// The inside of OpcUaClient. Its work is split in these parts:
//  - Loop.cpp: who holds the event loop, who drives it next and how that
//    thread is woken (below), and callers that wait for their own reply
//    (and drive the loop meanwhile when named);
//  - Requests.cpp: submission, the bounded backlog, sending in submission
//    order, waiting for a connection (Pending.hpp: a request on its way);
//  - Keeper.cpp: the thread that keeps deadlines and writes out what the
//    socket could not take at once (Outbox.cpp);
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
// Each role is held by one thread at a time; sender_, holder_ and the list
// of waiting callers are under mutex_. In the protocol's test build
// (ZEB_OPCUA_PERTURB) every hand-over point pauses at random (perturb()),
// and the checks in the last column record a breach (handOverViolated()).
//
// role            | taken by, when                     | released      | wakes on release    | checked
// ----------------+------------------------------------+---------------+---------------------+------------------
// sender          | takeSender(), while free and not   | releaseSender | senderFree_ (client | dispatch(): ids
//  (sending_)     | closing: by a caller in enqueue(), | by the same   | thread waiting for  | leave in order on
//                 | for its own request only, when     | thread, after | it); nudge(): the   | a connection;
//                 | connected, nothing queued, the     | its hand-over | client thread, for  | sendQueued(): only
//                 | loop free and the client thread    |               | what was queued     | the client thread
//                 | not named; by the client thread in |               | meanwhile           | hands over
//                 | handOverQueued() (one round of the |               |                     | others' requests
//                 | send queue) and flushBacklog()     |               |                     |
// loop            | takeLoop(): the thread nextDriver()| releaseLoop() | handOn(): the thread| takeLoop(): free,
//  (holder_)      | names, or the client thread when   | after every   | nextDriver() names, | and a caller only
//                 | one of its due times came          | iteration     | or the client thread| when named;
//                 | (threadDue())                      |               | when due earlier    | checkBeforeWaiting
// waiting caller  | enlist() in submit()/await(),      | delist() in   | nudge(): who drives | checkBeforeWaiting
//  (Waiter)       | before its request goes out        | stopAwaiting()| next may change     | before its waits
// keeper          | its own thread, always             | stopKeeper()  | pending->wake of a  | checkBeforeWaiting:
//                 |                                    |               | request it ended;   | every deadline is
//                 |                                    |               | room_ when room is  | indexed at its own
//                 |                                    |               | freed               | time until it ends
// outbox          | its mutex: inside open62541's send | at once       | the keeper, when a  | pauses in send()
//                 | (whoever hands over) and in the    | (writes never | connection first    | and flush()
//                 | keeper's flush()                   | wait)         | has bytes waiting   |
//
// Checked before every wait off the loop of a thread that takes no role
// (checkBeforeWaiting(): awaitReplyOf(), waitForRoom(), waitUntilSent(),
// the client thread's wait in run()): no request is queued without the
// client thread named to hand it over, no thread named to drive the loop
// waits off it, no idle connection is left unwatched, and no deadline is
// kept later than its own. Not checked while closing (teardown()), nor in
// the wait of stopAwaiting() for the sender's batch, which is bounded.
//
// Sending. A caller hands over its own request, never another's, so its
// return waits for no one's encoding but its own. A request that cannot go
// at once (another sends, requests are queued, the loop is held, or the
// client thread is named) waits in the send queue, in id order, with a copy
// of its own in its encoding (EncodedRequest), unless its caller waits for
// the reply in the call that submitted it (submitAndAwait()), which leaves
// a view of its items. The client thread hands the queue over, in batches
// of at most batchBytes (or one larger request alone), one round (what is
// queued as the round begins) at a time with the loop turning between, and
// lets each batch's callers go before it takes the next: a caller whose
// wait ends while its request is being handed over waits for that batch
// only. One whose wait ends while its request is still queued gives it a
// copy of its own, or leaves it to be skipped when its deadline has passed. Handing over never waits for the
// server: open62541 holds its lock while it encodes the request, and the
// socket's writes go to the outbox (Outbox.hpp) when the socket is full.
//
// Requests leave in submission order: ids are given in that order under
// mutex_, the queue is handed over in id order, and while the client is not
// connected requests wait, encoded, until the client thread, as the sender,
// sends them all in id order before callers may send. A request open62541
// refuses for want of a connection waits so again. A request bound to the
// connection (Submission::connectionBound) never waits: refused when there
// is none, failed when its connection goes before it is sent.
//
// Deadlines. Every request with a deadline is the keeper's from its
// submission (deadlines_), whoever waits for it and however long: at the
// deadline the keeper decides it, wakes its waiting caller and fails its
// future; a reply after that is dropped. A request taken to be handed over
// (`handing`) is the sender's until it is sent or waits again, its deadline
// passing meanwhile failing its future all the same. Requests without a
// deadline wait for a connection unsentExpiry at most; a call waits until
// its submit deadline instead (waitUntilSent()).
//
// Room. The requests outstanding and the bytes kept for the server (copies
// of requests, and what the outbox holds) are bounded (Options); past
// either, a request nobody waits for is refused, and one whose caller waits
// waits for room (room_), freed as replies come, requests end, copies are
// handed over and the outbox drains (bytesDrained()). Nothing kept: any
// request goes, whatever its size.
//
// The loop's holder runs UA_Client_run_iterate; each iteration ends at the
// first network event, at one of open62541's timers, or when woken. The
// client thread makes its own calls into open62541 (connecting, the
// subscription and its items, closing) while it holds the loop. The keeper
// calls nothing of open62541 that takes a lock (only the connection
// manager's freeNetworkBuffer, for what the outbox wrote), so deadlines hold
// whatever a thread inside open62541 does.
//
// open62541's lock (its event loop's, then its client's) makes each of its
// calls atomic against the others and against the callbacks it runs; a
// thread waiting in the loop for the network holds neither. The waker is a
// socket of our own: writing to it touches nothing of open62541's.
//
// nextDriver(), in order:
//  1. the client thread, when it has work for open62541 (threadHasWork()):
//     what open62541's callbacks left in the inbox (replies, values, state
//     changes), item commands, one of its due times that came while another
//     thread held the loop (threadDueNow_), requests queued with nobody
//     sending, closing;
//  2. else the caller waiting for its reply, when it is the only caller
//     waiting and its request is on its way out or out (not waiting for a
//     connection): its reply reaches it with no hand-over;
//  3. else the client thread, unless the connection is idle(): connected,
//     no request outstanding but writes nobody waits for (their replies are
//     read whenever the loop runs, and by the client thread once they fill
//     half the room, at open62541's next timer, or at the look at an idle
//     connection), nothing of the client thread's under way in the loop
//     (watching_: its subscription, or a subscription or item asked for and
//     not answered), and not watched for idleness (watchIdle_);
//  4. else nobody. The loop stays free; the client thread waits off it
//     until threadDue().
// An idle connection is looked at by the client thread (idleLookAt_, part
// of threadDue() while it is connected and not watched): when no request
// has been made since the look before and none is out that anyone waits
// for, it is watched from then on (watchIdle_), so that its loss is seen
// and late replies are read; the next request ends the watch.
//
// Waking: whoever changes what nextDriver() says, or an input of
// threadDue(), calls nudge() with mutex_ held:
//  - with the loop free, the thread nextDriver() names is woken on its own
//    condition variable; with nobody named, the client thread is woken
//    when threadDue() has come before the end of its wait (handOn());
//  - with the loop held, its holder is woken through the waker, once per
//    wait (kicked_), when the client thread has work (rule 1: a request
//    queued among it). Nothing else needs it: what else it waits for (a
//    reply, a value, a change of the connection) comes from the network and
//    ends its wait by itself, and it hands the loop on by the rule when it
//    releases.
// A caller waiting for its reply is woken when it is answered, named to
// drive, or its request ended (refused, failed, its deadline); not merely
// because its request went out. A caller waiting for its request to be
// sent (waitUntilSent()) is woken when it goes out or ends.
// ---------------------------------------------------------------------------
//
// Locks, in the only order they may be taken:
//   open62541's lock -> mutex_ -> a record pool's mutex
//   mutex_ -> a notification entry's mutex
//   open62541's lock -> the outbox's mutex
// mutex_ is never held while open62541 is called, and no lock is held while
// a future is completed or a callback runs.

#include <zeb/opcua/OpcUaClient.hpp>

#include "../log.hpp"
#include "DeliveryPool.hpp"
#include "EncodedRequest.hpp"
#include "EventFd.hpp"
#include "Inbox.hpp"
#include "LoopWaker.hpp"
#include "Outbox.hpp"
#include "Pending.hpp"
#include "Perturb.hpp"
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

/// The clock of a client's event loop: the monotonic clock, set ahead to a
/// timer of open62541's a fraction of a millisecond away for the iteration
/// of the thread that drives it (iterateLoop()).
UA_DateTime loopClock(UA_EventLoop* loop);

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
    /// A caller that announced its wait (waiting::Announce) passes its
    /// `announced` waiter: it is listed as waiting before the request goes
    /// out, unless the request is refused.
    void submit(std::shared_ptr<Pending> const& pending, void* request, Submission const& how,
                Waiter* announced = nullptr);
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
    /// The wait a caller announced (waiting::Announce) for `pending`, whose
    /// submission enlisted `waiter`: until `deadline`, as await(); then the
    /// waiter is delisted. Without a wait (`deadline` past) the request is
    /// left to the client, as by a caller that stopped waiting.
    void awaitAnnounced(std::shared_ptr<Pending> const& pending, Waiter& waiter, Clock::time_point deadline);
    /// Why `pending` has not been sent, if it has not: no connection.
    std::optional<std::string> unsentReason(Pending const& pending) const;

private:
    using MonitoredEntry = client::MonitoredEntry;
    using ItemState = client::ItemState;
    using CreationRequest = client::CreationRequest;
    using SubscriptionEnded = client::SubscriptionEnded;
    using Notification = client::Notification;
    using Inbox = client::Inbox;
    using State = client::State;

    /// Who holds the event loop.
    enum class Holder : unsigned char { none, thread, caller };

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
    /// Whether what the inbox (and `lostByItem`, an item's answer) tells
    /// says the server no longer has the current subscription; why, if so.
    /// `activated`: the session is, as open62541 says now.
    std::optional<std::string> subscriptionGone(Inbox const& inbox, std::optional<std::string> lostByItem,
                                                bool activated) const;
    /// The server no longer has the current subscription, for `why`: it is
    /// asked for again with all its items, and the owners of the items that
    /// were on it hear of the loss once.
    void subscriptionLost(std::string const& why, Clock::time_point now);
    /// Has open62541 forget subscription `id` and ask the server to delete
    /// it (the server may no longer have it).
    void dropSubscription(UA_UInt32 id);
    /// Asks for the item on the current subscription; false when open62541
    /// no longer knows that subscription.
    bool createItem(std::uint64_t key, MonitoredEntry const& entry);
    /// The server's answer to the subscription asked for: `id`, or 0 and
    /// why not.
    void subscriptionAnswered(UA_UInt32 id, UA_StatusCode status, Clock::time_point now);
    void deleteItem(UA_UInt32 subscriptionId, UA_UInt32 monitoredItemId);
    void itemRefused(std::uint64_t key, ItemState& item, UA_StatusCode status, Clock::time_point now);
    /// Hands `status` to a caller waiting in monitor() for the item of
    /// `key`; returns whether one waited.
    bool itemWaits(std::uint64_t key, UA_StatusCode status);
    // ---- Session.cpp
    void teardown();
    /// When the client thread's own work needs the loop next: a
    /// reconnection, an item's retry (mutex_ held).
    Clock::time_point ownWorkDue() const;
    /// When the client thread must look again, off the loop: its own work
    /// (unless it waits for the loop already), open62541's next timer as
    /// the loop's last holder left it (while nobody holds the loop), the
    /// look at an idle connection (mutex_ held).
    Clock::time_point threadDue() const;
    bool onClientThread() const { return std::this_thread::get_id() == threadId_.load(); }

    // ---- the loop (Loop.cpp); all with mutex_ held
    /// Takes the loop; `who` must be entitled to (checked in the protocol's
    /// test build).
    void takeLoop(Holder who);
    /// Frees the loop and hands it on (nudge()).
    void releaseLoop();
    /// Who should drive the loop next (see the protocol above).
    Holder nextDriver() const;
    /// With the loop free: wakes the thread nextDriver() names, on its own
    /// condition variable, or, with nobody named, the client thread when
    /// threadDue() has come before its wait ends.
    void handOn();
    Waiter* loneWaiter() const;
    bool threadHasWork() const {
        return stopping_ || !inbox_.empty() || threadDueNow_ || (!sendQueue_.empty() && !sending_);
    }
    /// No request out that anyone waits for, few of those nobody waits for
    /// (their replies are read whenever the loop runs), nothing of the
    /// client thread's, and not watched for idleness.
    bool idle() const {
        return connected_ && requests_.size() == lazyOut_ && lazyOut_ * 2 < options_.maxOutstanding && !watching_ &&
               !watchIdle_;
    }
    /// Something changed that the holder or the next driver must see: wakes
    /// the holder waiting in the loop when the client thread has work, or,
    /// with the loop free, hands it on. Returns whether the waker must be
    /// written to once mutex_ is let go of.
    [[nodiscard]] bool nudge();
    void wakeThread() {
        threadWoken_ = true;
        wake_.notify_one();
    }
    /// Waits in the loop for up to `wait` (loop held, mutex_ held on entry
    /// and on return), noting where the holder waits; then notes when
    /// open62541's next timer is due.
    void iterateLoop(std::unique_lock<std::mutex>& lock, milliseconds wait);
    /// A thread (`me`; a caller with `waiter`) is about to wait off the
    /// loop: checked in the protocol's test build.
    void checkBeforeWaiting(Holder me, Waiter const* waiter) const;

    // ---- Requests.cpp
    /// A copy of `request` of its own, from the client's buffers; what it
    /// throws, open62541 could not encode.
    EncodedRequest encode(void const* request, UA_DataType const* type) const;
    /// What the client keeps for its server now: copies of requests and
    /// what the socket has not taken (read without a lock).
    std::size_t keptBytes() const;
    /// No room for another request: as many outstanding as allowed, or as
    /// many bytes kept (mutex_ held).
    bool full() const;
    std::string noRoomMessage() const;
    /// Bytes the client kept are gone (written, dropped): room they took
    /// is given again (no lock held).
    void bytesDrained();
    bool waitForRoom(std::shared_ptr<Pending> const& pending, Submission const& how);
    /// With `waiter`, the caller waits for the reply: it is registered
    /// before the request goes out (unless the request is refused). Returns
    /// whether the request is handed over or queued for the sender, which a
    /// caller that must see it sent then need not wait for.
    /// With `itemsStay`, the caller's items outlive its wait for the reply
    /// (it waits in this call): queued, the request is handed over from
    /// them, without a copy, unless its wait ends first.
    bool enqueue(std::shared_ptr<Pending> const& pending, void* request, Submission const& how, bool checkRoom,
                 Waiter* waiter = nullptr, bool itemsStay = false);
    void refuse(std::shared_ptr<Pending> const& pending, Submission const& how, std::exception const& error);
    /// The sender's role (mutex_ held): whether it was free to take.
    bool takeSender();
    void releaseSender();
    /// The loop's holder hands over what callers left for it (mutex_ held;
    /// let go of meanwhile).
    void handOverQueued(std::unique_lock<std::mutex>& lock);
    /// Takes the request of `id` from the outstanding ones (mutex_ held).
    std::shared_ptr<Pending> takeRequest(std::uint64_t id);
    void startAwaiting(Pending& pending, Waiter& waiter);  // mutex_ held; Loop.cpp
    /// The waiting of await(), from `lock` (on mutex_) and an enlisted
    /// waiter (Loop.cpp).
    void awaitReplyOf(std::unique_lock<std::mutex>& lock, std::shared_ptr<Pending> const& pending, Waiter& waiter,
                      Clock::time_point deadline);
    /// Ends the wait of an enlisted waiter, taking its request back from
    /// the send queue if it is still there; returns whether the waker must
    /// be written to (Loop.cpp).
    [[nodiscard]] bool stopAwaiting(std::unique_lock<std::mutex>& lock, Pending& pending, Waiter& waiter);
    void drop(Pending& pending);
    void updateRoom();  // mutex_ held
    void waitUntilSent(std::shared_ptr<Pending> const& pending, Submission const& how);
    /// As the sender: hands the queue to open62541, in order, until none is
    /// left (`lock` on mutex_ is let go of meanwhile).
    void sendQueued(std::unique_lock<std::mutex>& lock);
    /// Hands `batch` to open62541 (mutex_ not held), then settles what that
    /// did to each (with `lock` on mutex_ again).
    /// Returns whether open62541 had no connection to send them on.
    bool dispatch(std::shared_ptr<Pending>* batch, std::size_t count, std::unique_lock<std::mutex>& lock);
    /// A request that open62541 could not take for want of a connection
    /// waits for the next one (mutex_ held). False when it cannot be kept
    /// for want of an encoding of its own: it is decided (failed) then.
    bool waitForConnection(Pending& pending);
    /// A request that cannot be sent for want of a connection (mutex_
    /// held): waits for the next one (true), unless it is bound to the one
    /// that went or cannot be kept; it is decided then, failed with
    /// `status` (or for want of memory), and added to `failed`.
    bool waitOrEnd(Pending& pending, UA_StatusCode status, std::vector<std::shared_ptr<Pending>>& failed);
    /// Fails `pending`, which nobody else decides now, from its caller's
    /// thread or a delivery thread (mutex_ held; settled once `lock` is let
    /// go of, by the caller of this).
    void failDecided(Pending& pending, UA_StatusCode status, std::vector<std::shared_ptr<Pending>>& failed);
    void settleFailed(std::vector<std::shared_ptr<Pending>>& failed, char const* why);
    /// Fails what waits for a connection, which the server refused with
    /// `status` (client thread).
    void failWaiting(UA_StatusCode status);
    void flushBacklog();  // client thread, loop held, when a session comes up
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
    /// Why a request could not be sent: not connected, and what the last
    /// connection attempt said (mutex_ held).
    std::string notConnectedReason() const;

    // ---- Keeper.cpp
    void keep();
    /// Times out what is due; the futures fail after `lock` is let go of.
    void processDeadlines(std::unique_lock<std::mutex>& lock, Clock::time_point now);
    /// Notes `due` in the deadlines; returns whether the keeper must be
    /// woken for it once mutex_ is let go of (mutex_ held).
    [[nodiscard]] bool addDeadline(Clock::time_point due, std::uint64_t id);
    void wakeKeeper() const;
    /// Stops the keeper and waits for it.
    void stopKeeper();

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
    static void onSubscriptionStatus(UA_Client* client, UA_UInt32 subId, void* subContext,
                                     UA_StatusChangeNotification* notification) noexcept;
    static void onSubscriptionDeleted(UA_Client* client, UA_UInt32 subId, void* subContext) noexcept;
    /// The server answered a publish request "no subscription" (inside
    /// open62541, from its log record; see TransportLogState).
    void noteNoSubscription() noexcept;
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
    Outbox outbox_;    // between client_ and its sockets
    UA_DelayedCallback endIteration_{};  // a no-op: while it is queued, the loop does not wait
    bool endIterationQueued_ = false;    // touched by the loop's holder only
    std::thread thread_;
    std::atomic<std::thread::id> threadId_{};
    std::thread keeper_;
    EventFd keeperWake_;

    std::shared_ptr<DeliveryPool> const pool_ = std::make_shared<DeliveryPool>();
    std::shared_ptr<RecordPool> const records_ = std::make_shared<RecordPool>();
    std::shared_ptr<EncodingStore> const copies_ = std::make_shared<EncodingStore>();  // of EncodedRequest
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
    std::condition_variable senderFree_;  // the client thread, waiting to send a backlog
    Waiter* firstWaiter_ = nullptr;    // callers waiting for their replies, oldest first
    Waiter* lastWaiter_ = nullptr;
    std::size_t awaiting_ = 0;         // how many are listed
    bool stopping_ = false;
    std::optional<Clock::time_point> stopBy_;  // at exit: when the teardown must be over
    bool connected_ = false;  // callers may send at once: connected and the backlog sent
    bool everConnected_ = false;  // connected_ has been true
    std::atomic<bool> connectedHint_{false};  // mirrors connected_, read without the lock as a hint
    UA_StatusCode lastAttempt_ = UA_STATUSCODE_GOOD;  // what the last failed connection attempt said
    // The sender's role, and whether the client thread waits for it.
    bool sending_ = false;
    bool senderWanted_ = false;
#ifdef ZEB_OPCUA_PERTURB
    std::uint64_t lastHandedId_ = 0;  // the sender's: the last request it handed over on this connection
#endif
    std::atomic<bool> sendingHint_{false};  // mirrors sending_, read without the lock as a hint
    std::atomic<bool> loopHeldHint_{false};  // mirrors holder_ != none, likewise
    // The loop: who holds it, and whether the holder waits inside it,
    // already woken through the waker for that wait or not.
    Holder holder_ = Holder::none;
    bool parked_ = false;
    bool kicked_ = false;
    // open62541's next timer, as the loop's last holder left it.
    Clock::time_point loopTimerAt_ = Clock::time_point::max();
    // The client thread waits off the loop, on wake_, until threadWaitsUntil_.
    bool threadWaitsOff_ = false;
    Clock::time_point threadWaitsUntil_{};
    bool threadWoken_ = false;
    // A due time of the client thread's came while another held the loop.
    bool threadDueNow_ = false;
    // Something of the client thread's is under way in the loop: its
    // subscription, a subscription or an item asked for and not answered.
    bool watching_ = false;
    // An idle connection is watched too, once no request has been made on
    // it between two looks of the client thread (idleMark_: the next id at
    // the first look, at idleLookAt_), so that its loss is seen; a request
    // ends the watch.
    bool watchIdle_ = false;
    std::uint64_t idleMark_ = 0;
    std::optional<Clock::time_point> idleLookAt_;
    // Requests for the sender to hand to open62541 next, in id order.
    std::vector<std::shared_ptr<Pending>> sendQueue_;
    std::size_t waitingForRoom_ = 0;  // callers waiting for room in the backlog
    std::uint64_t nextId_ = 1;
    // Submitted, not yet called back by open62541 (or ended unsent); of
    // them, requests whose replies nobody waits for.
    RequestWindow requests_;
    std::size_t lazyOut_ = 0;
    std::set<std::pair<Clock::time_point, std::uint64_t>> deadlines_;
    // The keeper: until when it waits, and whether it is to end.
    Clock::time_point keeperWaitsUntil_ = Clock::time_point::max();
    bool keeperStops_ = false;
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
    bool sessionRefused_ = false; // the attempt under way was refused a session
    std::optional<Clock::time_point> reconnectAt_;  // read under mutex_ too: written under it
    milliseconds backoff_;
    std::uint64_t generation_ = 0;  // changes with every new session
    UA_UInt32 subscriptionId_ = 0;
    bool subscriptionRequested_ = false;  // asked for in this session, not answered yet
    std::optional<Clock::time_point> subscriptionRetryAt_;  // refused or soon lost: asked for again then
    milliseconds subscriptionBackoff_{0};
    std::uint64_t subscriptionRefusals_ = 0;
    Clock::time_point subscriptionMadeAt_{};  // when the server answered with the current one
    std::unordered_map<std::uint64_t, ItemState> items_;
    std::optional<Clock::time_point> nextItemRetry_;  // the earliest retry of a refused item (under mutex_)
    std::optional<Clock::time_point> reconnectDue_;   // the next attempt, while none is under way (under mutex_)
    std::unordered_map<std::uint64_t, CreationRequest> creationRequests_;
    std::uint64_t nextCreationRequest_ = 1;
    std::atomic<std::uint64_t> nextKey_{1};
};

}  // namespace orv::zeb::opcua::detail
