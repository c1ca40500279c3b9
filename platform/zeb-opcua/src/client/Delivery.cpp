// Delivery: open62541's callbacks only note what happened, in the inbox;
// the client thread hands it to its owners afterwards, outside every lock.

#include "ClientImpl.hpp"

#include <cstring>

#include <log4cplus/loggingmacros.h>

#include <zeb/opcua/UriHelper.hpp>

namespace orv::zeb::opcua::detail {

log4cplus::Logger& transportLogger() {
    static log4cplus::Logger instance = log4cplus::Logger::getInstance("wex.zeb.opcua.transport");
    return instance;
}

std::string statusName(UA_StatusCode status) {
    return UA_StatusCode_name(status);
}

void OpcUaClient::Impl::processNotifications(std::vector<Notification>& notifications) {
    for (auto& n : notifications) {
        auto found = items_.find(n.key);
        if (found == items_.end() || n.subscriptionId != subscriptionId_ || subscriptionId_ == 0) {
            UA_DataValue_clear(&n.value);
            continue;
        }
        // The delivery owns the value from here, wherever it ends.
        std::shared_ptr<UA_DataValue> value(new UA_DataValue(n.value), [](UA_DataValue* v) {
            UA_DataValue_clear(v);
            delete v;
        });
        UA_DataValue_init(&n.value);
        deliverValue(found->second.entry, std::move(value));
    }
    notifications.clear();
}

void OpcUaClient::Impl::deliverValue(std::shared_ptr<MonitoredEntry> const& entry,
                                     std::shared_ptr<UA_DataValue> value) {
    // The entry holds its lane, so a waiting delivery may not hold the
    // entry: a lane left with deliveries when the pool closed would keep
    // both, and the callback with all it holds, for ever.
    entry->payload.lane->postValue(
        [weakEntry = std::weak_ptr(entry), value = std::move(value)] {
            auto const entry = weakEntry.lock();
            if (!entry) return;
            NotificationQueue<MonitoredNode>::deliver(*entry, [&](MonitoredNode& node) {
                try {
                    node.callback(value.get());
                } catch (std::exception const& e) {
                    LOG4CPLUS_ERROR(transportLogger(), "monitored-item callback of "
                                                           << nodeIdToString(*node.nodeId) << " failed: " << e.what());
                } catch (...) {
                    LOG4CPLUS_ERROR(transportLogger(),
                                    "monitored-item callback of " << nodeIdToString(*node.nodeId) << " failed");
                }
            });
        },
        entry->payload.key);
}

void OpcUaClient::Impl::deliverStatus(std::shared_ptr<MonitoredEntry> const& entry, UA_StatusCode status) {
    std::shared_ptr<UA_DataValue> value(new UA_DataValue, [](UA_DataValue* v) {
        UA_DataValue_clear(v);
        delete v;
    });
    UA_DataValue_init(value.get());
    value->hasStatus = true;
    value->status = status;
    deliverValue(entry, std::move(value));
}

void OpcUaClient::Impl::deliverConnection(bool connected) {
    for (auto const& entry : connectionQueue_->entries()) {
        std::shared_ptr<DeliveryLane> lane;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto found = connectionLanes_.find(entry.get());
            if (found != connectionLanes_.end()) lane = found->second;
        }
        if (!lane) continue;
        lane->postChange(
            [entry, connected, endpoint = endpoint_] {
                NotificationQueue<ConnectionCallback>::deliver(*entry, [&](ConnectionCallback& callback) {
                    try {
                        callback(connected);
                    } catch (std::exception const& e) {
                        LOG4CPLUS_ERROR(transportLogger(),
                                        "connection callback of " << endpoint << " failed: " << e.what());
                    } catch (...) {
                        LOG4CPLUS_ERROR(transportLogger(), "connection callback of " << endpoint << " failed");
                    }
                });
            });
    }
}

void OpcUaClient::Impl::settleLater(std::vector<std::shared_ptr<Pending>> settled, boost::exception_ptr error) {
    if (settled.empty()) return;
    pool_->post(
        [settled = std::move(settled), error] {
            for (auto const& p : settled) settle(p, error);
        },
        true);
}

