#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/chrono.hpp>
#include <boost/thread/future.hpp>

#include <zeb/export.hpp>
#include <zeb/interruption.hpp>
#include <zeb/opcua/NotificationQueue.hpp>
#include <zeb/opcua/UaCpp.hpp>

namespace orv::zeb::opcua::detail {

struct Submission;
class DeliveryLane;

/// Settings of an OpcUaClient.
struct OpcUaClientOptions {
    /// Requests submitted and not yet answered (or given up), sent or not.
    /// A request that waits goes behind at most this many: enough to keep a
    /// fast server busy, few enough that a slow one still answers a waiting
    /// caller soon.
    std::size_t maxOutstanding = 256;
    /// Bytes the client keeps for its server: copies of requests not yet
    /// handed to open62541, and what the socket has not taken of those that
    /// were. Past it a request is refused as when maxOutstanding are out
    /// (or waits for room); one request of any size always goes.
    std::size_t maxKeptBytes = std::size_t{64} << 20;
    /// Values a delivery lane keeps waiting for a slow owner (see
    /// DeliveryLaneOptions), unless the lane is given its own bound.
    std::size_t maxWaitingValues = 10000;
};

/// What a delivery lane does once more values wait for its owner than it
/// keeps (OpcUaClientOptions::maxWaitingValues).
struct DeliveryLaneOptions {
    /// The owner needs only the newest value of each registration (a store
    /// of the most recent value): an older value of a registration that has
    /// a newer one waiting goes, which loses nothing and is reported
    /// nowhere. A registration's newest value is always kept.
    bool newestOnly = false;
    /// Otherwise the oldest values go, and this is called on the lane in
    /// their place, once for a run of values dropped one after the other,
    /// with how many: what the owner receives reads "values before, the
    /// loss, values after". What it throws is logged and dropped.
    std::function<void(std::size_t dropped)> lost;
    /// The most values waiting; 0: the client's own bound.
    std::size_t maxValues = 0;
};

/// Judges the reply of a write nobody waits for (see
/// OpcUaClient::writeValuesUnwaited). A reply that is Good throughout needs
/// no judging and calls neither; otherwise exactly one of them is called
/// once: on a delivery thread of the client, or on the writing thread when
/// the write is refused at once. What they throw is logged and dropped.
class ZEB_API WriteJudge {
public:
    virtual ~WriteJudge();
    /// The server's reply, not Good throughout: a service result other than
    /// Good, a number of results other than the number of values written, or
    /// a result other than Good. Valid during the call only.
    virtual void rejected(UA_WriteResponse const& reply) const = 0;
    /// No reply to judge, for the reason `error` gives: refused for want of
    /// room, not sent in time, not sent at all, the client closed.
    virtual void failed(std::exception const& error) const = 0;
};

/// now + `timeout` on the steady clock, or time_point::max() (no limit) when
/// that lies beyond the clock's range.
ZEB_API std::chrono::steady_clock::time_point deadlineAfter(std::chrono::nanoseconds timeout);

/// The connection to one OPC UA server endpoint, shared by every entity of
/// that endpoint.
///
/// A thread of its own drives the open62541 client: it receives replies and
/// completes the futures of requests, delivers monitored values and
/// connection changes, and reconnects with a bounded back-off whenever the
/// connection is lost, re-creating every monitored item once the server is
/// back. It waits in open62541's event loop while something must be watched
/// there (a request out, a subscription, a connection being made or left
/// idle for a while), else off it until something of its own is due; other
/// threads wake it when they have work for it. One caller waiting alone for
/// its reply drives the connection itself; with several waiting, the client
/// thread drives it and wakes each by its own reply. A second thread of the
/// client, which never calls open62541, keeps the deadlines and writes out
/// what the connection's socket could not take at once.
///
/// Requests leave in the order in which they were submitted, always. One
/// thread at a time hands requests to open62541, and no thread waits for it:
/// a caller that finds nobody at it hands its own over, from its own items,
/// also while another thread waits in the event loop; one that finds
/// another at it, or requests queued before its own, leaves a copy in its
/// binary encoding, which the client thread hands over. No caller hands
/// over another's request, so none waits for the encoding of another's
/// value, however large. Handing a request over never waits for the
/// server: what the socket does not take at once waits in the client, in
/// order, and goes out as the server reads. When the client is not
/// connected requests wait, each with such a copy, until the connection is
/// back (or their deadline) and then go out in order, before anything
/// submitted later; so does a request open62541 refuses for want of a
/// connection. When the server refuses the connection itself (no session
/// left for the client, access denied), the requests waiting for it fail
/// with the refusal. A request that cannot be encoded is refused before it
/// is registered. The requests submitted and not yet answered
/// are bounded (Options::maxOutstanding), and so are the bytes the client
/// keeps for them (Options::maxKeptBytes): a request whose caller does not
/// wait is refused at once when there is no room, while one whose caller
/// waits gets the next free room, within its deadline.
///
/// Deadlines are the client's own: open62541 is never told to give up on a
/// request, so a reply that comes after its deadline is dropped quietly and
/// never costs the connection.
///
/// Every future returned here becomes ready exactly once: with the reply, or
/// with an exception (orv::zeb::TimeoutException when its deadline ran out,
/// std::runtime_error when it could not be sent, was refused for want of
/// room, or the client was destroyed).
///
/// Callbacks and completions run on delivery threads of the client, never
/// on the thread that drives the connection, and hold no lock of the
/// client: however long one takes, the connection lives, and other
/// callbacks and completions go on. The deliveries to one lane (by default
/// one per registration; newDeliveryLane() gives one to share) come in
/// order and one at a time. A lane keeps at most
/// Options::maxWaitingValues values waiting for a slow callback; past that
/// it coalesces them or drops the oldest and reports the loss in their
/// place, as its DeliveryLaneOptions say, and logs one WARN when it starts
/// dropping and one with the count once its owner has caught up. Changes of
/// the connection are never dropped. An exception a callback throws is
/// logged and dropped. A caller that waits with
/// awaitReply() receives its own reply on its own thread.
///
/// A call keeps the client alive until it is answered, fails or times out:
/// letting go of the client does not end the calls already submitted.
class ZEB_API OpcUaClient : public std::enable_shared_from_this<OpcUaClient> {
public:
    using ReadResult = UaCpp<UA_ReadResponse, std::unique_ptr<UA_ReadResponse, void (*)(UA_ReadResponse*)>>;
    using WriteResult = UaCpp<UA_WriteResponse>;
    using CallResult = UaCpp<UA_CallResponse>;
    using ConnectionCallback = std::function<void(bool)>;

