#include <zeb/opcua/OpcUaClient.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <cstdint>
#include <deque>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>
#include <open62541/client.h>
#include <open62541/client_config_default.h>
#include <open62541/client_highlevel_async.h>
#include <open62541/client_subscriptions.h>

#include <zeb/exceptions.hpp>
#include <zeb/opcua/UriHelper.hpp>

#include "log.hpp"

namespace orv::zeb::opcua::detail {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How long the client thread waits for network events before it looks at
// deadlines, commands and reconnection again.
constexpr milliseconds maxWait{10};
// Reconnection back-off.
constexpr milliseconds firstBackoff{100};
constexpr milliseconds maxBackoff{2000};
// Requests without a deadline of their own that cannot be sent for want of a
// connection fail after this long, so that nothing waits for ever unseen.
constexpr milliseconds unsentExpiry{5000};
// How long monitor() waits for the server to create a monitored item.
constexpr milliseconds monitorWait{5000};
// How long closing the session may take when the client is destroyed.
constexpr milliseconds closeWait{1000};
// Publishing interval of the client's subscription: how soon monitored
// values are delivered.
constexpr double publishingIntervalMs = 20.0;
// timeoutHint of a request that must wait without limit.
constexpr UA_UInt32 noTimeoutHint = std::numeric_limits<UA_UInt32>::max();

log4cplus::Logger& logger() {
    static log4cplus::Logger instance = log4cplus::Logger::getInstance("wex.zeb.opcua.transport");
    return instance;
}

std::string statusName(UA_StatusCode status) {
    return UA_StatusCode_name(status);
}

template <class T>
boost::exception_ptr asBoostException(T const& exception) {
    return boost::exception_ptr(std::make_exception_ptr(exception));
}

void* keyToPointer(std::uint64_t key) {
    return reinterpret_cast<void*>(static_cast<std::uintptr_t>(key));
}
std::uint64_t pointerToKey(void* pointer) {
    return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(pointer));
}

// A request on its way: owned by the client from submission until
// open62541 has called back for it (or it failed before it was sent).
struct Pending {
    virtual ~Pending() {
        if (request) UA_delete(request, requestType);
        if (response) UA_delete(response, responseType);
    }
    virtual void complete() = 0;                        // hands `response` to the future
    virtual void fail(boost::exception_ptr error) = 0;  // fails the future

    std::uint64_t id = 0;
    char const* what = "";
    UA_DataType const* requestType = nullptr;
    UA_DataType const* responseType = nullptr;
    void* request = nullptr;   // owned until sent
    void* response = nullptr;  // owned once received, until completed
    std::optional<Clock::time_point> deadline;  // the future fails at this time
    std::optional<Clock::time_point> expiry;    // its key in the deadline index
    UA_UInt32 timeoutHint = 0;                  // 0: the client's default
    bool sent = false;
    bool done = false;  // the future has been or is being completed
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

}  // namespace

class OpcUaClient::Impl : public std::enable_shared_from_this<Impl> {
public:
    explicit Impl(std::string endpoint) : endpoint_(std::move(endpoint)) {}
    ~Impl() {
        if (client_) UA_Client_delete(client_);
    }

    void start();
    void stop();

    std::string const& endpoint() const { return endpoint_; }
    bool isConnected() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return connected_;
    }

    template <class Response, class Request>
    boost::future<UaCpp<Response>> submit(char const* what, Request& request, std::optional<Clock::time_point> deadline,
                                          UA_UInt32 timeoutHint, bool waitForConnection,
                                          Clock::time_point submitDeadline);

    boost::future<void> asyncConnect();
    NotificationQueue<ConnectionCallback>::Handle addConnectionCallback(ConnectionCallback callback);
    NotificationQueue<MonitoredNode>::Handle monitor(SharedNodeId nodeId, milliseconds samplingInterval,
                                                      std::function<void(UA_DataValue*)> callback);

