// The session: the client thread, connecting and reconnecting, closing
// (the subscription and its items are in Items.cpp).

#include "ClientImpl.hpp"

#include <pthread.h>

#include <cstring>
#include <functional>
#include <future>

#include <log4cplus/loggingmacros.h>
#include <open62541/client_config_default.h>
#include <open62541/client_subscriptions.h>

#include <zeb/opcua/UriHelper.hpp>

#include "../exit.hpp"
#include "../log.hpp"

namespace orv::zeb::opcua::detail {

namespace {

// How long the client thread waits in the event loop when nothing of its own
// is due: open62541 ends the wait earlier for its own timers, other threads
// through the waker whenever they have work for it.
constexpr milliseconds idleWait{std::chrono::hours(1)};
// How long it waits at most when the waker cannot be had: other threads
// cannot end its wait then.
constexpr milliseconds pollWait{10};
// A connection with no request out and no subscription is left unwatched
// for this long after its last request, so that the next caller sends at
// once, with no hand-over; after that the client thread watches it in the
// loop, so that a server closing it is seen (and the next caller hands its
// request over).
constexpr milliseconds idleWatchDelay{100};
// Reconnection back-off.
constexpr milliseconds firstBackoff{100};
constexpr milliseconds maxBackoff{2000};
// How long closing the session may take when the client is destroyed.
constexpr milliseconds closeWait{1000};
// How long a client being destroyed waits for callbacks under way to end;
// one that takes longer finishes on its own.
constexpr milliseconds deliveriesWait{5000};
// At exit, a wait of the teardown lasts until the exit's deadline, but at
// least this long: threads that are merely idle need a moment to end.
constexpr milliseconds leastExitWait{100};

// Whether a connection attempt that ended so was refused by the server (its
// sessions used up, the client not allowed in), rather than unable to reach
// it: the server is there and said no.
bool refusesClient(UA_StatusCode status) {
    switch (status) {
    case UA_STATUSCODE_BADTOOMANYSESSIONS:
    case UA_STATUSCODE_BADTCPSERVERTOOBUSY:
    case UA_STATUSCODE_BADUSERACCESSDENIED:
    case UA_STATUSCODE_BADIDENTITYTOKENINVALID:
    case UA_STATUSCODE_BADIDENTITYTOKENREJECTED:
    case UA_STATUSCODE_BADSECURITYCHECKSFAILED:
    case UA_STATUSCODE_BADSECURITYPOLICYREJECTED:
    case UA_STATUSCODE_BADSECURITYMODEREJECTED:
    case UA_STATUSCODE_BADCERTIFICATEINVALID:
    case UA_STATUSCODE_BADCERTIFICATEUNTRUSTED:
    case UA_STATUSCODE_BADAPPLICATIONSIGNATUREINVALID:
        return true;
    default:
        return false;
    }
}

milliseconds boundedAtExit(milliseconds wait, std::optional<Clock::time_point> deadline) {
    if (!deadline) return wait;
    auto const left = std::chrono::ceil<milliseconds>(*deadline - Clock::now());
    return std::clamp(left, leastExitWait, wait);
}

// Publish requests kept at the server: enough that a notification never
// waits for one, few enough that dropping the subscription leaves few to be
// answered in vain.
constexpr UA_UInt16 publishRequests = 2;

// How long to wait in the loop for something due at `due`. open62541 waits
// for the network in whole milliseconds rounded down, so a wait of the
// time left, rounded up, could end a fraction of a millisecond early, again
// and again: the wait is a millisecond longer instead, and what is due is
// seen up to a millisecond late.
milliseconds untilDue(Clock::time_point due, Clock::time_point now, milliseconds most) {
    if (due <= now) return milliseconds(0);
    if (due - now >= most) return most;
    return std::chrono::ceil<milliseconds>(due - now) + milliseconds(1);
}

}  // namespace

// ---------------------------------------------------------------- life cycle

OpcUaClient::Impl::Impl(std::string endpoint, Options options)
    : endpoint_(std::move(endpoint)), options_(options), backoff_(firstBackoff) {}

OpcUaClient::Impl::~Impl() {
    logState_->closing.store(true);  // nothing it logs reaches this object now
    // A client that never started its thread: the outbox lets go of the
    // connection manager before open62541 frees it with its client.
    outbox_.uninstall();
    if (client_) UA_Client_delete(client_);
}

void OpcUaClient::Impl::start() {
    transportLogger();
    // open62541 tells of a subscription the server no longer has only in
    // its log. Whoever logs it drives the client, which outlives it.
    logState_->noSubscription = [this] { noteNoSubscription(); };
    UA_ClientConfig config;
    std::memset(&config, 0, sizeof config);
    config.logging = makeTransportLogger(logState_);
    if (UA_ClientConfig_setDefault(&config) != UA_STATUSCODE_GOOD) {
        UA_ClientConfig_clear(&config);
        throw std::runtime_error("cannot configure an OPC UA client for " + endpoint_);
    }
    config.clientContext = this;
    config.stateCallback = &Impl::onState;
    config.requestedSessionTimeout = 60000;
    config.outStandingPublishRequests = publishRequests;
    // The connection is re-established by the client thread, with back-off.
    config.noReconnect = true;
    client_ = UA_Client_newWithConfig(&config);
    if (!client_) {
        UA_ClientConfig_clear(&config);
        throw std::bad_alloc();
    }
    UA_EventLoop* const loop = UA_Client_getConfig(client_)->eventLoop;
    loop->dateTime_nowMonotonic = &loopClock;
    // The client's sends never wait for the server: what its socket cannot
    // take waits in the outbox, which the keeper writes out.
    if (UA_ConnectionManager* const tcp = Outbox::tcpManager(loop))
        outbox_.install(
            tcp, client_, [this] { wakeKeeper(); }, [this] { bytesDrained(); }, endpoint_);
    else
        LOG4CPLUS_WARN(transportLogger(), "the event loop of " << endpoint_
                                                               << " has no TCP connection manager of its own");
    keeper_ = std::thread([this] { keep(); });
    try {
        thread_ = std::thread([self = shared_from_this()] { self->run(); });
    } catch (...) {
        stopKeeper();
        throw;
    }
    stopAtExit(weak_from_this(), [this](Clock::time_point deadline) { stop(deadline); });
}

void OpcUaClient::Impl::stop(std::optional<Clock::time_point> deadline) {
    // Called by the destructor and at process exit, whichever comes first.
    // The first caller stops and joins the thread; a later one returns at
    // once: it may be the client thread itself, releasing the client from a
    // callback while the first caller waits for that callback to end.
    bool kick = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return;
        stopping_ = true;
        stopBy_ = deadline;
        // Released from a callback: that delivery thread waits here for the
        // client thread, which must not wait for it in turn.
        if (pool_->onOwnThread()) stopper_ = std::this_thread::get_id();
        wakeEveryone();
        wakeThread();
        // Closing is the client thread's work: a holder waiting in the loop
        // lets go of it.
        kick = nudge();
    }
    if (kick) waker_.wake();
    if (!thread_.joinable()) return;
    if (onClientThread()) {
        // Destroyed from one of its own callbacks: the thread finishes the
        // teardown and keeps this object alive until it is done.
        thread_.detach();
    } else {
        thread_.join();
    }
}