    /// One monitored node: what monitor() registers.
    struct MonitoredNode {
        SharedNodeId nodeId;
        std::chrono::milliseconds samplingInterval;
        std::function<void(UA_DataValue*)> callback;
        std::uint64_t key = 0;  ///< the client's own identifier of the registration
        std::shared_ptr<DeliveryLane> lane;  ///< where its values are delivered
    };

    using Options = OpcUaClientOptions;

    /// Starts the client thread and the first connection attempt. `endpoint`
    /// is "opc.tcp://host:port[/path]".
    explicit OpcUaClient(std::string endpoint, Options options = Options());
    /// Fails every request still in flight, closes the connection (bounded
    /// in time, also when the server does not answer) and stops the thread;
    /// waits a while for callbacks under way to end.
    ~OpcUaClient();
    OpcUaClient(OpcUaClient const&) = delete;
    OpcUaClient& operator=(OpcUaClient const&) = delete;

    std::string const& endpoint() const;
    bool isConnected() const;

    /// One read item for the Value attribute of each node, in order. The items
    /// point into `nodeIds` and own nothing.
    static std::vector<UA_ReadValueId> makeReadValueIds(std::vector<SharedNodeId> const& nodeIds);

    /// Reads the items. The items are copied before the call returns; the
    /// call never blocks. The future fails with TimeoutException when no
    /// reply has come by `deadline`. A deadline already past when the call
    /// is made sets no limit, and binds the read to the connection that is
    /// up: without one the future fails at once (std::runtime_error, "not
    /// connected"), and it fails when that connection ends before the reply
    /// comes. Such a read answers for the server as that connection found
    /// it: one kept through a lost connection would go out first on the
    /// next, ahead of the writes made meanwhile, and answer for a server
    /// that has changed since (restarted, say). Before the client's first
    /// connection it waits for that one, as a read with a deadline does.
    boost::future<ReadResult> readValuesAsync(UA_ReadValueId* items, std::size_t count,
                                              std::chrono::steady_clock::time_point deadline);

