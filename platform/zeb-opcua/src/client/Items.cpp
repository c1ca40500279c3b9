// The subscription and its monitored items: asked for while an item needs
// them, refused ones retried after a back-off, all asked for again on every
// new session, and when the server no longer has the subscription.

#include "ClientImpl.hpp"

#include <log4cplus/loggingmacros.h>
#include <open62541/client_subscriptions.h>

#include <zeb/opcua/UriHelper.hpp>

#include "../log.hpp"

namespace orv::zeb::opcua::detail {

namespace {

// A monitored item (or the subscription) the server refused is asked for
// again after this long, doubled at every refusal up to the most.
constexpr milliseconds firstItemRetry{1000};
constexpr milliseconds maxItemRetry{30000};
// How long monitor() waits for the server to create a monitored item.
constexpr milliseconds monitorWait{5000};
// Publishing interval of the client's subscription: how soon monitored
// values are delivered, against what every subscribing process costs the
// server. Measured with the package's server (bench/publishing_interval_bench):
// 10 ms cost it 4.6 % of a core per idle subscriber and delivered a change
// in 4.8 ms (median), 20 ms cost 2.0 % and delivered in 12 ms, 50 ms cost
// 1.1 % and 22 ms; values are sampled once a second by default, so 20 ms
// adds little to what a subscriber waits for a change and halves its cost.
constexpr double publishingIntervalMs = 20.0;
// Keep-alive and lifetime in publishing cycles. The server sends a
// keep-alive every half second when nothing changes, and keeps the
// subscription through 30 s without a publish request from the client: the
// client's publish requests wait behind what it sends before them, and a
// link busy with large writes for many seconds (or a server reading a
// backlog after a stall) must not cost the subscription. The lifetime costs
// an idle subscriber nothing: the server counts it only while it holds no
// publish request. A server that keeps subscriptions for less (it may
// revise the lifetime down) and drops one is asked for it again.
constexpr UA_UInt32 keepAliveCycles = 25;
constexpr UA_UInt32 lifetimeCycles = 1500;
// A lost subscription is asked for again at once; lost again sooner than
// this after it was made, only after a back-off (as a refused one is): a
// server that keeps dropping it costs a request and a line in the log at
// that pace, never more.
constexpr milliseconds stableSubscription{10000};

milliseconds nextBackoff(milliseconds backoff) {
    return backoff.count() == 0 ? firstItemRetry : std::min(backoff * 2, maxItemRetry);
}

}  // namespace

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
    bool kick = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        inbox_.itemCommands.emplace_back(key, handle.entry);
        if (connected_ && !onClientThread()) {
            waiter = std::make_shared<std::promise<UA_StatusCode>>();
            itemWaiters_.emplace(key, waiter);
        }
        kick = nudge();
    }
    if (kick) waker_.wake();
    if (!waiter) return handle;

    auto result = waiter->get_future();
    if (result.wait_for(monitorWait) != std::future_status::ready) {
        // Slow server: the item is created when it answers, however late.
        {
            std::lock_guard<std::mutex> lock(mutex_);
            itemWaiters_.erase(key);
        }
        LOG4CPLUS_INFO(transportLogger(), "the server " << endpoint_ << " has not answered within "
                                                        << monitorWait.count() << " ms for monitoring " << nodeText
                                                        << "; it is monitored once the server answers");
        return handle;
    }
    UA_StatusCode const status = result.get();
    if (status != UA_STATUSCODE_GOOD)
        throw std::runtime_error("cannot monitor " + nodeText + " on " + endpoint_ + ": " + statusName(status));
    return handle;
}

bool OpcUaClient::Impl::itemWaits(std::uint64_t key, UA_StatusCode status) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto w = itemWaiters_.find(key);
    if (w == itemWaiters_.end()) return false;
    w->second->set_value(status);
    itemWaiters_.erase(w);
    return true;
}

void OpcUaClient::Impl::itemRefused(std::uint64_t key, ItemState& item, UA_StatusCode status, Clock::time_point now) {
    item.creating = false;
    item.retryBackoff = nextBackoff(item.retryBackoff);
    item.retryAt = now + item.retryBackoff;
    // A caller waiting in monitor() hears of it there.
    if (itemWaits(key, status)) return;
    ++item.refusals;
    if (status == item.refusal) return;  // told already
    item.refusal = status;
    std::string const nodeText = nodeIdToString(*item.entry->payload.nodeId);
    // Asked for again after a while, and with every new session; said once.
    LOG4CPLUS_WARN(transportLogger(),
                   "the server " << endpoint_ << " refused to monitor " << nodeText << ": " << statusName(status));
    // The subscriber hears of it as OPC UA tells of a node it cannot read:
    // a value without data, of that status.
    deliverStatus(item.entry, status);
}