bool OpcUaClient::Impl::isConnected() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connected_;
}

void OpcUaClient::Impl::run() {
    threadId_ = std::this_thread::get_id();
    // Named, so that it can be told apart in a debugger or a profile.
    pthread_setname_np(pthread_self(), "zeb-opcua");
    std::unique_lock<std::mutex> lock(mutex_);
    takeLoop(Holder::thread);
    lock.unlock();
    connect();
    openWaker();
    lock.lock();
    reconnectDue_ = gaveUp_ ? reconnectAt_ : std::nullopt;
    releaseLoop();
    for (;;) {
        if (stopping_) break;
        perturb();
        auto const now = Clock::now();
        bool const workDue = now >= ownWorkDue();
        if (holder_ == Holder::none) {
            // open62541's timers are this thread's to run while nobody
            // holds the loop.
            if (workDue || now >= loopTimerAt_ || nextDriver() == Holder::thread) {
                takeLoop(Holder::thread);
                drive(lock);
                continue;
            }
        } else if (workDue && !threadDueNow_) {
            // Its work needs the loop another thread holds: named next.
            threadDueNow_ = true;
            if (nudge()) {
                lock.unlock();
                waker_.wake();
                lock.lock();
            }
        }
        // The look at an idle connection, which needs no loop: watched once
        // no request has been made between two looks.
        if (connected_ && !watchIdle_ && !watching_) {
            if (!idleLookAt_ || idleMark_ != nextId_) {
                idleMark_ = nextId_;
                idleLookAt_ = now + idleWatchDelay;
            } else if (now >= *idleLookAt_) {
                idleLookAt_.reset();
                if (requests_.size() == lazyOut_) {
                    watchIdle_ = true;  // named now: drives next turn
                    continue;
                }
                idleLookAt_ = now + idleWatchDelay;
            }
        } else {
            idleLookAt_.reset();
        }
        // Off the loop, until something of its own is due or it is named.
        Clock::time_point const until = threadDue();
        checkBeforeWaiting(Holder::thread, nullptr);
        threadWaitsOff_ = true;
        threadWaitsUntil_ = until;
        threadWoken_ = false;
        waitUntil(wake_, lock, until, [this] { return stopping_ || threadWoken_; });
        threadWaitsOff_ = false;
    }
    lock.unlock();
    teardown();
}