void OpcUaClient::Impl::settleLater(SettledList settled) {
    if (settled.empty()) return;
    pool_->post(
        [settled = std::make_shared<SettledList>(std::move(settled))] {
            while (!settled->empty()) settle(settled->take(), {});
        },
        true);
}

void OpcUaClient::Impl::settle(std::shared_ptr<Pending> const& p, boost::exception_ptr const& error) {
    try {
        if (error)
            p->fail(error);
        else
            p->complete();
    } catch (std::exception const& e) {
        // A continuation that runs inside set_value threw.
        LOG4CPLUS_ERROR(transportLogger(), "completion of an OPC UA " << p->what << " failed: " << e.what());
    } catch (...) {
        LOG4CPLUS_ERROR(transportLogger(), "completion of an OPC UA " << p->what << " failed");
    }
    // A call may have kept its client alive: let go now, not when the
    // batch is freed.
    p->keepAlive.reset();
}

namespace {

// Runs a judge of a write nobody waits for: what it throws goes no further.
template <class F>
void guarded(char const* what, F&& f) {
    try {
        f();
    } catch (std::exception const& e) {
        LOG4CPLUS_ERROR(transportLogger(), "judging the reply of an OPC UA " << what << " failed: " << e.what());
    } catch (...) {
        LOG4CPLUS_ERROR(transportLogger(), "judging the reply of an OPC UA " << what << " failed");
    }
}

}  // namespace

void UnwaitedWrite::complete() {
    guarded(what, [&] {
        if (auto const* r = static_cast<UA_WriteResponse const*>(response))
            this->judge->rejected(*r);
        else
            this->judge->failed(std::bad_alloc());
    });
}

void UnwaitedWrite::fail(boost::exception_ptr error) {
    guarded(what, [&] {
        try {
            boost::rethrow_exception(error);
        } catch (std::exception const& e) {
            this->judge->failed(e);
        } catch (...) {
            this->judge->failed(std::runtime_error(std::string("OPC UA ") + what + " failed"));
        }
    });
}

// ---------------------------------------------------------------- open62541 callbacks
// They run inside open62541, on the thread that holds the loop. What they
// note is handed on once the iteration is over; nothing leaves them.

void OpcUaClient::Impl::endIteration() noexcept {
    if (endIterationQueued_ || !client_) return;
    UA_EventLoop* const loop = UA_Client_getConfig(client_)->eventLoop;
    if (!loop) return;
    endIteration_.callback = [](void* application, void*) {
        static_cast<Impl*>(application)->endIterationQueued_ = false;
    };
    endIteration_.application = this;
    endIteration_.context = nullptr;
    endIterationQueued_ = true;
    loop->addDelayedCallback(loop, &endIteration_);
}

void OpcUaClient::Impl::onState(UA_Client* client, UA_SecureChannelState channel, UA_SessionState session,
                                UA_StatusCode status) noexcept {
    Impl* impl = self(client);
    // A change noted before the loop waits (a channel closed by a timer or
    // a delayed callback) is handed on now, not at the loop's next event.
    impl->endIteration();
    std::lock_guard<std::mutex> lock(impl->mutex_);
    try {
        impl->inbox_.states.emplace_back(channel, session, status);
    } catch (...) {
        impl->inbox_.statesLost = true;
    }
}