void OpcUaClient::Impl::processItems(Inbox& inbox, Clock::time_point now) {
    // A registration cancelled before its command is seen here may already
    // have been purged: it is never created.
    for (auto const& [key, entry] : inbox.itemCommands)
        if (!entry->cancelled.load()) items_[key].entry = entry;

    if (auto const& created = inbox.subscriptionCreated; created && std::get<0>(*created) == generation_ && sessionActive_)
        subscriptionAnswered(std::get<1>(*created), std::get<2>(*created), now);

    std::optional<std::string> lostByItem;
    for (auto const& c : inbox.itemsCreated) {
        auto request = creationRequests_.find(c.request);
        if (request == creationRequests_.end()) continue;
        auto const [key, generation, onSubscription] = request->second;
        creationRequests_.erase(request);
        auto item = items_.find(key);
        bool const current = generation == generation_ && sessionActive_ && onSubscription == subscriptionId_;
        if (item == items_.end() || !current) {
            // Cancelled meanwhile, or asked for on a subscription or in a
            // session that is gone.
            if (current && c.status == UA_STATUSCODE_GOOD) deleteItem(subscriptionId_, c.monitoredItemId);
            continue;
        }
        if (c.status == UA_STATUSCODE_BADSUBSCRIPTIONIDINVALID || c.status == UA_STATUSCODE_BADNOSUBSCRIPTION) {
            // Not the item's doing: the server no longer has the
            // subscription. The item is asked for again on the next one.
            item->second.creating = false;
            lostByItem = "it answered the creation of an item " + statusName(c.status);
            continue;
        }
        if (c.status != UA_STATUSCODE_GOOD) {
            if (!item->second.entry->cancelled.load()) itemRefused(key, item->second, c.status, now);
            continue;
        }
        item->second.creating = false;
        item->second.subscriptionId = subscriptionId_;
        item->second.monitoredItemId = c.monitoredItemId;
        item->second.retryBackoff = milliseconds(0);
        if (item->second.refusal != UA_STATUSCODE_GOOD) {
            LOG4CPLUS_INFO(transportLogger(), "the server " << endpoint_ << " monitors "
                                                            << nodeIdToString(*item->second.entry->payload.nodeId)
                                                            << " now, after " << item->second.refusals
                                                            << " refusal(s)");
            item->second.refusal = UA_STATUSCODE_GOOD;
            item->second.refusals = 0;
        }
        itemWaits(key, UA_STATUSCODE_GOOD);
    }
    if (inbox.itemsLost) {
        // An answer could not be noted: those still unanswered are asked for
        // again a while later (the server may have made one in vain).
        for (auto& [key, item] : items_)
            if (item.creating) itemRefused(key, item, UA_STATUSCODE_BADOUTOFMEMORY, now);
        creationRequests_.clear();
    }

    // open62541 leaks a creation request that it cannot send: none is made
    // once the session is gone, though its end has not been processed yet.
    UA_SessionState session = UA_SESSIONSTATE_CLOSED;
    if (sessionActive_) UA_Client_getState(client_, nullptr, &session, nullptr);
    bool const activated = session == UA_SESSIONSTATE_ACTIVATED;
    if (auto const why = subscriptionGone(inbox, std::move(lostByItem), activated)) subscriptionLost(*why, now);

    purgeCancelled();

    // The subscription exists only while an item needs it: an idle
    // connection costs the server nothing.
    if (sessionActive_ && items_.empty() && subscriptionId_ != 0) deleteSubscription();
    for (;;) {
        if (sessionActive_ && !items_.empty() && subscriptionId_ == 0 && !subscriptionRequested_ &&
            (!subscriptionRetryAt_ || now >= *subscriptionRetryAt_))
            createSubscription();
        std::optional<Clock::time_point> nextRetry = subscriptionId_ == 0 && !subscriptionRequested_ && !items_.empty()
                                                         ? subscriptionRetryAt_
                                                         : std::nullopt;
        bool unknown = false;
        for (auto& [key, item] : items_) {
            if (item.subscriptionId != 0 || item.creating || item.entry->cancelled.load()) continue;
            if (item.retryAt && now < *item.retryAt) {
                nextRetry = nextRetry ? std::min(*nextRetry, *item.retryAt) : *item.retryAt;
                continue;
            }
            if (subscriptionId_ == 0 || !activated) continue;
            if (!createItem(key, *item.entry)) {
                unknown = true;
                break;
            }
        }
        if (unknown) {
            // open62541 no longer knows the subscription (it dropped what
            // it knew of it): the server has it no longer either.
            subscriptionLost("open62541 no longer knows it", now);
            continue;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        nextItemRetry_ = sessionActive_ ? nextRetry : std::nullopt;
        return;
    }
}

void OpcUaClient::Impl::subscriptionAnswered(UA_UInt32 id, UA_StatusCode status, Clock::time_point now) {
    subscriptionRequested_ = false;
    subscriptionId_ = id;
    if (id != 0) {
        subscriptionMadeAt_ = now;
        if (subscriptionRefusals_ != 0)
            LOG4CPLUS_INFO(transportLogger(), "the server " << endpoint_ << " gave a subscription now, after "
                                                            << subscriptionRefusals_ << " refusal(s)");
        subscriptionRefusals_ = 0;
        return;
    }
    // Ended with the connection, not refused: the next session asks again.
    if (forWantOfConnection(status) || status == UA_STATUSCODE_BADSHUTDOWN) return;
    subscriptionBackoff_ = nextBackoff(subscriptionBackoff_);
    subscriptionRetryAt_ = now + subscriptionBackoff_;
    if (subscriptionRefusals_++ == 0)
        LOG4CPLUS_ERROR(transportLogger(), "the server " << endpoint_ << " refused a subscription ("
                                                         << statusName(status)
                                                         << "); it is asked again after a while");
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [key, waiter] : itemWaiters_) waiter->set_value(status);
    itemWaiters_.clear();
}