void OpcUaClient::Impl::drive(std::unique_lock<std::mutex>& lock) {
    threadDueNow_ = false;
    Inbox inbox;
    std::swap(inbox, inbox_);
    lock.unlock();
    auto const now = Clock::now();
    process(inbox, now);
    lock.lock();
    reconnectDue_ = gaveUp_ ? reconnectAt_ : std::nullopt;
    watching_ = subscriptionId_ != 0 || subscriptionRequested_ || !creationRequests_.empty();
    // Watch the connection until something of its own is due, unless
    // someone else is to drive it now or there is nothing to watch.
    handOverQueued(lock);
    milliseconds wait{0};
    if (!stopping_ && nextDriver() == Holder::thread && inbox_.empty() && sendQueue_.empty())
        wait = untilDue(ownWorkDue(), Clock::now(), waker_.works() ? idleWait : pollWait);
    iterateLoop(lock, wait);
    handOverQueued(lock);
    SettledList replied = std::move(replied_);
    releaseLoop();
    if (!replied.empty()) {
        lock.unlock();
        wakeReplied(replied);
        lock.lock();
    }
}

void OpcUaClient::Impl::process(Inbox& inbox, Clock::time_point now) {
    // Values that came before a change of the connection are handed on
    // first, while the subscription they belong to is still the current one.
    processNotifications(inbox.notifications);
    settleLater(std::move(inbox.received));
    if (inbox.statesLost) {
        UA_SecureChannelState channel = UA_SECURECHANNELSTATE_CLOSED;
        UA_SessionState session = UA_SESSIONSTATE_CLOSED;
        UA_StatusCode status = UA_STATUSCODE_GOOD;
        UA_Client_getState(client_, &channel, &session, &status);
        std::vector<State> const current{State{channel, session, status}};
        processConnectionState(current, now);
    }
    processConnectionState(inbox.states, now);
    processItems(inbox, now);
    processReconnect(now);
    std::size_t const lost = valuesLost_.exchange(0);
    if (lost != 0)
        LOG4CPLUS_ERROR(transportLogger(), lost << " monitored value(s) of " << endpoint_
                                                << " could not be noted for want of memory and were dropped");
}

Clock::time_point OpcUaClient::Impl::ownWorkDue() const {
    auto due = Clock::time_point::max();
    if (reconnectDue_) due = std::min(due, *reconnectDue_);
    if (nextItemRetry_) due = std::min(due, *nextItemRetry_);
    return due;
}

Clock::time_point OpcUaClient::Impl::threadDue() const {
    // Its own work, unless it waits for the loop's holder to let go already.
    auto due = threadDueNow_ ? Clock::time_point::max() : ownWorkDue();
    // open62541's timers are run by whoever holds the loop; by this thread
    // while nobody does.
    if (holder_ == Holder::none) due = std::min(due, loopTimerAt_);
    if (idleLookAt_) due = std::min(due, *idleLookAt_);
    return due;
}

void OpcUaClient::Impl::openWaker() {
    if (waker_.works()) return;
    UA_ClientConfig* const config = UA_Client_getConfig(client_);
    if (waker_.open(config ? config->eventLoop : nullptr)) return;
    LOG4CPLUS_DEBUG(transportLogger(), "the client thread of " << endpoint_ << " polls: no waker for its event loop");
}

// ---------------------------------------------------------------- connection

void OpcUaClient::Impl::connect() {
    channelOpened_ = false;
    sessionRefused_ = false;
    UA_StatusCode const status = UA_Client_connectAsync(client_, endpoint_.c_str());
    if (status != UA_STATUSCODE_GOOD) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            lastAttempt_ = status;
        }
        gaveUp_ = true;
        reconnectAt_ = Clock::now() + backoff_;
        backoff_ = std::min(backoff_ * 2, maxBackoff);
        if (generation_ == 0)
            LOG4CPLUS_WARN(transportLogger(), "cannot connect to " << endpoint_ << ": " << statusName(status));
    }
}

