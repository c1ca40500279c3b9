#pragma once

// The plain open62541 clients of the server benchmarks: a subscriber that
// holds one subscription with one monitored item, driven by a thread of its
// own, and notes when each value arrives; and a writer that changes the
// value.

#include <open62541/client.h>
#include <open62541/client_config_default.h>
#include <open62541/client_highlevel.h>
#include <open62541/client_subscriptions.h>
#include <open62541/plugin/log_stdout.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

namespace m2bench {

namespace detail {

inline UA_Client* connectPlain(std::string const& endpoint) {
    UA_ClientConfig config;
    std::memset(&config, 0, sizeof config);
    config.logging = UA_Log_Stdout_new(UA_LOGLEVEL_ERROR);
    UA_ClientConfig_setDefault(&config);
    UA_Client* client = UA_Client_newWithConfig(&config);
    if (!client) throw std::runtime_error("cannot create a plain client");
    if (UA_Client_connect(client, endpoint.c_str()) != UA_STATUSCODE_GOOD) {
        UA_Client_delete(client);
        throw std::runtime_error("a plain client cannot connect to " + endpoint);
    }
    return client;
}

}  // namespace detail

/// A plain client monitoring ns=1;s=<node> (a Float) in one subscription.
/// A sampling interval of -1 samples once a publishing cycle; a lifetime of
/// 0 is three keep-alives, the least the server takes.
class PlainSubscriber {
public:
    using Clock = std::chrono::steady_clock;

    PlainSubscriber(std::string const& endpoint, char const* node, double publishingMs, double samplingMs,
                    UA_UInt32 maxKeepAliveCount, UA_UInt32 lifetimeCount = 0)
        : client_(detail::connectPlain(endpoint)) {
        UA_CreateSubscriptionRequest request = UA_CreateSubscriptionRequest_default();
        request.requestedPublishingInterval = publishingMs;
        request.requestedMaxKeepAliveCount = maxKeepAliveCount;
        request.requestedLifetimeCount = lifetimeCount != 0 ? lifetimeCount : 3 * maxKeepAliveCount;
        UA_CreateSubscriptionResponse const created =
            UA_Client_Subscriptions_create(client_, request, nullptr, nullptr, nullptr);
        if (created.responseHeader.serviceResult != UA_STATUSCODE_GOOD) fail("no subscription");
        subscription_ = created.subscriptionId;
        UA_MonitoredItemCreateRequest item =
            UA_MonitoredItemCreateRequest_default(UA_NODEID_STRING(1, const_cast<char*>(node)));
        item.requestedParameters.samplingInterval = samplingMs;
        item.requestedParameters.queueSize = 1;
        UA_MonitoredItemCreateResult const monitored = UA_Client_MonitoredItems_createDataChange(
            client_, subscription_, UA_TIMESTAMPSTORETURN_BOTH, item, this, &PlainSubscriber::onChange, nullptr);
        if (monitored.statusCode != UA_STATUSCODE_GOOD) fail("no monitored item");
        driver_ = std::thread([this] {
            while (!stop_) UA_Client_run_iterate(client_, 100);
        });
    }
    ~PlainSubscriber() {
        stop_ = true;
        driver_.join();
        UA_Client_Subscriptions_deleteSingle(client_, subscription_);
        UA_Client_disconnect(client_);
        UA_Client_delete(client_);
    }
    PlainSubscriber(PlainSubscriber const&) = delete;
    PlainSubscriber& operator=(PlainSubscriber const&) = delete;

    /// When the value `value` arrived, waiting for it up to `limit`.
    std::optional<Clock::time_point> arrivalOf(float value, Clock::duration limit) {
        std::unique_lock lock(mutex_);
        if (!arrived_.wait_for(lock, limit, [&] { return last_ == value; })) return std::nullopt;
        return lastAt_;
    }

private:
    static void onChange(UA_Client*, UA_UInt32, void*, UA_UInt32, void* context, UA_DataValue* value) {
        auto* self = static_cast<PlainSubscriber*>(context);
        if (!value->hasValue || value->value.type != &UA_TYPES[UA_TYPES_FLOAT]) return;
        auto const now = Clock::now();
        {
            std::lock_guard lock(self->mutex_);
            self->last_ = *static_cast<UA_Float*>(value->value.data);
            self->lastAt_ = now;
        }
        self->arrived_.notify_all();
    }
    [[noreturn]] void fail(char const* what) {
        UA_Client_disconnect(client_);
        UA_Client_delete(client_);
        throw std::runtime_error(std::string("plain subscriber: ") + what);
    }

    UA_Client* client_;
    UA_UInt32 subscription_ = 0;
    std::atomic<bool> stop_{false};
    std::thread driver_;
    std::mutex mutex_;
    std::condition_variable arrived_;
    float last_ = -1;
    Clock::time_point lastAt_;
};

/// A plain client that writes ns=1;s=<node> (a Float) and waits for the reply.
class PlainWriter {
public:
    PlainWriter(std::string const& endpoint, char const* node)
        : client_(detail::connectPlain(endpoint)), node_(UA_NODEID_STRING(1, const_cast<char*>(node))) {}
    ~PlainWriter() {
        UA_Client_disconnect(client_);
        UA_Client_delete(client_);
    }
    PlainWriter(PlainWriter const&) = delete;
    PlainWriter& operator=(PlainWriter const&) = delete;

    void write(float value) {
        UA_Variant v;
        UA_Variant_setScalar(&v, &value, &UA_TYPES[UA_TYPES_FLOAT]);
        if (UA_Client_writeValueAttribute(client_, node_, &v) != UA_STATUSCODE_GOOD)
            throw std::runtime_error("plain writer: the write failed");
    }

private:
    UA_Client* client_;
    UA_NodeId node_;  // refers to the caller's string
};

}  // namespace m2bench