std::optional<std::string> OpcUaClient::Impl::subscriptionGone(Inbox const& inbox, std::optional<std::string> lostByItem,
                                                               bool activated) const {
    if (!sessionActive_ || subscriptionId_ == 0) return std::nullopt;
    for (auto const& e : inbox.subscriptionsEnded) {
        if (e.subscriptionId != subscriptionId_) continue;  // one given up before
        if (!e.deleted) return "it changed its status to " + statusName(e.status);
        // open62541 forgets every subscription with its session, whose end
        // the states tell of; otherwise on the server's word.
        if (activated) return std::string("open62541 deleted it");
    }
    if (lostByItem) return lostByItem;
    // An answer "no subscription" that came before the current subscription
    // was made is about the time before it.
    bool const madeNow = inbox.subscriptionCreated && std::get<0>(*inbox.subscriptionCreated) == generation_ &&
                         std::get<1>(*inbox.subscriptionCreated) == subscriptionId_;
    if (inbox.noSubscription && (!madeNow || inbox.noSubscriptionSinceCreated))
        return "it answered a publish request " + statusName(UA_STATUSCODE_BADNOSUBSCRIPTION);
    return std::nullopt;
}

void OpcUaClient::Impl::subscriptionLost(std::string const& why, Clock::time_point now) {
    UA_UInt32 const lost = std::exchange(subscriptionId_, 0);
    subscriptionRequested_ = false;
    // open62541 stops asking the server to publish it.
    dropSubscription(lost);
    // Asked for again at once, unless lost again soon after it was made:
    // after a back-off then, longer each time.
    if (now - subscriptionMadeAt_ >= stableSubscription) subscriptionBackoff_ = milliseconds(0);
    if (subscriptionBackoff_.count() == 0)
        subscriptionRetryAt_.reset();
    else
        subscriptionRetryAt_ = now + subscriptionBackoff_;
    subscriptionBackoff_ = nextBackoff(subscriptionBackoff_);
    // Its items are asked for again on the next one; the owners of those
    // that were on it hear of the loss once, as after a reconnection.
    std::vector<DeliveryLane*> told;
    std::size_t items = 0;
    for (auto& [key, item] : items_) {
        if (item.subscriptionId != lost) continue;
        ++items;
        item.subscriptionId = 0;
        item.monitoredItemId = 0;
        DeliveryLane* const lane = item.entry->payload.lane.get();
        if (item.entry->cancelled.load() || !lane || std::find(told.begin(), told.end(), lane) != told.end()) continue;
        told.push_back(lane);
        lane->postLoss();
    }
    for (auto request = creationRequests_.begin(); request != creationRequests_.end();) {
        if (request->second.subscriptionId != lost) {
            ++request;
            continue;
        }
        if (auto item = items_.find(request->second.key); item != items_.end()) item->second.creating = false;
        request = creationRequests_.erase(request);
    }
    LOG4CPLUS_WARN(transportLogger(), "the server " << endpoint_ << " no longer has the subscription of " << items
                                                    << " monitored item(s): " << why << "; it is asked for again"
                                                    << (subscriptionRetryAt_ ? " after a while" : ""));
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
    request.requestHeader.timeoutHint = noTimeoutHint;  // a late answer must not cost the connection
    request.subscriptionId = subscriptionId;
    request.monitoredItemIds = &monitoredItemId;
    request.monitoredItemIdsSize = 1;
    UA_Client_MonitoredItems_delete_async(client_, request, nullptr, nullptr, nullptr);
}

