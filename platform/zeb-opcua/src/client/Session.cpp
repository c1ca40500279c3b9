// The session: the client thread, connecting and reconnecting, the
// subscription and its monitored items, closing.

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
// After a caller has begun to wait for its reply or has driven the event
// loop, the client thread leaves the loop to callers for this long, so that a caller that
// publishes again at once finds the loop free and gets its reply without a
// hand-over. Events of others wait at most this long.
constexpr milliseconds callersTurn{2};
// While a caller drives the event loop, the client thread looks at it again
// after this long: the longest the loop may be left alone once the last
// caller has let go of it.
constexpr milliseconds callerDrivesLook{10};
// Reconnection back-off.
constexpr milliseconds firstBackoff{100};
constexpr milliseconds maxBackoff{2000};
// How long monitor() waits for the server to create a monitored item.
constexpr milliseconds monitorWait{5000};
// How long closing the session may take when the client is destroyed.
constexpr milliseconds closeWait{1000};
// How long a client being destroyed waits for callbacks under way to end;
// one that takes longer finishes on its own.
constexpr milliseconds deliveriesWait{5000};
// Publishing interval of the client's subscription: how soon monitored
// values are delivered.
constexpr double publishingIntervalMs = 10.0;

}  // namespace

// ---------------------------------------------------------------- life cycle

OpcUaClient::Impl::Impl(std::string endpoint, Options options)
    : endpoint_(std::move(endpoint)), options_(options), backoff_(firstBackoff) {}

OpcUaClient::Impl::~Impl() {
    if (client_) UA_Client_delete(client_);
}

void OpcUaClient::Impl::start() {
    transportLogger();
    UA_ClientConfig config;
    std::memset(&config, 0, sizeof config);
    config.logging = makeTransportLogger();
    if (UA_ClientConfig_setDefault(&config) != UA_STATUSCODE_GOOD) {
        UA_ClientConfig_clear(&config);
        throw std::runtime_error("cannot configure an OPC UA client for " + endpoint_);
    }
    config.clientContext = this;
    config.stateCallback = &Impl::onState;
    config.requestedSessionTimeout = 60000;
    // The connection is re-established by the client thread, with back-off.
    config.noReconnect = true;
    client_ = UA_Client_newWithConfig(&config);
    if (!client_) {
        UA_ClientConfig_clear(&config);
        throw std::bad_alloc();
    }
    thread_ = std::thread([self = shared_from_this()] { self->run(); });
    stopAtExit(weak_from_this(), [this] { stop(); });
}

void OpcUaClient::Impl::stop() {
    // Called by the destructor and at process exit, whichever comes first.
    // The first caller stops and joins the thread; a later one returns at
    // once: it may be the client thread itself, releasing the client from a
    // callback while the first caller waits for that callback to end.
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return;
        stopping_ = true;
        // Released from a callback: that delivery thread waits here for the
        // client thread, which must not wait for it in turn.
        if (pool_->onOwnThread()) stopper_ = std::this_thread::get_id();
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        wakeEveryone();
    }
    wake_.notify_all();
    waker_.wake();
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
    UA_StatusCode const status = UA_Client_connectAsync(client_, endpoint_.c_str());
    if (status != UA_STATUSCODE_GOOD) {
        gaveUp_ = true;
        reconnectAt_ = Clock::now() + backoff_;
        LOG4CPLUS_WARN(transportLogger(), "cannot connect to " << endpoint_ << ": " << statusName(status));
    }
    openWaker();
    while (iterate()) {
    }
    teardown();
}

bool OpcUaClient::Impl::iterate() {
    milliseconds wait{0};
    bool drive = false;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (stopping_) return false;
        auto const now = Clock::now();
        wait = nextWait(now);
        auto const callersTurnEnds = callerSeenAt_ + callersTurn;
        if (!gaveUp_ && !driving_ && now >= callersTurnEnds) {
            driving_ = true;
            drive = true;
            parked_ = wait.count() > 0;
            parkedUntil_ = now + wait;
        } else if (wait.count() > 0) {
            // Nothing to listen to (no connection), or callers have the
            // loop: wait for work, a deadline, or the end of the callers'
            // turn. While a caller drives, the loop is looked at again a
            // while from now, so that it is never left alone for longer
            // once the last caller has let go of it.
            auto until = now + wait;
            if (!gaveUp_) until = std::min(until, driving_ ? now + callerDrivesLook : callersTurnEnds);
            wake_.wait_until(lock, until, [this] { return stopping_ || !inbox_.empty(); });
            if (stopping_) return false;
        }
    }
    if (drive) {
        UA_Client_run_iterate(client_, static_cast<UA_UInt32>(wait.count()));
        std::lock_guard<std::mutex> lock(mutex_);
        driving_ = false;
        parked_ = false;
        if (awaiting_ > 0) {
            // A caller waits for its reply: leave the loop to it.
            callerSeenAt_ = Clock::now();
            handOverLoop();
        }
    }
    processEvents();
    return true;
}