private:
    using MonitoredEntry = NotificationQueue<MonitoredNode>::Entry;

    // What the client thread keeps about one monitored node.
    struct ItemState {
        MonitoredEntry* entry = nullptr;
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
    // What the open62541 callbacks and the other threads leave for the
    // client thread, taken in one go per pass.
    struct Inbox {
        std::vector<State> states;
        std::optional<std::pair<std::uint64_t, UA_UInt32>> subscriptionCreated;  // generation, id (0: failed)
        std::vector<ItemCreated> itemsCreated;
        std::deque<std::pair<std::uint64_t, MonitoredEntry*>> itemCommands;
        std::vector<Notification> notifications;
        std::vector<std::shared_ptr<Pending>> received;  // replies to complete
    };

    // Client thread.
    void run();
    void iterate();
    void processEvents();
    void processConnectionState(std::vector<State> const& states, Clock::time_point now);
    void processItems(Inbox& inbox);
    void processNotifications(std::vector<Notification>& notifications);
    void sessionChanged(bool active);
    void deleteItem(UA_UInt32 subscriptionId, UA_UInt32 monitoredItemId);
    void processDeadlines(Clock::time_point now);
    void processReconnect(Clock::time_point now);
    void purgeCancelled();
    void createSubscription();
    void createItem(std::uint64_t key, MonitoredEntry* entry);
    void deliverConnection(bool connected);
    void teardown();
    milliseconds nextWait(Clock::time_point now);
    bool onClientThread() const { return std::this_thread::get_id() == threadId_.load(); }

    void dispatch(std::shared_ptr<Pending> const& pending, void* request);
    void finish(std::vector<std::shared_ptr<Pending>>& completed);

    // open62541 callbacks (client thread, inside UA_Client_run_iterate).
    static Impl* self(UA_Client* client) { return static_cast<Impl*>(UA_Client_getContext(client)); }
    static void onState(UA_Client* client, UA_SecureChannelState channel, UA_SessionState session,
                        UA_StatusCode status);
    static void onResponse(UA_Client* client, void* userdata, UA_UInt32 requestId, void* response);
    static void onSubscriptionCreated(UA_Client* client, void* userdata, UA_UInt32 requestId, void* response);
    static void onItemCreated(UA_Client* client, void* userdata, UA_UInt32 requestId, void* response);
    static void onDataChange(UA_Client* client, UA_UInt32 subId, void* subContext, UA_UInt32 monId, void* monContext,
                             UA_DataValue* value);

    std::string const endpoint_;
    UA_Client* client_ = nullptr;
    std::thread thread_;
    std::atomic<std::thread::id> threadId_{};

    std::shared_ptr<NotificationQueue<ConnectionCallback>> connectionQueue_ =
        std::make_shared<NotificationQueue<ConnectionCallback>>();
    std::shared_ptr<NotificationQueue<MonitoredNode>> monitoredQueue_ =
        std::make_shared<NotificationQueue<MonitoredNode>>();

    // Guarded by mutex_; open62541 is never called while it is held.
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    bool connected_ = false;
    std::uint64_t nextId_ = 1;
    std::map<std::uint64_t, std::shared_ptr<Pending>> pending_;  // submitted, not yet called back
    std::set<std::pair<Clock::time_point, std::uint64_t>> deadlines_;
    std::deque<std::uint64_t> unsent_;                          // waiting for a connection
    std::vector<boost::promise<void>> connectWaiters_;
    std::map<std::uint64_t, std::shared_ptr<std::promise<UA_StatusCode>>> itemWaiters_;
    // Inbox of the open62541 callbacks.
    Inbox inbox_;

    // Client thread only.
    bool sessionActive_ = false;
    bool gaveUp_ = false;
    std::optional<Clock::time_point> reconnectAt_;
    milliseconds backoff_ = firstBackoff;
    std::uint64_t generation_ = 0;  // changes with every new session
    UA_UInt32 subscriptionId_ = 0;
    std::unordered_map<std::uint64_t, ItemState> items_;
    std::unordered_map<std::uint64_t, CreationRequest> creationRequests_;
    std::uint64_t nextCreationRequest_ = 1;
    std::atomic<std::uint64_t> nextKey_{1};
};

// ---------------------------------------------------------------- life cycle

void OpcUaClient::Impl::start() {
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
}

void OpcUaClient::Impl::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (!thread_.joinable()) return;
    if (onClientThread()) {
        // Destroyed from one of its own callbacks: the thread finishes the
        // teardown and keeps this object alive until it is done.
        thread_.detach();
    } else {
        thread_.join();
    }
}