void OpcUaClient::Impl::createSubscription() {
    UA_CreateSubscriptionRequest request = UA_CreateSubscriptionRequest_default();
    request.requestHeader.timeoutHint = noTimeoutHint;
    request.requestedPublishingInterval = publishingIntervalMs;
    request.requestedMaxKeepAliveCount = keepAliveCycles;
    request.requestedLifetimeCount = lifetimeCycles;
    UA_StatusCode const status = UA_Client_Subscriptions_create_async(
        client_, request, nullptr, &Impl::onSubscriptionStatus, &Impl::onSubscriptionDeleted,
        &Impl::onSubscriptionCreated, keyToPointer(generation_), nullptr);
    if (status == UA_STATUSCODE_GOOD) {
        subscriptionRequested_ = true;
        return;
    }
    // Not sent: the connection is going; the next session asks again.
    LOG4CPLUS_DEBUG(transportLogger(), "cannot request a subscription on " << endpoint_ << ": " << statusName(status));
}

void OpcUaClient::Impl::deleteSubscription() {
    dropSubscription(std::exchange(subscriptionId_, 0));
}

void OpcUaClient::Impl::dropSubscription(UA_UInt32 id) {
    // The server answers the publish requests it still holds with "no
    // subscription", which open62541 logs and this client expects; open62541
    // forgets the subscription with the answer to this request (also when
    // the server had none any more).
    UA_DeleteSubscriptionsRequest request;
    UA_DeleteSubscriptionsRequest_init(&request);
    request.requestHeader.timeoutHint = noTimeoutHint;
    request.subscriptionIds = &id;
    request.subscriptionIdsSize = 1;
    // open62541 calls the callback of this one without looking whether
    // there is one.
    UA_Client_Subscriptions_delete_async(
        client_, request, [](UA_Client*, void*, UA_UInt32, void*) {}, nullptr, nullptr);
}

bool OpcUaClient::Impl::createItem(std::uint64_t key, MonitoredEntry const& entry) {
    // The node and interval never change after registration, so reading them
    // without the entry's mutex is safe.
    MonitoredNode const& node = entry.payload;
    UA_MonitoredItemCreateRequest item = UA_MonitoredItemCreateRequest_default(*node.nodeId);
    item.requestedParameters.samplingInterval = static_cast<double>(node.samplingInterval.count());
    item.requestedParameters.queueSize = 1;

    UA_CreateMonitoredItemsRequest request;
    UA_CreateMonitoredItemsRequest_init(&request);
    request.requestHeader.timeoutHint = noTimeoutHint;
    request.subscriptionId = subscriptionId_;
    request.timestampsToReturn = UA_TIMESTAMPSTORETURN_BOTH;
    request.itemsToCreate = &item;
    request.itemsToCreateSize = 1;

    void* context = keyToPointer(key);
    UA_Client_DataChangeNotificationCallback callback = &Impl::onDataChange;
    UA_Client_DeleteMonitoredItemCallback deleteCallback = nullptr;
    std::uint64_t const requestId = nextCreationRequest_++;
    creationRequests_[requestId] = CreationRequest{key, generation_, subscriptionId_};
    items_[key].creating = true;
    UA_StatusCode const status = UA_Client_MonitoredItems_createDataChanges_async(
        client_, request, &context, &callback, &deleteCallback, &Impl::onItemCreated, keyToPointer(requestId), nullptr);
    if (status == UA_STATUSCODE_GOOD) return true;
    creationRequests_.erase(requestId);
    items_[key].creating = false;
    // open62541 knows no such subscription (it forgot it); otherwise not
    // sent for want of a connection: the next session asks again.
    return status != UA_STATUSCODE_BADSUBSCRIPTIONIDINVALID;
}

}  // namespace orv::zeb::opcua::detail