milliseconds OpcUaClient::Impl::nextWait(Clock::time_point now) const {
    if (!inbox_.empty()) return milliseconds(0);
    auto wait = waker_.works() ? idleWait : pollWait;
    auto const until = [&](Clock::time_point due) {
        wait = std::min(wait, std::max(std::chrono::ceil<milliseconds>(due - now), milliseconds(0)));
    };
    if (!deadlines_.empty()) until(deadlines_.begin()->first);
    if (gaveUp_ && reconnectAt_) until(*reconnectAt_);
    return wait;
}

bool OpcUaClient::Impl::mustWake(Clock::time_point due) {
    if (!parked_ || due >= parkedUntil_) return false;
    parked_ = false;
    return true;
}

void OpcUaClient::Impl::openWaker() {
    if (waker_.works()) return;
    UA_ClientConfig* const config = UA_Client_getConfig(client_);
    if (waker_.open(config ? config->eventLoop : nullptr)) return;
    LOG4CPLUS_DEBUG(transportLogger(), "the client thread of " << endpoint_ << " polls: no waker for its event loop");
}

// ---------------------------------------------------------------- connection

void OpcUaClient::Impl::processConnectionState(std::vector<State> const& states, Clock::time_point now) {
    // Every change is looked at in order, so that a loss and a recovery
    // between two looks are both seen.
    for (auto const& [channel, session, status] : states) {
        sessionChanged(session == UA_SESSIONSTATE_ACTIVATED);
        if (channel == UA_SECURECHANNELSTATE_CLOSED && !gaveUp_) {
            // The connection (or the attempt) is over: try again after the
            // back-off.
            gaveUp_ = true;
            reconnectAt_ = now + backoff_;
            if (status != UA_STATUSCODE_GOOD) {
                LOG4CPLUS_DEBUG(transportLogger(), "connection to " << endpoint_ << " failed: " << statusName(status));
                settleConnectWaiters(
                    asBoostException(std::runtime_error("cannot connect to " + endpoint_ + ": " + statusName(status))));
            }
        }
    }
}

void OpcUaClient::Impl::sessionChanged(bool active) {
    if (active == sessionActive_) return;
    sessionActive_ = active;
    ++generation_;
    subscriptionId_ = 0;
    for (auto& [key, item] : items_) item = ItemState{item.entry};
    creationRequests_.clear();

    if (!active) {
        LOG4CPLUS_DEBUG(transportLogger(), "connection to " << endpoint_ << " lost");
        {
            std::lock_guard<std::mutex> lock(mutex_);
            connected_ = false;
        }
        deliverConnection(false);
        return;
    }

    LOG4CPLUS_DEBUG(transportLogger(), "connected to " << endpoint_);
    backoff_ = firstBackoff;
    createSubscription();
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
    backoff_ = std::min(backoff_ * 2, maxBackoff);
    UA_StatusCode const status = UA_Client_connectAsync(client_, endpoint_.c_str());
    if (status != UA_STATUSCODE_GOOD) {
        gaveUp_ = true;
        reconnectAt_ = now + backoff_;
    }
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

// ---------------------------------------------------------------- monitored items

NotificationQueue<OpcUaClient::MonitoredNode>::Handle OpcUaClient::Impl::monitor(
    SharedNodeId nodeId, milliseconds samplingInterval, std::function<void(UA_DataValue*)> callback,
    std::shared_ptr<DeliveryLane> lane) {
    if (!nodeId) throw std::invalid_argument("cannot monitor an empty node id");
    std::uint64_t const key = nextKey_++;
    std::string const nodeText = nodeIdToString(*nodeId);
    if (!lane) lane = newDeliveryLane("monitored item " + nodeText + " of " + endpoint_);
    auto handle = monitoredQueue_->add(
        MonitoredNode{std::move(nodeId), samplingInterval, std::move(callback), key, std::move(lane)});

    std::shared_ptr<std::promise<UA_StatusCode>> waiter;
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        inbox_.itemCommands.emplace_back(key, handle.entry);
        if (connected_ && !onClientThread()) {
            waiter = std::make_shared<std::promise<UA_StatusCode>>();
            itemWaiters_.emplace(key, waiter);
        }
        wake = mustWake();
    }
    wake_.notify_all();
    if (wake) waker_.wake();
    if (!waiter) return handle;

    auto result = waiter->get_future();
    if (result.wait_for(monitorWait) != std::future_status::ready) {
        // Slow server: the item is created when it answers.
        std::lock_guard<std::mutex> lock(mutex_);
        itemWaiters_.erase(key);
        return handle;
    }
    UA_StatusCode const status = result.get();
    if (status != UA_STATUSCODE_GOOD)
        throw std::runtime_error("cannot monitor " + nodeText + " on " + endpoint_ + ": " + statusName(status));
    return handle;
}