void OpcUaClient::Impl::run() {
    threadId_ = std::this_thread::get_id();
    UA_StatusCode const status = UA_Client_connectAsync(client_, endpoint_.c_str());
    if (status != UA_STATUSCODE_GOOD) {
        gaveUp_ = true;
        reconnectAt_ = Clock::now() + backoff_;
        LOG4CPLUS_WARN(logger(), "cannot connect to " << endpoint_ << ": " << statusName(status));
    }
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_) break;
        }
        iterate();
    }
    teardown();
}

void OpcUaClient::Impl::iterate() {
    auto const now = Clock::now();
    auto const wait = nextWait(now);
    if (gaveUp_) {
        // Nothing to listen to: wait for the reconnection time or a request.
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait_for(lock, wait, [this] { return stopping_ || !inbox_.itemCommands.empty(); });
    } else {
        UA_Client_run_iterate(client_, static_cast<UA_UInt32>(wait.count()));
    }
    processEvents();
}

std::chrono::milliseconds OpcUaClient::Impl::nextWait(Clock::time_point now) {
    auto wait = maxWait;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!deadlines_.empty()) {
        auto const untilDeadline = std::chrono::ceil<milliseconds>(deadlines_.begin()->first - now);
        wait = std::min(wait, std::max(untilDeadline, milliseconds(0)));
    }
    if (!inbox_.received.empty() || !inbox_.itemCommands.empty()) wait = milliseconds(0);
    return wait;
}

void OpcUaClient::Impl::processEvents() {
    Inbox inbox;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::swap(inbox, inbox_);
    }
    auto const now = Clock::now();
    processConnectionState(inbox.states, now);
    processItems(inbox);
    processNotifications(inbox.notifications);
    finish(inbox.received);
    purgeCancelled();
    processDeadlines(now);
    processReconnect(now);
}

void OpcUaClient::Impl::processItems(Inbox& inbox) {
    auto const& subscription = inbox.subscriptionCreated;
    for (auto const& [key, entry] : inbox.itemCommands) items_[key].entry = entry;

    if (subscription && subscription->first == generation_ && sessionActive_) {
        subscriptionId_ = subscription->second;
        if (subscriptionId_ == 0) {
            LOG4CPLUS_ERROR(logger(), "the server " << endpoint_ << " refused a subscription");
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
        } else {
            LOG4CPLUS_WARN(logger(), "the server " << endpoint_ << " refused to monitor "
                                                   << nodeIdToString(*item->second.entry->payload.nodeId) << ": "
                                                   << statusName(c.status));
        }
        std::lock_guard<std::mutex> lock(mutex_);
        if (auto w = itemWaiters_.find(key); w != itemWaiters_.end()) {
            w->second->set_value(c.status);
            itemWaiters_.erase(w);
        }
    }

    if (subscriptionId_ != 0 && sessionActive_) {
        for (auto& [key, item] : items_)
            if (item.subscriptionId == 0 && !item.creating) createItem(key, item.entry);
    }
}

void OpcUaClient::Impl::processNotifications(std::vector<Notification>& notifications) {
    for (auto& n : notifications) {
        auto found = items_.find(n.key);
        if (found != items_.end() && n.subscriptionId == subscriptionId_ && subscriptionId_ != 0) {
            NotificationQueue<MonitoredNode>::deliver(*found->second.entry, [&](MonitoredNode& node) {
                try {
                    node.callback(&n.value);
                } catch (std::exception const& e) {
                    LOG4CPLUS_ERROR(logger(), "monitored-item callback of " << nodeIdToString(*node.nodeId)
                                                                             << " failed: " << e.what());
                } catch (...) {
                    LOG4CPLUS_ERROR(logger(), "monitored-item callback of " << nodeIdToString(*node.nodeId)
                                                                             << " failed");
                }
            });
        }
        UA_DataValue_clear(&n.value);
    }
}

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
                LOG4CPLUS_DEBUG(logger(), "connection to " << endpoint_ << " failed: " << statusName(status));
                std::vector<boost::promise<void>> waiters;
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    waiters.swap(connectWaiters_);
                }
                for (auto& w : waiters)
                    w.set_exception(asBoostException(
                        std::runtime_error("cannot connect to " + endpoint_ + ": " + statusName(status))));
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
        LOG4CPLUS_DEBUG(logger(), "connection to " << endpoint_ << " lost");
        {
            std::lock_guard<std::mutex> lock(mutex_);
            connected_ = false;
        }
        deliverConnection(false);
        return;
    }

    LOG4CPLUS_DEBUG(logger(), "connected to " << endpoint_);
    backoff_ = firstBackoff;
    createSubscription();
    std::vector<std::shared_ptr<Pending>> toSend;
    std::vector<boost::promise<void>> waiters;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        connected_ = true;
        for (auto id : unsent_) {
            auto found = pending_.find(id);
            if (found == pending_.end() || found->second->done) continue;
            auto const& p = found->second;
            p->sent = true;
            if (!p->deadline && p->expiry) {
                // The expiry only guarded the wait for a connection.
                deadlines_.erase({*p->expiry, p->id});
                p->expiry.reset();
            }
            toSend.push_back(p);
        }
        unsent_.clear();
        waiters.swap(connectWaiters_);
    }
    wake_.notify_all();
    for (auto const& p : toSend) dispatch(p, p->request);
    for (auto& w : waiters) w.set_value();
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
}