void OpcUaClient::Impl::onResponse(UA_Client* client, void* userdata, UA_UInt32, void* response) noexcept {
    Impl* impl = self(client);
    impl->endIteration();
    std::lock_guard<std::mutex> lock(impl->mutex_);
    // A request is answered as soon as it is out: the sender may not have
    // noted yet that it was (it is `handing` until then).
    Pending* const found = impl->requests_.find(pointerToKey(userdata));
    if (!found || (found->stage != Pending::Stage::sent && found->stage != Pending::Stage::handing)) return;
    std::shared_ptr<Pending> p = found->shared_from_this();
    impl->forget(*p);
    if (p->done) return;  // timed out or failed before: the late reply is dropped
    p->done = true;
    if (p->settledBy(response)) return;  // nobody needs it: open62541 clears it
    p->failure = p->failureOf(response);
    // Take the reply over; open62541 clears what is left. Should the copy
    // fail for want of memory, the future fails with std::bad_alloc.
    if (void* owned = UA_new(p->responseType)) {
        std::memcpy(owned, response, p->responseType->memSize);
        UA_init(response, p->responseType);
        p->response = owned;
    }
    // A waiting caller completes its own future; everything else is the
    // client thread's to complete.
    if (p->awaited) {
        p->answered = true;
        impl->replied_.push(std::move(p));
    } else {
        impl->inbox_.received.push(std::move(p));
    }
}

void OpcUaClient::Impl::onSubscriptionCreated(UA_Client* client, void* userdata, UA_UInt32, void* response) noexcept {
    Impl* impl = self(client);
    impl->endIteration();
    auto const* r = static_cast<UA_CreateSubscriptionResponse*>(response);
    UA_StatusCode const status = r->responseHeader.serviceResult;
    UA_UInt32 const id = status == UA_STATUSCODE_GOOD ? r->subscriptionId : 0;
    std::lock_guard<std::mutex> lock(impl->mutex_);
    impl->inbox_.subscriptionCreated = std::make_tuple(pointerToKey(userdata), id, status);
    impl->inbox_.noSubscriptionSinceCreated = false;
}

void OpcUaClient::Impl::onSubscriptionStatus(UA_Client* client, UA_UInt32 subId, void*,
                                             UA_StatusChangeNotification* notification) noexcept {
    Impl* impl = self(client);
    impl->endIteration();
    UA_StatusCode const status = notification ? notification->status : UA_STATUSCODE_BADUNEXPECTEDERROR;
    std::lock_guard<std::mutex> lock(impl->mutex_);
    try {
        impl->inbox_.subscriptionsEnded.push_back({subId, status, false});
    } catch (...) {
        // Not to be noted for want of memory: the server's "no subscription"
        // answers to the publish requests tell of it next.
    }
}

void OpcUaClient::Impl::onSubscriptionDeleted(UA_Client* client, UA_UInt32 subId, void*) noexcept {
    Impl* impl = self(client);
    impl->endIteration();
    std::lock_guard<std::mutex> lock(impl->mutex_);
    try {
        impl->inbox_.subscriptionsEnded.push_back({subId, UA_STATUSCODE_GOOD, true});
    } catch (...) {
        // As above: an item asked for on it is refused next.
    }
}

void OpcUaClient::Impl::noteNoSubscription() noexcept {
    endIteration();
    std::lock_guard<std::mutex> lock(mutex_);
    inbox_.noSubscription = true;
    inbox_.noSubscriptionSinceCreated = inbox_.subscriptionCreated.has_value();
}

void OpcUaClient::Impl::onItemCreated(UA_Client* client, void* userdata, UA_UInt32, void* response) noexcept {
    Impl* impl = self(client);
    impl->endIteration();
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
    try {
        impl->inbox_.itemsCreated.push_back({pointerToKey(userdata), status, id});
    } catch (...) {
        impl->inbox_.itemsLost = true;
    }
}

void OpcUaClient::Impl::onDataChange(UA_Client* client, UA_UInt32 subId, void*, UA_UInt32, void* monContext,
                                     UA_DataValue* value) noexcept {
    Impl* impl = self(client);
    impl->endIteration();
    Notification n{pointerToKey(monContext), subId, {}};
    n.value = *value;  // take the value over; open62541 clears what is left
    UA_DataValue_init(value);
    std::lock_guard<std::mutex> lock(impl->mutex_);
    try {
        impl->inbox_.notifications.push_back(n);
    } catch (...) {
        UA_DataValue_clear(&n.value);
        impl->valuesLost_.fetch_add(1, std::memory_order_relaxed);
    }
}

}  // namespace orv::zeb::opcua::detail
