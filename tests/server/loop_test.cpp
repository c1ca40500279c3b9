// The server thread's loop with idle clients: how often it wakes for what
// is due.

#include "client.hpp"

#include <open62541/client_subscriptions.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ostream>
#include <thread>

namespace {

using namespace std::chrono_literals;
using m2server::PackageServer;
using m2test::Client;

struct IdleClient {
    char const* name;
    double publishingMs;
    bool withItem;  // one monitored item, sampled once a cycle
};

void PrintTo(IdleClient const& c, std::ostream* os) {
    *os << c.name;
}

class IdleSubscription : public ::testing::TestWithParam<IdleClient> {};

// A client idles with a subscription that publishes every few milliseconds.
// The server has a timer due once a cycle and a keep-alive to send now and
// then: it waits about once a cycle. A loop that polled the network without
// waiting through the last millisecond before each timer turned a few
// hundred times a cycle on a quiet machine.
TEST_P(IdleSubscription, WakesTheServerAFewTimesPerPublishingCycle) {
    IdleClient const idle = GetParam();
    PackageServer server;
    Client client(server.endpoint());

    UA_CreateSubscriptionRequest request = UA_CreateSubscriptionRequest_default();
    request.requestedPublishingInterval = idle.publishingMs;
    UA_CreateSubscriptionResponse const subscription =
        UA_Client_Subscriptions_create(client.get(), request, nullptr, nullptr, nullptr);
    ASSERT_EQ(subscription.responseHeader.serviceResult, UA_STATUSCODE_GOOD);
    ASSERT_EQ(subscription.revisedPublishingInterval, idle.publishingMs);
    std::atomic<UA_Int32> seen{-1};
    if (idle.withItem) {
        UA_MonitoredItemCreateRequest item = UA_MonitoredItemCreateRequest_default(m2test::nodeId("M2Int32Value0"));
        item.requestedParameters.samplingInterval = -1;  // the publishing interval
        auto const onChange = [](UA_Client*, UA_UInt32, void*, UA_UInt32, void* context, UA_DataValue* value) {
            if (value->hasValue && value->value.type == &UA_TYPES[UA_TYPES_INT32])
                *static_cast<std::atomic<UA_Int32>*>(context) = *static_cast<UA_Int32*>(value->value.data);
        };
        UA_MonitoredItemCreateResult const monitored = UA_Client_MonitoredItems_createDataChange(
            client.get(), subscription.subscriptionId, UA_TIMESTAMPSTORETURN_BOTH, item, &seen, onChange, nullptr);
        ASSERT_EQ(monitored.statusCode, UA_STATUSCODE_GOOD);
    }

    // The client answers keep-alives with new publish requests, as an idle
    // client does.
    std::atomic<bool> stop{false};
    std::thread driver([&] {
        while (!stop) UA_Client_run_iterate(client.get(), 50);
    });
    std::this_thread::sleep_for(200ms);  // past the first notifications
    std::uint64_t const before = server.loopTurns();
    auto const start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(2s);
    std::uint64_t const turns = server.loopTurns() - before;
    double const elapsedMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    stop = true;
    driver.join();
    if (idle.withItem) {
        // Still served: a change reaches the client.
        server.write("M2Int32Value0", *m2test::makeValue(UA_TYPES_INT32, false, 0, 7));
        auto const deadline = std::chrono::steady_clock::now() + 5s;
        while (seen != 7 && std::chrono::steady_clock::now() < deadline) UA_Client_run_iterate(client.get(), 20);
        EXPECT_EQ(seen, 7) << "the change did not reach the client";
    }
    // A clean close: no publish request left for a session that is gone.
    UA_Client_Subscriptions_deleteSingle(client.get(), subscription.subscriptionId);

    // The cycles the server had time for: a loaded machine runs fewer, and
    // the server then waits fewer times too.
    double const cycles = elapsedMs / idle.publishingMs;
    EXPECT_LT(turns / cycles, 10.0) << turns << " waits in " << elapsedMs << " ms";
}

INSTANTIATE_TEST_SUITE_P(
    Idle, IdleSubscription,
    ::testing::Values(IdleClient{"Empty5ms", 5.0, false}, IdleClient{"OneItem5ms", 5.0, true},
                      // Timers off the millisecond grid.
                      IdleClient{"OneItem7p5ms", 7.5, true}),
    [](::testing::TestParamInfo<IdleClient> const& info) { return info.param.name; });

}  // namespace
