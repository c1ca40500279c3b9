#pragma once

// Data acquisition of the subscribers: the periodic and triggered reads
// (pollers) and the monitored items, shared by the queued and the
// most-recent-value subscriber, which differ only in their sink.
//
// Lifetimes. Everything that runs on the transport's threads (posted polls,
// timer handlers, read completions, monitored-item and connection callbacks)
// holds the Acquisition, never the subscriber. The subscriber switches the
// Acquisition off when it closes or goes: from then on no read starts and no
// sample is delivered, and the timers are cancelled and destroyed on the I/O
// thread. A delivery already under way is waited for, except by a thread that
// is itself inside a callback of the subscriber's queue (it holds the
// queue's lock, which the delivery may need).
//
// Reads never block the I/O thread: a read's reply and its time limit come
// back to the I/O thread as handlers, so one silent server does not delay
// the polls of other subscribers. A poller has one read out at a time, however
// long the server takes with it (see Poller).

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/thread/future.hpp>
#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <zeb/opcua/OpcUaClient.hpp>
#include <zeb/opcua/detail/ps/loggers.hpp>
#include <zeb/opcua/OpcUaZeb.hpp>
#include <zeb/opcua/UriHelper.hpp>
#include <zeb/opcua/values.hpp>
#include <zeb/util.hpp>

namespace orv::zeb::opcua::detail::ps {

/// The time stamp of a monitored value, seconds since the Unix epoch: its
/// source time stamp, else its server time stamp, else the time of arrival.
inline double valueTimestamp(UA_DataValue const& value) {
    if (value.hasSourceTimestamp)
        return unixTimestamp(value.sourceTimestamp, value.hasSourcePicoseconds ? value.sourcePicoseconds : 0);
    if (value.hasServerTimestamp)
        return unixTimestamp(value.serverTimestamp, value.hasServerPicoseconds ? value.serverPicoseconds : 0);
    return static_cast<double>(orv::zeb::util::currentTimeMillis()) / 1000.0;
}

/// The acquisition of one subscriber. `Sink` turns replies and values into
/// samples of the subscriber's queue or store; see QueueSink and StoreSink.
template <class Sink>
class Acquisition : public std::enable_shared_from_this<Acquisition<Sink>> {
public:
    using ReadFuture = boost::future<OpcUaClient::ReadResult>;

    Acquisition(std::shared_ptr<OpcUaZeb> zeb, std::shared_ptr<OpcUaClient> client, std::vector<SharedNodeId> nodeIds,
                Sink sink)
        : logger(subscriberLogger()),
          zeb(std::move(zeb)),
          client(std::move(client)),
          nodeIds(std::move(nodeIds)),
          readValueIds(OpcUaClient::makeReadValueIds(this->nodeIds)),
          sink(std::move(sink)) {}

    Acquisition(Acquisition const&) = delete;
    Acquisition& operator=(Acquisition const&) = delete;

    /// "<prefix> <node>..." naming the subscriber in log records.
    std::string id() const {
        std::string text = Sink::idPrefix;
        for (auto const& node : nodeIds) text += " " + nodeIdToString(*node);
        return text;
    }

    // ---- the gate ---------------------------------------------------------

    /// Counts one delivery in progress; false once stopped, or once the
    /// sink takes nothing more (a queue closed on its own, from one of its
    /// callbacks or through the subscriber a callback is given).
    bool enter() {
        std::lock_guard<std::mutex> lock(gateMutex);
        if (stopped || !sink.accepting()) return false;
        ++busy;
        return true;
    }
    void leave() {
        std::lock_guard<std::mutex> lock(gateMutex);
        if (--busy == 0 && stopped) idle.notify_all();
    }
    bool isStopped() {
        std::lock_guard<std::mutex> lock(gateMutex);
        return stopped || !sink.accepting();
    }
    struct Pass {
        explicit Pass(Acquisition& a) : acquisition(a.enter() ? &a : nullptr) {}
        ~Pass() {
            if (acquisition) acquisition->leave();
        }
        explicit operator bool() const { return acquisition != nullptr; }
        Pass(Pass const&) = delete;
        Pass& operator=(Pass const&) = delete;
        Acquisition* acquisition;
    };

    /// No read starts and nothing is delivered from now on. With `wait`,
    /// returns once the deliveries under way have ended.
    void stop(bool wait) {
        std::unique_lock<std::mutex> lock(gateMutex);
        stopped = true;
        if (wait) idle.wait(lock, [this] { return busy == 0; });
    }

    // ---- monitored items --------------------------------------------------

    void onValue(UA_DataValue* value) noexcept {
        try {
            Pass pass(*this);
            if (!pass || !value) return;
            sink.value(*this, *value);
        } catch (std::exception const& e) {
            logFailure("monitored value", e.what());
        } catch (...) {
            logFailure("monitored value", "unknown exception");
        }
    }

