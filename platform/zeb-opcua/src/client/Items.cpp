// The subscription and its monitored items: asked for while an item needs
// them, refused ones retried after a back-off, all asked for again on every
// new session.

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
// Keep-alive and lifetime in publishing cycles: a keep-alive every half
// second, the subscription given up after a second and a half of silence.
constexpr UA_UInt32 keepAliveCycles = 25;
constexpr UA_UInt32 lifetimeCycles = 75;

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
    item.retryBackoff = item.retryBackoff.count() == 0 ? firstItemRetry : std::min(item.retryBackoff * 2, maxItemRetry);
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

    if (auto const& created = inbox.subscriptionCreated; created && created->first == generation_ && sessionActive_) {
        subscriptionRequested_ = false;
        subscriptionId_ = created->second;
        if (subscriptionId_ == 0) {
            subscriptionBackoff_ = subscriptionBackoff_.count() == 0 ? firstItemRetry
                                                                     : std::min(subscriptionBackoff_ * 2, maxItemRetry);
            subscriptionRetryAt_ = now + subscriptionBackoff_;
            if (subscriptionRefusals_++ == 0)
                LOG4CPLUS_ERROR(transportLogger(), "the server " << endpoint_
                                                                 << " refused a subscription; it is asked again after a while");
            std::lock_guard<std::mutex> lock(mutex_);
            for (auto& [key, waiter] : itemWaiters_) waiter->set_value(UA_STATUSCODE_BADSUBSCRIPTIONIDINVALID);
            itemWaiters_.clear();
        } else {
            subscriptionBackoff_ = milliseconds(0);
            logState_->expectSubscription(true);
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

    purgeCancelled();

    // The subscription exists only while an item needs it: an idle
    // connection costs the server nothing.
    if (sessionActive_ && !items_.empty() && subscriptionId_ == 0 && !subscriptionRequested_ &&
        (!subscriptionRetryAt_ || now >= *subscriptionRetryAt_))
        createSubscription();
    if (sessionActive_ && items_.empty() && subscriptionId_ != 0) deleteSubscription();

    // open62541 leaks a creation request that it cannot send: none is made
    // once the session is gone, though its end has not been processed yet.
    UA_SessionState session = UA_SESSIONSTATE_CLOSED;
    if (subscriptionId_ != 0 && sessionActive_) UA_Client_getState(client_, nullptr, &session, nullptr);
    std::optional<Clock::time_point> nextRetry = subscriptionId_ == 0 && !subscriptionRequested_ && !items_.empty()
                                                     ? subscriptionRetryAt_
                                                     : std::nullopt;
    for (auto& [key, item] : items_) {
        if (item.subscriptionId != 0 || item.creating || item.entry->cancelled.load()) continue;
        if (item.retryAt && now < *item.retryAt) {
            nextRetry = nextRetry ? std::min(*nextRetry, *item.retryAt) : *item.retryAt;
            continue;
        }
        if (subscriptionId_ != 0 && sessionActive_ && session == UA_SESSIONSTATE_ACTIVATED) createItem(key, *item.entry);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    nextItemRetry_ = sessionActive_ ? nextRetry : std::nullopt;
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
    request.requestedMaxKeepAliveCount = keepAliveCycles;
    request.requestedLifetimeCount = lifetimeCycles;
    UA_StatusCode const status = UA_Client_Subscriptions_create_async(
        client_, request, nullptr, nullptr, nullptr, &Impl::onSubscriptionCreated, keyToPointer(generation_), nullptr);
    if (status == UA_STATUSCODE_GOOD) {
        subscriptionRequested_ = true;
        return;
    }
    // Not sent: the connection is going; the next session asks again.
    LOG4CPLUS_DEBUG(transportLogger(), "cannot request a subscription on " << endpoint_ << ": " << statusName(status));
}

void OpcUaClient::Impl::deleteSubscription() {
    // The server answers the publish requests it still holds with "no
    // subscription": expected, not worth a warning.
    logState_->expectSubscription(false);
    UA_DeleteSubscriptionsRequest request;
    UA_DeleteSubscriptionsRequest_init(&request);
    request.subscriptionIds = &subscriptionId_;
    request.subscriptionIdsSize = 1;
    // open62541 calls the callback of this one without looking whether
    // there is one.
    UA_Client_Subscriptions_delete_async(
        client_, request, [](UA_Client*, void*, UA_UInt32, void*) {}, nullptr, nullptr);
    subscriptionId_ = 0;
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
        // Not sent: the connection is going; the next session asks again.
        creationRequests_.erase(requestId);
        items_[key].creating = false;
    }
}

}  // namespace orv::zeb::opcua::detail