void OpcUaClient::Impl::processConnectionState(std::vector<State> const& states, Clock::time_point now) {
    // Every change is looked at in order, so that a loss and a recovery
    // between two looks are both seen.
    for (auto const& [channel, session, status] : states) {
        if (channel == UA_SECURECHANNELSTATE_OPEN && !sessionActive_) channelOpened_ = true;
        sessionChanged(session == UA_SESSIONSTATE_ACTIVATED);
        if (channel == UA_SECURECHANNELSTATE_OPEN && session == UA_SESSIONSTATE_CLOSED && status != UA_STATUSCODE_GOOD &&
            !sessionRefused_) {
            // The server refused the session on an open channel (its sessions
            // used up, say), and open62541 leaves it there: the attempt is
            // over, and the next one comes after the back-off, not at once.
            sessionRefused_ = true;
            quickRetried_ = true;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                lastAttempt_ = status;
            }
            LOG4CPLUS_DEBUG(transportLogger(), "the server " << endpoint_ << " refused a session: " << statusName(status));
            if (refusesClient(status)) failWaiting(status);
            settleConnectWaiters(
                asBoostException(std::runtime_error("cannot connect to " + endpoint_ + ": " + statusName(status))));
            UA_Client_disconnectSecureChannelAsync(client_);
        }
        if (channel != UA_SECURECHANNELSTATE_CLOSED || gaveUp_) continue;
        // The connection (or the attempt) is over. An attempt whose channel
        // opened and closed again before a session was made is most often a
        // server that named another endpoint to open it on (open62541 then
        // closes the channel to open the one named): that is still the
        // same attempt, tried again at once, once.
        gaveUp_ = true;
        bool const again = channelOpened_ && !quickRetried_;
        channelOpened_ = false;
        quickRetried_ = again;
        if (again) {
            reconnectAt_ = now;
            continue;
        }
        reconnectAt_ = now + backoff_;
        backoff_ = std::min(backoff_ * 2, maxBackoff);
        if (status != UA_STATUSCODE_GOOD) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                lastAttempt_ = status;
            }
            // Refused, not unreachable: what waits for the connection is
            // told so now, not by its deadline as a time-out.
            if (refusesClient(status)) failWaiting(status);
            LOG4CPLUS_DEBUG(transportLogger(), "connection to " << endpoint_ << " failed: " << statusName(status));
            settleConnectWaiters(
                asBoostException(std::runtime_error("cannot connect to " + endpoint_ + ": " + statusName(status))));
        }
    }
}

void OpcUaClient::Impl::sessionChanged(bool active) {
    if (active == sessionActive_) return;
    sessionActive_ = active;
    ++generation_;
    subscriptionId_ = 0;
    subscriptionRequested_ = false;
    subscriptionRetryAt_.reset();
    subscriptionBackoff_ = milliseconds(0);
    // Refused items are asked for again with the next session at once.
    for (auto& [key, item] : items_) {
        item.subscriptionId = 0;
        item.monitoredItemId = 0;
        item.creating = false;
        item.retryAt.reset();
        item.retryBackoff = milliseconds(0);
    }
    creationRequests_.clear();

    if (!active) {
        LOG4CPLUS_DEBUG(transportLogger(), "connection to " << endpoint_ << " lost");
        {
            std::lock_guard<std::mutex> lock(mutex_);
            connected_ = false;
            connectedHint_.store(false, std::memory_order_relaxed);
        }
        deliverConnection(false);
        return;
    }

    LOG4CPLUS_DEBUG(transportLogger(), "connected to " << endpoint_);
    logState_->end();
    backoff_ = firstBackoff;
    channelOpened_ = false;
    quickRetried_ = false;
    // What waited for the connection goes out first, in order; only then are
    // callers let through.
    flushBacklog();
    settleConnectWaiters({});
    deliverConnection(true);
}

void OpcUaClient::Impl::processReconnect(Clock::time_point now) {
    if (!gaveUp_ || !reconnectAt_ || now < *reconnectAt_) return;
    gaveUp_ = false;
    reconnectAt_.reset();
    connect();
    openWaker();
}

boost::future<void> OpcUaClient::Impl::asyncConnect() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (connected_) return boost::make_ready_future();
    if (stopping_)
        return boost::make_exceptional_future<void>(std::runtime_error("OPC UA client of " + endpoint_ + " closed"));
    connectWaiters_.emplace_back();
    return connectWaiters_.back().get_future();
}

void OpcUaClient::Impl::settleConnectWaiters(boost::exception_ptr error) {
    auto waiters = std::make_shared<std::vector<boost::promise<void>>>();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        waiters->swap(connectWaiters_);
    }
    if (waiters->empty()) return;
    // Their continuations are user code: never on the client thread.
    pool_->post(
        [waiters, error] {
            for (auto& w : *waiters) {
                try {
                    if (error)
                        w.set_exception(error);
                    else
                        w.set_value();
                } catch (...) {
                }
            }
        },
        true);
}