    void onConnection(bool connected) noexcept {
        if (connected) return;
        try {
            Pass pass(*this);
            if (!pass) return;
            sink.lost(*this);
        } catch (std::exception const& e) {
            logFailure("connection change", e.what());
        } catch (...) {
            logFailure("connection change", "unknown exception");
        }
    }

    /// Values the subscriber's lane could not keep while it fell behind:
    /// lost to the sink as a lost connection is, in their place.
    void onDropped(std::size_t) noexcept {
        try {
            Pass pass(*this);
            if (!pass) return;
            sink.lost(*this);
        } catch (std::exception const& e) {
            logFailure("report of dropped values", e.what());
        } catch (...) {
            logFailure("report of dropped values", "unknown exception");
        }
    }

    void logFailure(char const* what, char const* text) noexcept {
        try {
            if (logger.isEnabledFor(log4cplus::ERROR_LOG_LEVEL))
                LOG4CPLUS_ERROR(logger, "Msg:" << id() << ": " << what << " failed: " << text);
        } catch (...) {
        }
    }

    log4cplus::Logger logger;
    std::shared_ptr<OpcUaZeb> const zeb;
    std::shared_ptr<OpcUaClient> const client;
    std::vector<SharedNodeId> const nodeIds;
    std::vector<UA_ReadValueId> readValueIds;  ///< point into `nodeIds`
    Sink sink;

private:
    std::mutex gateMutex;
    std::condition_variable idle;
    int busy = 0;
    bool stopped = false;
};

/// The monitored items of one subscriber (and, for the queued one, its
/// connection callback). Destroying it cancels the registrations.
template <class Sink>
struct Monitor {
    using Link = Acquisition<Sink>;

    /// Registers every node with the period as sampling interval; on a
    /// failure the registrations made so far are cancelled and the
    /// transport's exception goes on.
    Monitor(std::shared_ptr<Link> const& link, std::int64_t periodMs, bool withConnection) {
        // The transport frees a cancelled registration later, on its own
        // thread: the callbacks must not keep the acquisition (and with it
        // the middleware instance) alive until then.
        std::weak_ptr<Link> const weak = link;
        // One lane for all of them: the subscriber's deliveries come in
        // order and one at a time, and a slow listener holds up no other.
        // Values it falls too far behind on are coalesced for a sink that
        // keeps only the newest, and otherwise reach the sink as a loss.
        DeliveryLaneOptions options;
        if constexpr (Sink::newestOnly) {
            options.newestOnly = true;
        } else {
            options.lost = [weak](std::size_t dropped) {
                if (auto const alive = weak.lock()) alive->onDropped(dropped);
            };
        }
        auto const lane = link->client->newDeliveryLane(link->id(), std::move(options));
        if (withConnection)
            connectionHandle = link->client->addConnectionCallback(
                [weak](bool up) {
                    if (auto const alive = weak.lock()) alive->onConnection(up);
                },
                lane);
        for (auto const& node : link->nodeIds)
            monitoredHandles.push_back(link->client->monitor(
                node, std::chrono::milliseconds(periodMs),
                [weak](UA_DataValue* value) {
                    if (auto const alive = weak.lock()) alive->onValue(value);
                },
                lane));
    }

    NotificationQueue<OpcUaClient::ConnectionCallback>::Handle connectionHandle;
    std::vector<NotificationQueue<OpcUaClient::MonitoredNode>::Handle> monitoredHandles;
};

/// Reads all nodes of a subscriber with one Read, every period (after each
/// poll has ended) or shortly after a trigger.
///
/// A poll waits for its read at most one period; past that it reports the
/// read timed out and ends, but the read stays out until it completes or its
/// connection ends (see connectionRead()). The poller never has more than one
/// read out: a poll that comes while it is still out sends nothing and waits
/// on it instead, so that a server slower than the period (or a reply too
/// large to arrive within it) is asked once, not once a period, and reads
/// abandoned one after the other never fill the endpoint's requests or its
/// connection. Whenever the read completes, within a poll's wait or after it,
/// its reply is delivered, and the next poll sends a fresh one.
///
/// Lives in shared ownership: its handlers hold it, and it is destroyed on
/// the I/O thread. The read's completion holds it weakly: a read that
/// outlasts the poller keeps nothing of it or of its subscriber, and its
/// reply goes nowhere.
template <class Sink>
class Poller : public std::enable_shared_from_this<Poller<Sink>> {
public:
    using Link = Acquisition<Sink>;
    using Timer = boost::asio::steady_timer;
    using ReadFuture = boost::future<OpcUaClient::ReadResult>;