void OpcUaClient::Impl::processDeadlines(Clock::time_point now) {
    std::vector<std::shared_ptr<Pending>> expired;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
            auto const id = deadlines_.begin()->second;
            deadlines_.erase(deadlines_.begin());
            auto found = pending_.find(id);
            if (found == pending_.end() || found->second->done) continue;
            auto p = found->second;
            p->done = true;
            if (!p->sent) {
                // Never sent: nobody will call back for it.
                pending_.erase(found);
                unsent_.erase(std::remove(unsent_.begin(), unsent_.end(), id), unsent_.end());
            }
            expired.push_back(std::move(p));
        }
    }
    for (auto const& p : expired) {
        std::string message = std::string("OPC UA ") + p->what + " on " + endpoint_ + " timed out";
        if (!p->sent) message += " before it could be sent: not connected";
        p->fail(asBoostException(TimeoutException(message)));
    }
}

void OpcUaClient::Impl::purgeCancelled() {
    connectionQueue_->purge([](ConnectionCallback&) {});
    monitoredQueue_->purge([this](MonitoredNode& node) {
        auto found = items_.find(node.key);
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
        LOG4CPLUS_ERROR(logger(), "cannot request a subscription on " << endpoint_ << ": " << statusName(status));
}

void OpcUaClient::Impl::createItem(std::uint64_t key, MonitoredEntry* entry) {
    // The node and interval never change after registration, so reading them
    // without the entry's mutex is safe.
    MonitoredNode const& node = entry->payload;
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

void OpcUaClient::Impl::deliverConnection(bool connected) {
    for (auto* entry : connectionQueue_->entries()) {
        NotificationQueue<ConnectionCallback>::deliver(*entry, [&](ConnectionCallback& callback) {
            try {
                callback(connected);
            } catch (std::exception const& e) {
                LOG4CPLUS_ERROR(logger(), "connection callback of " << endpoint_ << " failed: " << e.what());
            } catch (...) {
                LOG4CPLUS_ERROR(logger(), "connection callback of " << endpoint_ << " failed");
            }
        });
    }
}

void OpcUaClient::Impl::teardown() {
    // Whatever is still open fails now; open62541's own shutdown callbacks
    // then find the requests done and only free them.
    std::vector<std::shared_ptr<Pending>> open;
    std::vector<boost::promise<void>> waiters;
    std::map<std::uint64_t, std::shared_ptr<std::promise<UA_StatusCode>>> itemWaiters;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = pending_.begin(); it != pending_.end();) {
            auto p = it->second;
            if (!p->done) {
                p->done = true;
                open.push_back(p);
            }
            it = p->sent ? std::next(it) : pending_.erase(it);
        }
        unsent_.clear();
        deadlines_.clear();
        waiters.swap(connectWaiters_);
        itemWaiters.swap(itemWaiters_);
        connected_ = false;
    }
    auto const closed = asBoostException(std::runtime_error("OPC UA client of " + endpoint_ + " closed"));
    for (auto const& p : open) p->fail(closed);
    for (auto& w : waiters) w.set_exception(closed);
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
        pending_.clear();
    }
    for (auto& n : notifications) UA_DataValue_clear(&n.value);
    finish(completed);
}

