// A monitored item the server refuses (a node it does not have): said once,
// told to its callback, asked for again after a while rather than at once,
// and made when the node appears; and the subscription, which exists only
// while an item needs it.

#include <zeb/opcua/OpcUaClient.hpp>
#include <zeb/opcua/UriHelper.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <expect.hpp>
#include <log_capture.hpp>
#include <m2server/PackageServer.hpp>
#include "request_items.hpp"

namespace {

using m2test::node;

using namespace orv::zeb::opcua::detail;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::size_t count(std::vector<std::string> const& messages, std::string const& part) {
    std::size_t n = 0;
    for (auto const& m : messages)
        if (m.find(part) != std::string::npos) ++n;
    return n;
}

// An item registered before the connection is up is made, or refused, only
// once it is: monitor() has returned by then, so the refusal is not the
// caller's to hear.
class Refused : public ::testing::Test {
protected:
    void SetUp() override {
        server.stop();
        client = std::make_unique<OpcUaClient>(server.endpoint());
        handle = client->monitor(node("ns=1;s=NoSuchNode"), 10ms, [this](UA_DataValue* v) {
            std::lock_guard<std::mutex> lock(mutex);
            statuses.push_back(v->hasStatus ? v->status : UA_STATUSCODE_GOOD);
            if (v->hasValue) ++values;
        });
        server.start();
    }

    std::vector<UA_StatusCode> seen() {
        std::lock_guard<std::mutex> lock(mutex);
        return statuses;
    }

    m2test::LogCapture log{"wex.zeb.opcua.transport", log4cplus::DEBUG_LOG_LEVEL, false};
    m2server::PackageServer server;
    std::unique_ptr<OpcUaClient> client;
    std::mutex mutex;
    std::vector<UA_StatusCode> statuses;
    int values = 0;
    NotificationQueue<OpcUaClient::MonitoredNode>::Handle handle;
};

TEST_F(Refused, IsSaidOnceAndToldToItsCallbackOnce) {
    ASSERT_TRUE(m2test::eventually([&] { return !seen().empty(); }, 30s));
    // A few seconds of a steady refusal.
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(count(log.messages(log4cplus::WARN_LOG_LEVEL), "refused to monitor ns=1;s=NoSuchNode"), 1u);
    auto const told = seen();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0], UA_STATUSCODE_BADNODEIDUNKNOWN);
}

TEST_F(Refused, IsAskedForAgainAfterAWhileAndMadeWhenTheNodeAppears) {
    ASSERT_TRUE(m2test::eventually([&] { return !seen().empty(); }, 30s));
    UA_Float value = 5.0f;
    UA_Variant variant;
    UA_Variant_setScalar(&variant, &value, &UA_TYPES[UA_TYPES_FLOAT]);
    server.addVariable("NoSuchNode", variant, true);
    ASSERT_TRUE(m2test::eventually(
        [&] {
            std::lock_guard<std::mutex> lock(mutex);
            return values > 0;
        },
        60s));
}

}  // namespace

namespace {

// What an idle connection costs the server: without a monitored item the
// client keeps no subscription there, so the server has nothing to publish
// and its loop waits; with one, it publishes every cycle.
TEST(Subscription, ExistsOnlyWhileAnItemNeedsIt) {
    m2server::PackageServer server;
    OpcUaClient client(server.endpoint());
    auto const turnsIn = [&](std::chrono::milliseconds window) {
        auto const before = server.loopTurns();
        std::this_thread::sleep_for(window);
        return server.loopTurns() - before;
    };
    {
        UA_Float value = 1.0f;
        auto const nodeId = node("ns=1;s=M2FloatValue0");
        UA_WriteValue w;
        UA_WriteValue_init(&w);
        w.nodeId = *nodeId;
        w.attributeId = UA_ATTRIBUTEID_VALUE;
        UA_Variant_setScalar(&w.value.value, &value, &UA_TYPES[UA_TYPES_FLOAT]);
        w.value.hasValue = true;
        ASSERT_EQ(client.writeValuesAndWait(&w, 1, Clock::now() + 10s)->responseHeader.serviceResult,
                  UA_STATUSCODE_GOOD);
    }
    // A second of a connection that has published and idles: a publishing
    // cycle of 20 ms would make fifty turns; a loaded machine makes fewer,
    // never more.
    EXPECT_LT(turnsIn(1s), 20u);

    std::atomic<int> values{0};
    {
        auto handle = client.monitor(node("ns=1;s=M2FloatValue0"), 1000ms, [&](UA_DataValue*) { ++values; });
        ASSERT_TRUE(m2test::eventually([&] { return values.load() > 0; }));
        EXPECT_GE(turnsIn(1s), 20u) << "the subscription publishes";
    }
    // The last item gone, the subscription goes too (within a keep-alive,
    // when the client thread next looks).
    std::this_thread::sleep_for(1s);
    EXPECT_LT(turnsIn(1s), 20u);
}

}  // namespace