    /// A period of 0 or less starts nothing; reads then happen only when
    /// triggered and are waited for 1000 ms.
    Poller(std::shared_ptr<Link> link, std::int64_t periodMs)
        : link(std::move(link)),
          periodic(periodMs > 0),
          periodMs(periodMs > 0 ? periodMs : 1000),
          timer(this->link->zeb->ioContext()),
          waitTimer(this->link->zeb->ioContext()) {}

    /// Posts the first periodic poll (with a positive period).
    void start() {
        if (!periodic) return;
        boost::asio::post(link->zeb->ioContext(), [self = this->shared_from_this()] { self->poll(); });
    }

    /// Posted onto the I/O context: a poll 1 ms from now, in place of any
    /// pending wait, so triggers that come close together cost one poll. A
    /// trigger while the read is out asks for one more poll once it is back.
    void scheduleTriggeredPoll() {
        if (link->isStopped()) return;
        if (waiting || outstanding) {
            again = true;
            return;
        }
        timer.expires_after(std::chrono::milliseconds(1));
        timer.async_wait([self = this->shared_from_this()](boost::system::error_code const& ec) {
            if (ec != boost::asio::error::operation_aborted) self->poll();
        });
    }

    /// Stops the poller for good. Called on the I/O thread (see retire).
    void cancel() {
        timer.cancel();
        waitTimer.cancel();
    }

    /// Hands the poller over to the I/O thread, where its timers are
    /// cancelled and, once its last handler has run, destroyed.
    static void retire(std::shared_ptr<Poller> poller) {
        if (!poller) return;
        auto& io = poller->link->zeb->ioContext();
        boost::asio::post(io, [poller = std::move(poller)]() mutable {
            poller->cancel();
            poller.reset();
        });
    }

    std::shared_ptr<Link> const link;

private:
    /// A read of the connection that is up, kept by the transport for as
    /// long as the server takes on it: once sent it has no time limit, the
    /// polls' own waits being the limit the subscriber sees, and it never
    /// outlives its connection. Without a connection (but before the
    /// client's first, which it waits for) it fails at once and the poll
    /// reports the loss; the next poll asks again. A read kept
    /// through a lost connection would go out first on the next one, ahead
    /// of the writes made meanwhile, and a restarted server's own values,
    /// stamped at its start, would then hold every such write back from the
    /// newest-data rule for good.
    static std::chrono::steady_clock::time_point connectionRead() {
        return std::chrono::steady_clock::time_point::min();
    }

    /// One poll: sends the read unless it is still out, and waits for it
    /// until the period has passed or it is back.
    void poll() {
        try {
            if (waiting) return;
            typename Link::Pass pass(*link);
            if (!pass) return;
            ++pollNo;
            waitTimer.expires_after(std::chrono::milliseconds(periodMs));
            waitTimer.async_wait([self = this->shared_from_this(), p = pollNo](boost::system::error_code const& ec) {
                if (ec != boost::asio::error::operation_aborted) self->onWaitOver(p);
            });
            waiting = true;
            if (!outstanding) send();
        } catch (std::exception const& e) {
            waiting = false;
            waitTimer.cancel();
            link->logFailure("read", e.what());
            afterPoll();
        }
    }

    /// Sends the read; its completion comes back to the I/O thread as a
    /// handler.
    void send() {
        ReadFuture reply;
        try {
            reply = link->client->readValuesAsync(link->readValueIds.data(), link->readValueIds.size(), connectionRead());
        } catch (...) {
            reply = boost::make_exceptional_future<OpcUaClient::ReadResult>(boost::current_exception());
        }
        ++round;
        outstanding = true;
        timeouts = 0;
        try {
            reply.then(boost::launch::sync, [weak = this->weak_from_this(), r = round](ReadFuture done) {
                auto self = weak.lock();
                if (!self) return;
                auto& io = self->link->zeb->ioContext();
                boost::asio::post(io, [self = std::move(self), r, done = std::move(done)]() mutable {
                    self->onReply(r, done);
                    self.reset();
                });
            });
        } catch (...) {
            // Its completion cannot come back: the next poll sends another.
            outstanding = false;
            throw;
        }
    }

    /// The poll's wait is over and the read is not back: reported as timed
    /// out. The read stays out.
    void onWaitOver(std::uint64_t p) {
        if (!waiting || p != pollNo) return;
        waiting = false;
        // One read out for many periods is one condition: told once, and
        // how often it came again once the read is back.
        deliver([this, first = timeouts++ == 0] { link->sink.timedOut(*link, first); });
        afterPoll();
    }