// ---------------------------------------------------------------- requests

template <class Response, class Request>
boost::future<UaCpp<Response>> OpcUaClient::Impl::submit(char const* what, Request& request,
                                                         std::optional<Clock::time_point> deadline,
                                                         UA_UInt32 timeoutHint, bool waitForConnection,
                                                         Clock::time_point submitDeadline) {
    auto pending = std::make_shared<PendingOf<Response>>();
    pending->what = what;
    pending->requestType = UaTypeOf<Request>::get();
    pending->responseType = UaTypeOf<Response>::get();
    pending->deadline = deadline;
    pending->timeoutHint = timeoutHint;
    auto future = pending->promise.get_future();

    std::unique_lock<std::mutex> lock(mutex_);
    if (waitForConnection && !connected_ && !onClientThread())
        wake_.wait_until(lock, submitDeadline, [this] { return connected_ || stopping_; });
    if (stopping_) throw std::runtime_error("OPC UA client of " + endpoint_ + " closed");
    if (waitForConnection && !connected_)
        throw TimeoutException(std::string("OPC UA ") + what + " on " + endpoint_ +
                               " could not be sent before its deadline: not connected");

    if (!connected_) {
        // It waits for the connection: keep a copy of its own, the caller's
        // items may go as soon as this returns.
        auto* copy = uaNew<Request>();
        if (UA_copy(&request, copy, pending->requestType) != UA_STATUSCODE_GOOD) {
            uaDelete(copy);
            throw std::bad_alloc();
        }
        pending->request = copy;
    }
    pending->id = nextId_++;
    pending_.emplace(pending->id, pending);
    pending->expiry = deadline;
    if (!connected_ && !pending->expiry) pending->expiry = Clock::now() + unsentExpiry;
    if (pending->expiry) deadlines_.emplace(*pending->expiry, pending->id);
    if (!connected_) {
        unsent_.push_back(pending->id);
        return future;
    }
    pending->sent = true;
    lock.unlock();
    // Sent at once: the request is encoded before the call returns, so the
    // caller's items serve as they are.
    dispatch(pending, &request);
    return future;
}

void OpcUaClient::Impl::dispatch(std::shared_ptr<Pending> const& pending, void* request) {
    auto* header = static_cast<UA_RequestHeader*>(request);  // every request starts with its header
    header->timeoutHint = pending->timeoutHint;
    if (pending->deadline) {
        auto const left = std::chrono::ceil<milliseconds>(*pending->deadline - Clock::now()).count();
        header->timeoutHint = static_cast<UA_UInt32>(std::clamp<long>(left, 1, noTimeoutHint));
    }
    UA_StatusCode const status = __UA_Client_AsyncService(client_, request, pending->requestType, &Impl::onResponse,
                                                          pending->responseType, keyToPointer(pending->id), nullptr);
    // Sent or not, a kept copy of the request is no longer needed.
    void* copy = nullptr;
    bool failed = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        copy = std::exchange(pending->request, nullptr);
        if (status != UA_STATUSCODE_GOOD) {
            // open62541 will not call back: the request ends here.
            pending_.erase(pending->id);
            if (pending->expiry) deadlines_.erase({*pending->expiry, pending->id});
            if (!pending->done) {
                pending->done = true;
                failed = true;
            }
        }
    }
    if (copy) UA_delete(copy, pending->requestType);
    if (failed)
        pending->fail(asBoostException(std::runtime_error(std::string("OPC UA ") + pending->what + " on " + endpoint_ +
                                                          " could not be sent: " + statusName(status))));
}

void OpcUaClient::Impl::finish(std::vector<std::shared_ptr<Pending>>& completed) {
    for (auto const& p : completed) {
        try {
            p->complete();
        } catch (std::exception const& e) {
            // A continuation that runs inside set_value threw.
            LOG4CPLUS_ERROR(logger(), "completion of an OPC UA " << p->what << " failed: " << e.what());
        } catch (...) {
            LOG4CPLUS_ERROR(logger(), "completion of an OPC UA " << p->what << " failed");
        }
    }
    completed.clear();
}

boost::future<void> OpcUaClient::Impl::asyncConnect() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (connected_) return boost::make_ready_future();
    if (stopping_)
        return boost::make_exceptional_future<void>(std::runtime_error("OPC UA client of " + endpoint_ + " closed"));
    connectWaiters_.emplace_back();
    return connectWaiters_.back().get_future();
}

