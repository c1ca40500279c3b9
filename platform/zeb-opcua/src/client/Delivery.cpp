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
    settleLater(std::move(inbox.received));
    purgeCancelled();
    processDeadlines(now);
    processReconnect(now);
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
        auto const& entry = found->second.entry;
        // The entry holds its lane, so a waiting delivery may not hold the
        // entry: a lane left with deliveries when the pool closed would
        // keep both, and the callback with all it holds, for ever.
        entry->payload.lane->post(
            [weakEntry = std::weak_ptr(entry), value] {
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
            true);
    }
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
        lane->post(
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
            },
            false);
    }
}

void OpcUaClient::Impl::settleLater(std::vector<std::shared_ptr<Pending>> settled, boost::exception_ptr error) {
    if (settled.empty()) return;
    pool_->post([settled = std::move(settled), error] { settle(settled, error); }, true);
}

void OpcUaClient::Impl::settle(std::vector<std::shared_ptr<Pending>> const& settled, boost::exception_ptr const& error) {
    for (auto const& p : settled) {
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
// They run inside UA_Client_run_iterate, on whichever thread drives it.

void OpcUaClient::Impl::onState(UA_Client* client, UA_SecureChannelState channel, UA_SessionState session,
                                UA_StatusCode status) {
    Impl* impl = self(client);
    std::lock_guard<std::mutex> lock(impl->mutex_);
    impl->inbox_.states.emplace_back(channel, session, status);
}

void OpcUaClient::Impl::onResponse(UA_Client* client, void* userdata, UA_UInt32, void* response) {
    Impl* impl = self(client);
    std::lock_guard<std::mutex> lock(impl->mutex_);
    Pending* const found = impl->requests_.find(pointerToKey(userdata));
    if (!found || !found->sent) return;
    std::shared_ptr<Pending> p = found->shared_from_this();
    impl->forget(*p);
    if (p->done) return;  // timed out or failed before: the late reply is dropped
    p->done = true;
    if (p->settledBy(response)) return;  // nobody needs it: open62541 clears it
    // Take the reply over; open62541 clears what is left. Should the copy
    // fail for want of memory, the future fails with std::bad_alloc.
    if (void* owned = UA_new(p->responseType)) {
        std::memcpy(owned, response, p->responseType->memSize);
        UA_init(response, p->responseType);
        p->response = owned;
    }
    // A waiting caller completes its own future; everything else is the
    // client thread's to complete.
    if (p->awaited)
        impl->replied_.push_back(std::move(p));
    else
        impl->inbox_.received.push_back(std::move(p));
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

}  // namespace orv::zeb::opcua::detail