    /// Writes the values, with the same copying and deadline rules. A
    /// deadline still ahead means the caller waits: when the backlog is full
    /// the call waits for room until the deadline (the future then fails
    /// with TimeoutException); a past one never blocks and is refused at once
    /// when there is no room.
    boost::future<WriteResult> writeValuesAsync(UA_WriteValue* values, std::size_t count,
                                                std::chrono::steady_clock::time_point deadline);

    /// Writes the values for a caller that does not wait: never blocks but
    /// for the values to be encoded, refuses the write at once when there is
    /// no room, sets no limit once it is sent (one that waits for the
    /// connection fails after a while). A reply that is not Good throughout,
    /// or a failure, is handed to `judge`; a Good one costs nothing more.
    void writeValuesUnwaited(UA_WriteValue* values, std::size_t count, std::shared_ptr<WriteJudge const> judge);

    /// Writes the values and waits for the reply on this thread until
    /// `deadline`, driving the connection meanwhile whenever no other thread
    /// does. The caller is known as the one waiting before the write goes
    /// out, so its reply reaches this thread and no other, however soon it
    /// comes. When the backlog is full the call first waits for room until
    /// the deadline. Throws TimeoutException when no reply (or no room) came
    /// by the deadline, and otherwise what the future of writeValuesAsync
    /// would hold. A deadline already past waits for nothing.
    WriteResult writeValuesAndWait(UA_WriteValue* values, std::size_t count,
                                   std::chrono::steady_clock::time_point deadline);

    /// Calls the methods. Waits until the call is sent, until
    /// `submitDeadline`, and throws when it cannot be sent by then
    /// (TimeoutException) or is refused (std::runtime_error). The future
    /// fails with TimeoutException when no reply has come within
    /// `replyTimeoutMs`: 0 sets no limit, a negative one is a deadline
    /// already past (the call goes out, its future fails at once).
    boost::future<CallResult> callMethodsAsync(UA_CallMethodRequest* requests, std::size_t count,
                                               std::chrono::steady_clock::time_point submitDeadline,
                                               long replyTimeoutMs);

    /// Ready once the client is connected; fails when a connection attempt
    /// gives up (the client keeps trying afterwards).
    boost::future<void> asyncConnect();

    /// `callback(false)` when the connection is lost, `callback(true)` when it
    /// is (re-)established; delivered on `lane`, or on a lane of its own.
    NotificationQueue<ConnectionCallback>::Handle addConnectionCallback(ConnectionCallback callback,
                                                                        std::shared_ptr<DeliveryLane> lane = nullptr);

    /// Monitors the Value of `nodeId`: `callback` gets every data change, with
    /// a value valid during the call only. When the client is connected, the
    /// call waits until the server has created the monitored item and throws
    /// std::runtime_error when it refuses; otherwise the item is created when
    /// the connection comes up. Items are re-created after every reconnection.
    /// Values are delivered on `lane`, or on a lane of their own.
    NotificationQueue<MonitoredNode>::Handle monitor(SharedNodeId nodeId, std::chrono::milliseconds samplingInterval,
                                                      std::function<void(UA_DataValue*)> callback,
                                                      std::shared_ptr<DeliveryLane> lane = nullptr);