NotificationQueue<OpcUaClient::ConnectionCallback>::Handle OpcUaClient::Impl::addConnectionCallback(
    ConnectionCallback callback) {
    return connectionQueue_->add(std::move(callback));
}

NotificationQueue<OpcUaClient::MonitoredNode>::Handle OpcUaClient::Impl::monitor(
    SharedNodeId nodeId, milliseconds samplingInterval, std::function<void(UA_DataValue*)> callback) {
    if (!nodeId) throw std::invalid_argument("cannot monitor an empty node id");
    std::uint64_t const key = nextKey_++;
    std::string const nodeText = nodeIdToString(*nodeId);
    auto handle = monitoredQueue_->add(MonitoredNode{std::move(nodeId), samplingInterval, std::move(callback), key});

    std::shared_ptr<std::promise<UA_StatusCode>> waiter;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        inbox_.itemCommands.emplace_back(key, handle.entry);
        if (connected_ && !onClientThread()) {
            waiter = std::make_shared<std::promise<UA_StatusCode>>();
            itemWaiters_.emplace(key, waiter);
        }
    }
    wake_.notify_all();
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

// ---------------------------------------------------------------- open62541 callbacks

void OpcUaClient::Impl::onState(UA_Client* client, UA_SecureChannelState channel, UA_SessionState session,
                                UA_StatusCode status) {
    Impl* impl = self(client);
    std::lock_guard<std::mutex> lock(impl->mutex_);
    impl->inbox_.states.emplace_back(channel, session, status);
}

void OpcUaClient::Impl::onResponse(UA_Client* client, void* userdata, UA_UInt32, void* response) {
    Impl* impl = self(client);
    std::lock_guard<std::mutex> lock(impl->mutex_);
    auto found = impl->pending_.find(pointerToKey(userdata));
    if (found == impl->pending_.end()) return;
    auto p = found->second;
    impl->pending_.erase(found);
    if (p->expiry) impl->deadlines_.erase({*p->expiry, p->id});
    if (p->done) return;  // timed out or failed before: the late reply is dropped
    p->done = true;
    // Take the reply over; open62541 clears what is left. Should the copy
    // fail for want of memory, the future fails with std::bad_alloc.
    if (void* owned = UA_new(p->responseType)) {
        std::memcpy(owned, response, p->responseType->memSize);
        UA_init(response, p->responseType);
        p->response = owned;
    }
    impl->inbox_.received.push_back(p);
}

void OpcUaClient::Impl::onSubscriptionCreated(UA_Client* client, void* userdata, UA_UInt32, void* response) {
    Impl* impl = self(client);
    auto const* r = static_cast<UA_CreateSubscriptionResponse*>(response);
    UA_UInt32 const id = r->responseHeader.serviceResult == UA_STATUSCODE_GOOD ? r->subscriptionId : 0;
    std::lock_guard<std::mutex> lock(impl->mutex_);
    impl->inbox_.subscriptionCreated = std::make_pair(pointerToKey(userdata), id);
}

void OpcUaClient::Impl::onItemCreated(UA_Client* client, void* userdata, UA_UInt32, void* response) {
    Impl* impl = self(client);
    auto const* r = static_cast<UA_CreateMonitoredItemsResponse*>(response);
    UA_StatusCode status = r->responseHeader.serviceResult;
    UA_UInt32 id = 0;
    if (status == UA_STATUSCODE_GOOD) {
        if (r->resultsSize != 1) {
            status = UA_STATUSCODE_BADUNEXPECTEDERROR;
        } else {
            status = r->results[0].statusCode;
            id = r->results[0].monitoredItemId;
        }
    }
    std::lock_guard<std::mutex> lock(impl->mutex_);
    impl->inbox_.itemsCreated.push_back({pointerToKey(userdata), status, id});
}

void OpcUaClient::Impl::onDataChange(UA_Client* client, UA_UInt32 subId, void*, UA_UInt32, void* monContext,
                                     UA_DataValue* value) {
    Impl* impl = self(client);
    Notification n{pointerToKey(monContext), subId, {}};
    n.value = *value;  // take the value over; open62541 clears what is left
    UA_DataValue_init(value);
    std::lock_guard<std::mutex> lock(impl->mutex_);
    impl->inbox_.notifications.push_back(n);
}