void OpcUaClient::Impl::processItems(Inbox& inbox) {
    auto const& subscription = inbox.subscriptionCreated;
    // A registration cancelled before its command is seen here may already
    // have been purged: it is never created.
    for (auto const& [key, entry] : inbox.itemCommands)
        if (!entry->cancelled.load()) items_[key].entry = entry;

    if (subscription && subscription->first == generation_ && sessionActive_) {
        subscriptionId_ = subscription->second;
        if (subscriptionId_ == 0) {
            LOG4CPLUS_ERROR(transportLogger(), "the server " << endpoint_ << " refused a subscription");
            std::lock_guard<std::mutex> lock(mutex_);
            for (auto& [key, waiter] : itemWaiters_) waiter->set_value(UA_STATUSCODE_BADSUBSCRIPTIONIDINVALID);
            itemWaiters_.clear();
        }
    }

    for (auto const& c : inbox.itemsCreated) {
        auto request = creationRequests_.find(c.request);
        if (request == creationRequests_.end()) continue;
        auto const [key, generation] = request->second;
        creationRequests_.erase(request);
        auto item = items_.find(key);
        bool const current = generation == generation_ && sessionActive_;
        if (item == items_.end() || !current) {
            // Cancelled meanwhile, or made in a session that is gone.
            if (current && c.status == UA_STATUSCODE_GOOD) deleteItem(subscriptionId_, c.monitoredItemId);
            continue;
        }
        item->second.creating = false;
        if (c.status == UA_STATUSCODE_GOOD) {
            item->second.subscriptionId = subscriptionId_;
            item->second.monitoredItemId = c.monitoredItemId;
        } else if (!item->second.entry->cancelled.load()) {
            LOG4CPLUS_WARN(transportLogger(), "the server " << endpoint_ << " refused to monitor "
                                                            << nodeIdToString(*item->second.entry->payload.nodeId)
                                                            << ": " << statusName(c.status));
        }
        std::lock_guard<std::mutex> lock(mutex_);
        if (auto w = itemWaiters_.find(key); w != itemWaiters_.end()) {
            w->second->set_value(c.status);
            itemWaiters_.erase(w);
        }
    }

    // open62541 leaks a creation request that it cannot send: none is made
    // once the session is gone, though its end has not been processed yet.
    UA_SessionState session = UA_SESSIONSTATE_CLOSED;
    if (subscriptionId_ != 0 && sessionActive_) UA_Client_getState(client_, nullptr, &session, nullptr);
    if (subscriptionId_ != 0 && sessionActive_ && session == UA_SESSIONSTATE_ACTIVATED) {
        for (auto& [key, item] : items_)
            if (item.subscriptionId == 0 && !item.creating && !item.entry->cancelled.load())
                createItem(key, *item.entry);
    }
}

void OpcUaClient::Impl::purgeCancelled() {
    connectionQueue_->purge([this](auto const& entry) {
        std::lock_guard<std::mutex> lock(mutex_);
        connectionLanes_.erase(entry.get());
    });
    monitoredQueue_->purge([this](std::shared_ptr<MonitoredEntry> const& entry) {
        auto found = items_.find(entry->payload.key);
        if (found == items_.end()) return;
        auto const item = found->second;
        items_.erase(found);
        if (sessionActive_ && item.subscriptionId != 0 && item.subscriptionId == subscriptionId_)
            deleteItem(item.subscriptionId, item.monitoredItemId);
    });
}

void OpcUaClient::Impl::deleteItem(UA_UInt32 subscriptionId, UA_UInt32 monitoredItemId) {
    UA_DeleteMonitoredItemsRequest request;
    UA_DeleteMonitoredItemsRequest_init(&request);
    request.subscriptionId = subscriptionId;
    request.monitoredItemIds = &monitoredItemId;
    request.monitoredItemIdsSize = 1;
    UA_Client_MonitoredItems_delete_async(client_, request, nullptr, nullptr, nullptr);
}

void OpcUaClient::Impl::createSubscription() {
    UA_CreateSubscriptionRequest request = UA_CreateSubscriptionRequest_default();
    request.requestedPublishingInterval = publishingIntervalMs;
    request.requestedMaxKeepAliveCount = 50;
    request.requestedLifetimeCount = 150;
    UA_StatusCode const status = UA_Client_Subscriptions_create_async(
        client_, request, nullptr, nullptr, nullptr, &Impl::onSubscriptionCreated, keyToPointer(generation_), nullptr);
    if (status != UA_STATUSCODE_GOOD)
        LOG4CPLUS_ERROR(transportLogger(), "cannot request a subscription on " << endpoint_ << ": " << statusName(status));
}