    /// A lane for the deliveries of one owner with several registrations
    /// (`owner` names it in log records): they then come in order and one
    /// at a time, values and connection changes alike. `options` say what
    /// becomes of values the owner falls too far behind on; by default the
    /// oldest are dropped, and logged with their count.
    std::shared_ptr<DeliveryLane> newDeliveryLane(std::string owner, DeliveryLaneOptions options = {}) const;

    class Impl;

private:
    template <class Response, class Request>
    boost::future<UaCpp<Response>> submit(char const* what, Request& request, Submission const& how);
    template <class Response, class Request>
    UaCpp<Response> submitAndWait(char const* what, Request& request, Submission const& how,
                                  std::chrono::steady_clock::time_point deadline);

    std::shared_ptr<Impl> impl_;
};

namespace waiting {
/// The deadline of the awaitReply() running on this thread, if any.
ZEB_API std::optional<std::chrono::steady_clock::time_point>& currentDeadline();

/// Says, for its lifetime, that this thread will wait with awaitReply() for
/// the reply of the next request it submits (that its caller can wait for)
/// until `deadline`. The caller is then known as the one waiting before the
/// request goes out, as with writeValuesAndWait(), so that a reply however
/// quick reaches this thread and no other, with no hand-over between
/// threads. A deadline already past says nothing. One at a time per
/// thread: an Announce made while another lives says nothing either.
class ZEB_API Announce {
public:
    explicit Announce(std::chrono::steady_clock::time_point deadline);
    /// Ends the announced wait if it never began.
    ~Announce();
    Announce(Announce const&) = delete;
    Announce& operator=(Announce const&) = delete;

private:
    bool active_;
};

/// The announced wait of this thread for its submitted request, if one is
/// due: until `deadline` at most (awaitReplyUntil() begins with it).
ZEB_API void awaitAnnounced(std::chrono::steady_clock::time_point deadline);
}  // namespace waiting

namespace waiting {
/// One stretch of awaitReply(): until `deadline` at most, this thread
/// driving the client meanwhile whenever no other thread does.
template <class R>
boost::future_status awaitReplyUntil(boost::future<R>& reply, std::chrono::steady_clock::time_point deadline) {
    awaitAnnounced(deadline);
    if (reply.is_ready()) return boost::future_status::ready;
    auto const now = std::chrono::steady_clock::now();
    if (deadline <= now) return boost::future_status::timeout;
    auto& current = currentDeadline();
    auto const outer = current;
    current = deadline;
    struct Restore {
        std::optional<std::chrono::steady_clock::time_point>& current;
        std::optional<std::chrono::steady_clock::time_point> outer;
        ~Restore() { current = outer; }
    } restore{current, outer};
    // Far deadlines are no limit: the condition variable's own arithmetic
    // must not overflow.
    if (deadline - now > std::chrono::hours(24 * 365 * 100)) {
        reply.wait();
        return boost::future_status::ready;
    }
    boost::chrono::steady_clock::time_point const until(
        boost::chrono::nanoseconds(std::chrono::nanoseconds(deadline.time_since_epoch()).count()));
    return reply.wait_until(until);
}
}  // namespace waiting

/// Waits until `reply`, a future returned by an OpcUaClient, is ready or
/// `deadline` has passed. While it waits, the calling thread drives the
/// client's connection itself whenever no other thread does, so that its
/// reply reaches it without a hand-over between threads; replies, values
/// and connection changes that belong to others are still delivered by the
/// client thread. The client never fails the request at this deadline
/// while the caller waits: a timeout is the caller's own to report. A
/// deadline already past returns at once. On a thread with an interruption
/// check the wait goes in slices, with the check between them: what it
/// throws leaves the request to the client, as a caller that stopped
/// waiting at its deadline does.
template <class R>
boost::future_status awaitReply(boost::future<R>& reply, std::chrono::steady_clock::time_point deadline) {
    bool const ready = interruption::waitInSlices(deadline, [&](std::chrono::steady_clock::time_point until) {
        return waiting::awaitReplyUntil(reply, until) == boost::future_status::ready;
    });
    return ready ? boost::future_status::ready : boost::future_status::timeout;
}

}  // namespace orv::zeb::opcua::detail