    /// The read is back: delivered, whether a poll still waits for it or not.
    void onReply(std::uint64_t r, ReadFuture& done) {
        if (!outstanding || r != round) return;
        outstanding = false;
        if (timeouts > 1) deliver([this] { link->sink.timedOutAgain(*link, timeouts - 1); });
        bool const polling = waiting;
        if (polling) {
            waiting = false;
            waitTimer.cancel();
        }
        deliver([this, &done] { link->sink.replied(*link, done, lastSourceTimestamp); });
        if (polling) {
            afterPoll();
        } else {
            afterLateReply();
        }
    }

    /// Hands an outcome over unless stopped; what it throws is logged.
    template <class Outcome>
    void deliver(Outcome&& outcome) {
        try {
            typename Link::Pass pass(*link);
            if (pass) outcome();
        } catch (std::exception const& e) {
            link->logFailure("poll", e.what());
        } catch (...) {
            link->logFailure("poll", "unknown exception");
        }
    }

    /// A poll has ended: the poll a trigger asked for meanwhile (once the
    /// read is back), else the next periodic wait.
    void afterPoll() {
        try {
            if (link->isStopped()) return;
            if (again && !outstanding) {
                again = false;
                scheduleTriggeredPoll();
                return;
            }
            if (!periodic) return;
            timer.expires_at(saturatedAfter(std::chrono::milliseconds(periodMs)));
            timer.async_wait([self = this->shared_from_this()](boost::system::error_code const& ec) {
                if (ec != boost::asio::error::operation_aborted) self->poll();
            });
        } catch (std::exception const& e) {
            link->logFailure("poll scheduling", e.what());
        }
    }

    /// A read came back after its polls had ended: the periodic wait armed
    /// then stands; a trigger that came meanwhile gets its poll now.
    void afterLateReply() {
        try {
            if (link->isStopped() || !again) return;
            again = false;
            scheduleTriggeredPoll();
        } catch (std::exception const& e) {
            link->logFailure("poll scheduling", e.what());
        }
    }

    static Timer::time_point saturatedAfter(std::chrono::milliseconds period) {
        auto const now = Timer::clock_type::now();
        if (period > Timer::time_point::max() - now) return Timer::time_point::max();
        return now + period;
    }

    bool const periodic;
    std::int64_t const periodMs;
    Timer timer;       ///< the periodic and the trigger waits
    Timer waitTimer;   ///< a poll's wait for the read
    std::uint64_t round = 0;   ///< reads sent
    std::uint64_t pollNo = 0;  ///< polls begun
    std::uint64_t timeouts = 0;  ///< polls of the read of `round` that timed out
    bool outstanding = false;  ///< the read of `round` is out
    bool waiting = false;      ///< the poll of `pollNo` waits for it
    bool again = false;        ///< a trigger asked for a poll once the read is back
    double lastSourceTimestamp = 0.0;
};

/// What a read's reply comes to.
enum class ReplyOutcome { Failed, NotNewer, Accepted };

/// The checks both kinds of poll make of a reply, in order: the service
/// result, the number of results, each node's status (a failure is handed
/// to `report` as the rest of its message), then the newest-data rule. An
/// accepted reply moves `lastSourceTimestamp` before the sample is made from
/// it, so a reply that fails to convert is not taken again.
template <class ST, class Link, class Report>
ReplyOutcome acceptReply(Link& link, UA_ReadResponse const& r, double& lastSourceTimestamp, double& ts,
                         std::unique_ptr<ST>& sample, Report&& report) {
    if (r.responseHeader.serviceResult != UA_STATUSCODE_GOOD) {
        report([&](std::ostream& out) { out << ": read returned " << UA_StatusCode_name(r.responseHeader.serviceResult); });
        return ReplyOutcome::Failed;
    }
    if (r.resultsSize != link.readValueIds.size()) {
        report([&](std::ostream& out) {
            out << ": read returned " << r.resultsSize << " values, " << "expected " << link.readValueIds.size();
        });
        return ReplyOutcome::Failed;
    }
    for (std::size_t i = 0; i < r.resultsSize; ++i) {
        if (r.results[i].status != UA_STATUSCODE_GOOD) {
            report([&](std::ostream& out) {
                out << ": failed to read node " << nodeIdToString(*link.nodeIds[i]) << ": "
                    << UA_StatusCode_name(r.results[i].status);
            });
            return ReplyOutcome::Failed;
        }
    }
    ts = maxDataTimestamp(&r);
    if (lastSourceTimestamp != 0.0 && !(ts > lastSourceTimestamp)) return ReplyOutcome::NotNewer;
    lastSourceTimestamp = ts;
    sample.reset(new ST());
    sample->setOpcUaDataValues(r.results);
    return ReplyOutcome::Accepted;
}

}  // namespace orv::zeb::opcua::detail::ps