// ---------------------------------------------------------------- OpcUaClient

OpcUaClient::OpcUaClient(std::string endpoint) : impl_(std::make_shared<Impl>(std::move(endpoint))) {
    impl_->start();
}

OpcUaClient::~OpcUaClient() {
    impl_->stop();
}

std::string const& OpcUaClient::endpoint() const {
    return impl_->endpoint();
}

bool OpcUaClient::isConnected() const {
    return impl_->isConnected();
}

std::vector<UA_ReadValueId> OpcUaClient::makeReadValueIds(std::vector<SharedNodeId> const& nodeIds) {
    std::vector<UA_ReadValueId> items(nodeIds.size());
    for (std::size_t i = 0; i < nodeIds.size(); ++i) {
        UA_ReadValueId_init(&items[i]);
        items[i].nodeId = *nodeIds[i];  // shallow: the item owns nothing
        items[i].attributeId = UA_ATTRIBUTEID_VALUE;
    }
    return items;
}

namespace {

// The transport deadline of a read or write: none when it has already
// passed at submission (the caller does not wait then, and the client's own
// response timeout applies).
std::optional<Clock::time_point> transportDeadline(Clock::time_point deadline) {
    if (deadline <= Clock::now()) return std::nullopt;
    return deadline;
}

// A request viewing the caller's `count` items; it owns nothing.
template <class Request, class Item>
Request viewRequest(Item* items, std::size_t count, Item* Request::*array, std::size_t Request::*size) {
    if (count != 0 && items == nullptr)
        throw std::invalid_argument("no items given for a request of " + std::to_string(count));
    Request request;
    UA_init(&request, UaTypeOf<Request>::get());
    request.*array = items;
    request.*size = count;
    return request;
}

}  // namespace

boost::future<OpcUaClient::ReadResult> OpcUaClient::readValuesAsync(UA_ReadValueId* items, std::size_t count,
                                                                    std::chrono::steady_clock::time_point deadline) {
    auto request = viewRequest(items, count, &UA_ReadRequest::nodesToRead, &UA_ReadRequest::nodesToReadSize);
    request.timestampsToReturn = UA_TIMESTAMPSTORETURN_BOTH;
    return impl_->submit<UA_ReadResponse>("read", request, transportDeadline(deadline), 0, false, deadline);
}

boost::future<OpcUaClient::WriteResult> OpcUaClient::writeValuesAsync(UA_WriteValue* values, std::size_t count,
                                                                      std::chrono::steady_clock::time_point deadline) {
    auto request = viewRequest(values, count, &UA_WriteRequest::nodesToWrite, &UA_WriteRequest::nodesToWriteSize);
    return impl_->submit<UA_WriteResponse>("write", request, transportDeadline(deadline), 0, false, deadline);
}

boost::future<OpcUaClient::CallResult> OpcUaClient::callMethodsAsync(UA_CallMethodRequest* requests, std::size_t count,
                                                                     std::chrono::steady_clock::time_point submitDeadline,
                                                                     long replyTimeoutMs) {
    auto request =
        viewRequest(requests, count, &UA_CallRequest::methodsToCall, &UA_CallRequest::methodsToCallSize);
    std::optional<Clock::time_point> deadline;
    if (replyTimeoutMs > 0) deadline = Clock::now() + milliseconds(replyTimeoutMs);
    return impl_->submit<UA_CallResponse>("call", request, deadline, noTimeoutHint, true, submitDeadline);
}

boost::future<void> OpcUaClient::asyncConnect() {
    return impl_->asyncConnect();
}

NotificationQueue<OpcUaClient::ConnectionCallback>::Handle OpcUaClient::addConnectionCallback(
    ConnectionCallback callback) {
    return impl_->addConnectionCallback(std::move(callback));
}

NotificationQueue<OpcUaClient::MonitoredNode>::Handle OpcUaClient::monitor(
    SharedNodeId nodeId, std::chrono::milliseconds samplingInterval, std::function<void(UA_DataValue*)> callback) {
    return impl_->monitor(std::move(nodeId), samplingInterval, std::move(callback));
}

}  // namespace orv::zeb::opcua::detail