void OpcUaClient::Impl::createItem(std::uint64_t key, MonitoredEntry const& entry) {
    // The node and interval never change after registration, so reading them
    // without the entry's mutex is safe.
    MonitoredNode const& node = entry.payload;
    UA_MonitoredItemCreateRequest item = UA_MonitoredItemCreateRequest_default(*node.nodeId);
    item.requestedParameters.samplingInterval = static_cast<double>(node.samplingInterval.count());
    item.requestedParameters.queueSize = 1;

    UA_CreateMonitoredItemsRequest request;
    UA_CreateMonitoredItemsRequest_init(&request);
    request.subscriptionId = subscriptionId_;
    request.timestampsToReturn = UA_TIMESTAMPSTORETURN_BOTH;
    request.itemsToCreate = &item;
    request.itemsToCreateSize = 1;

    void* context = keyToPointer(key);
    UA_Client_DataChangeNotificationCallback callback = &Impl::onDataChange;
    UA_Client_DeleteMonitoredItemCallback deleteCallback = nullptr;
    std::uint64_t const requestId = nextCreationRequest_++;
    creationRequests_[requestId] = CreationRequest{key, generation_};
    items_[key].creating = true;
    UA_StatusCode const status = UA_Client_MonitoredItems_createDataChanges_async(
        client_, request, &context, &callback, &deleteCallback, &Impl::onItemCreated, keyToPointer(requestId), nullptr);
    if (status != UA_STATUSCODE_GOOD) {
        std::lock_guard<std::mutex> lock(mutex_);
        inbox_.itemsCreated.push_back({requestId, status, 0});
    }
}

// ---------------------------------------------------------------- closing

void OpcUaClient::Impl::teardown() {
    // Nothing is sent once stopping_ is set: wait out a send in progress.
    { std::lock_guard<std::mutex> sending(sendMutex_); }
    std::vector<std::shared_ptr<Pending>> open;
    std::map<std::uint64_t, std::shared_ptr<std::promise<UA_StatusCode>>> itemWaiters;
    {
        // A caller that drives the loop steps out within one slice; nobody
        // drives it after that.
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [this] { return !driving_; });
        driving_ = true;
        // Whatever is still open fails now; open62541's own shutdown
        // callbacks then find the requests done and only free them.
        // Unsent ones end here; sent ones stay until open62541 calls back.
        requests_.forEach([&](std::shared_ptr<Pending> const& p) {
            if (p->done) return;
            p->done = true;
            open.push_back(p);
        });
        for (auto const& p : open)
            if (!p->sent) requests_.take(p->id);
        unsent_ = 0;
        updateRoom();
        deadlines_.clear();
        itemWaiters.swap(itemWaiters_);
        connected_ = false;
        wakeEveryone();
    }
    auto const closed = asBoostException(std::runtime_error("OPC UA client of " + endpoint_ + " closed"));
    settleLater(std::move(open), closed);
    settleConnectWaiters(closed);
    for (auto& [key, w] : itemWaiters) w->set_value(UA_STATUSCODE_BADSHUTDOWN);

    // Close the session politely, but never wait long for a silent server.
    if (!gaveUp_ && UA_Client_disconnectAsync(client_) == UA_STATUSCODE_GOOD) {
        auto const until = Clock::now() + closeWait;
        UA_SecureChannelState channel = UA_SECURECHANNELSTATE_OPEN;
        while (Clock::now() < until) {
            UA_Client_run_iterate(client_, 10);
            UA_Client_getState(client_, &channel, nullptr, nullptr);
            if (channel == UA_SECURECHANNELSTATE_CLOSED) break;
        }
    }
    UA_Client_disconnectSecureChannel(client_);
    UA_Client_delete(client_);  // calls back every request still out
    client_ = nullptr;

    std::vector<std::shared_ptr<Pending>> completed;
    std::vector<Notification> notifications;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        completed.swap(inbox_.received);
        notifications.swap(inbox_.notifications);
        requests_.clear();
    }
    for (auto& n : notifications) UA_DataValue_clear(&n.value);
    settleLater(std::move(completed));
    // Completions still run; values and connection changes no longer do.
    if (!pool_->close(deliveriesWait, stopper_))
        LOG4CPLUS_WARN(transportLogger(), "OPC UA client of " << endpoint_ << " closed while callbacks still ran");
}

}  // namespace orv::zeb::opcua::detail