NotificationQueue<OpcUaClient::ConnectionCallback>::Handle OpcUaClient::Impl::addConnectionCallback(
    ConnectionCallback callback, std::shared_ptr<DeliveryLane> lane) {
    if (!lane) lane = newDeliveryLane("connection listener of " + endpoint_);
    // The lane is known before the first change can be delivered.
    std::lock_guard<std::mutex> lock(mutex_);
    auto handle = connectionQueue_->add(std::move(callback));
    connectionLanes_.emplace(handle.entry.get(), std::move(lane));
    return handle;
}

// ---------------------------------------------------------------- closing

void OpcUaClient::Impl::teardown() {
    std::vector<std::shared_ptr<Pending>> open;
    std::map<std::uint64_t, std::shared_ptr<std::promise<UA_StatusCode>>> itemWaiters;
    std::optional<Clock::time_point> stopBy;
    {
        // A caller that drives the loop steps out within one slice; nobody
        // takes it after that. (This thread may hold it still: closed while
        // it made the first connection.)
        std::unique_lock<std::mutex> lock(mutex_);
        // A sender finishes what it hands over (it sends nothing more once
        // closing); nobody takes the role after that.
        senderWanted_ = true;
        senderFree_.wait(lock, [this] { return !sending_; });
        senderWanted_ = false;
        wake_.wait(lock, [this] { return holder_ == Holder::none || holder_ == Holder::thread; });
        if (holder_ == Holder::none) takeLoop(Holder::thread);
        stopBy = stopBy_;
        // Whatever is still open fails now; open62541's own shutdown
        // callbacks then find the requests done and only free them.
        // Unsent ones end here; sent ones stay until open62541 calls back.
        requests_.forEach([&](std::shared_ptr<Pending> const& p) {
            if (p->done) return;
            p->done = true;
            open.push_back(p);
        });
        for (auto const& p : open)
            if (p->stage != Pending::Stage::sent) takeRequest(p->id);
        updateRoom();
        deadlines_.clear();
        itemWaiters.swap(itemWaiters_);
        connected_ = false;
        connectedHint_.store(false, std::memory_order_relaxed);
        wakeEveryone();
    }
    auto const closed = asBoostException(std::runtime_error("OPC UA client of " + endpoint_ + " closed"));
    settleLater(std::move(open), closed);
    settleConnectWaiters(closed);
    for (auto& [key, w] : itemWaiters) w->set_value(UA_STATUSCODE_BADSHUTDOWN);

    // Close the session politely, but never wait long for a silent server.
    // What open62541 complains of meanwhile (publish requests the server
    // answers in vain) is the close's own doing; and no new session is made
    // in its place.
    logState_->closing.store(true);
    UA_Client_getConfig(client_)->noNewSession = true;
    if (!gaveUp_ && UA_Client_disconnectAsync(client_) == UA_STATUSCODE_GOOD) {
        auto const until = Clock::now() + boundedAtExit(closeWait, stopBy);
        UA_SecureChannelState channel = UA_SECURECHANNELSTATE_OPEN;
        while (Clock::now() < until) {
            UA_Client_run_iterate(client_, 10);
            UA_Client_getState(client_, &channel, nullptr, nullptr);
            if (channel == UA_SECURECHANNELSTATE_CLOSED) break;
        }
    }
    UA_Client_disconnectSecureChannel(client_);
    // The connection manager goes with the client: what still waits for its
    // socket is dropped, and the keeper has nothing more to write.
    outbox_.uninstall();
    endIterationQueued_ = true;  // the loop ends with the client
    UA_Client_delete(client_);  // calls back every request still out
    client_ = nullptr;
    stopKeeper();
    logState_->end();

    SettledList completed;
    SettledList replied;
    std::vector<Notification> notifications;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        completed = std::move(inbox_.received);
        notifications.swap(inbox_.notifications);
        replied = std::move(replied_);
        requests_.clear();
        lazyOut_ = 0;
    }
    wakeReplied(replied);
    for (auto& n : notifications) UA_DataValue_clear(&n.value);
    settleLater(std::move(completed));
    // Completions still run; values and connection changes no longer do.
    if (!pool_->close(boundedAtExit(deliveriesWait, stopBy), stopper_))
        LOG4CPLUS_WARN(transportLogger(), "OPC UA client of " << endpoint_ << " closed while callbacks still ran");
}

}  // namespace orv::zeb::opcua::detail
