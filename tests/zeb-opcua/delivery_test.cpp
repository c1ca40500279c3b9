// Callbacks never hold up the connection: a slow one delays only the
// deliveries of its own lane, while other registrations, replies and the
// session itself go on; a lane's deliveries come in order, one at a time;
// a client can be let go of from its own callbacks and while one is stuck.

#include <zeb/opcua/OpcUaClient.hpp>
#include <zeb/opcua/UriHelper.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <expect.hpp>
#include <m2server/PackageServer.hpp>
#include <watchdog.hpp>

namespace {

using namespace orv::zeb::opcua::detail;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using m2test::eventually;

SharedNodeId node(std::string const& name) { return getNodeIds("opc.tcp://h#ns=1;s=" + name).at(0); }

void serverWriteInt(m2server::PackageServer& server, std::int32_t v) {
    UA_Variant variant;
    UA_Variant_setScalar(&variant, &v, &UA_TYPES[UA_TYPES_INT32]);
    server.write("M2Int32Value0", variant);
}

void serverWriteFloat(m2server::PackageServer& server, float v) {
    UA_Variant variant;
    UA_Variant_setScalar(&variant, &v, &UA_TYPES[UA_TYPES_FLOAT]);
    server.write("M2FloatValue0", variant);
}

// A callback that stays inside until released.
class Gate {
public:
    void enterAndWait() {
        std::unique_lock<std::mutex> lock(mutex_);
        inside_ = true;
        entered_.notify_all();
        open_.wait(lock, [this] { return released_; });
    }
    bool waitInside() {
        std::unique_lock<std::mutex> lock(mutex_);
        return entered_.wait_for(lock, std::chrono::seconds(10), [this] { return inside_; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        open_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable entered_, open_;
    bool inside_ = false;
    bool released_ = false;
};

// Opens the gate when the test's scope ends, before the handles declared
// ahead of it are destroyed (which wait for a callback inside).
struct ReleaseOnExit {
    Gate& gate;
    ~ReleaseOnExit() { gate.release(); }
};

class Delivery : public ::testing::Test {
protected:
    void SetUp() override {
        client = std::make_shared<OpcUaClient>(server.endpoint());
        ASSERT_TRUE(eventually([&] { return client->isConnected(); }));
    }
    void TearDown() override { gate.release(); }

    m2server::PackageServer server;
    std::shared_ptr<OpcUaClient> client;
    Gate gate;
};

TEST_F(Delivery, ASlowCallbackHoldsUpNoOtherRegistrationNorAnyReply) {
    m2test::Watchdog watchdog(std::chrono::seconds(60), "slow callback");
    auto slow = client->monitor(node("M2Int32Value0"), milliseconds(10), [&](UA_DataValue*) { gate.enterAndWait(); });
    ReleaseOnExit const releaseFirst{gate};
    ASSERT_TRUE(gate.waitInside());

    std::atomic<float> last{-1.0f};
    auto other = client->monitor(node("M2FloatValue0"), milliseconds(10),
                                 [&](UA_DataValue* value) { last = *static_cast<float*>(value->value.data); });
    EXPECT_TRUE(eventually([&] {
        serverWriteFloat(server, 5.0f);
        return last.load() == 5.0f;
    })) << "another registration of the endpoint gets its values";

    UA_ReadValueId item;
    UA_ReadValueId_init(&item);
    SharedNodeId const id = node("M2FloatValue0");
    item.nodeId = *id;
    item.attributeId = UA_ATTRIBUTEID_VALUE;
    auto read = client->readValuesAsync(&item, 1, Clock::now() + std::chrono::seconds(10));
    ASSERT_EQ(read.wait_for(boost::chrono::seconds(10)), boost::future_status::ready) << "a reply is not held up";
    EXPECT_EQ(read.get()->responseHeader.serviceResult, UA_STATUSCODE_GOOD);
}

// The session's publish requests and keep-alives go on while a callback
// takes longer than the subscription may stay silent, so the subscription
// lives on and delivers again afterwards.
TEST_F(Delivery, TheSubscriptionOutlivesACallbackLongerThanItsLifetime) {
    m2test::Watchdog watchdog(std::chrono::seconds(60), "long callback");
    std::atomic<int> calls{0};
    std::atomic<std::int32_t> last{-1};
    auto slow = client->monitor(node("M2Int32Value0"), milliseconds(10), [&](UA_DataValue* value) {
        last = *static_cast<std::int32_t*>(value->value.data);
        if (calls++ == 0) std::this_thread::sleep_for(std::chrono::seconds(3));
    });
    ASSERT_TRUE(eventually([&] { return calls.load() > 0; }));
    std::atomic<float> other{-1.0f};
    auto second = client->monitor(node("M2FloatValue0"), milliseconds(10),
                                  [&](UA_DataValue* value) { other = *static_cast<float*>(value->value.data); });
    ASSERT_TRUE(eventually([&] { return calls.load() > 0 && last.load() != -1; }));
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_TRUE(eventually([&] {
        serverWriteInt(server, 42);
        return last.load() == 42;
    }));
    EXPECT_TRUE(eventually([&] {
        serverWriteFloat(server, 6.0f);
        return other.load() == 6.0f;
    }));
}

TEST_F(Delivery, ALanesDeliveriesComeInOrderAndOneAtATime) {
    m2test::Watchdog watchdog(std::chrono::seconds(60), "lane order");
    auto lane = client->newDeliveryLane("test lane");
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::mutex mutex;
    std::vector<std::int32_t> ints;
    auto record = [&](std::int32_t v) {
        if (inside++ != 0) overlapped = true;
        std::this_thread::sleep_for(milliseconds(1));
        {
            std::lock_guard<std::mutex> lock(mutex);
            ints.push_back(v);
        }
        --inside;
    };
    auto a = client->monitor(
        node("M2Int32Value0"), milliseconds(1),
        [&](UA_DataValue* value) { record(*static_cast<std::int32_t*>(value->value.data)); }, lane);
    auto b = client->monitor(
        node("M2FloatValue0"), milliseconds(1),
        [&](UA_DataValue*) { record(-1); }, lane);
    auto c = client->addConnectionCallback([&](bool) { record(-2); }, lane);
    for (std::int32_t v = 1; v <= 200; ++v) {
        serverWriteInt(server, v);
        serverWriteFloat(server, static_cast<float>(v));
        std::this_thread::sleep_for(milliseconds(1));
    }
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return !ints.empty() && *std::max_element(ints.begin(), ints.end()) == 200;
    }));
    EXPECT_FALSE(overlapped.load());
    std::lock_guard<std::mutex> lock(mutex);
    std::int32_t previous = 0;
    for (auto v : ints) {
        if (v < 0) continue;
        EXPECT_GE(v, previous);
        previous = v;
    }
}

// The last share of a client dropped inside its own callback, and a client
// destroyed while one of its callbacks is stuck: neither hangs.
TEST_F(Delivery, TheClientMayBeLetGoOfFromItsOwnCallback) {
    m2test::Watchdog watchdog(std::chrono::seconds(60), "released from its callback");
    std::atomic<bool> released{false};
    std::shared_ptr<OpcUaClient> holder = client;
    client.reset();
    NotificationQueue<OpcUaClient::MonitoredNode>::Handle handle;
    std::mutex mutex;
    handle = holder->monitor(node("M2Int32Value0"), milliseconds(10), [&](UA_DataValue*) {
        std::lock_guard<std::mutex> lock(mutex);
        if (holder) {
            holder.reset();
            released = true;
        }
    });
    EXPECT_TRUE(eventually([&] { return released.load(); }));
    handle = {};
}

TEST_F(Delivery, AClientWithAStuckCallbackCanBeDestroyed) {
    m2test::Watchdog watchdog(std::chrono::seconds(60), "stuck callback");
    auto stuck = client->monitor(node("M2Int32Value0"), milliseconds(10), [&](UA_DataValue*) { gate.enterAndWait(); });
    ReleaseOnExit const releaseFirst{gate};
    ASSERT_TRUE(gate.waitInside());
    client.reset();  // returns although the callback has not ended
    gate.release();
}

TEST_F(Delivery, ACallbackIsLetGoOfOnceItsHandleAndClientAreGoneWithValuesStillWaitingForIt) {
    m2test::Watchdog watchdog(std::chrono::seconds(60), "stuck callback");
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> const watched = token;
    std::atomic<std::int32_t> seen{-1};
    auto observer = client->monitor(node("M2Int32Value0"), milliseconds(10),
                                    [&](UA_DataValue* value) { seen = *static_cast<std::int32_t*>(value->value.data); });
    auto stuck = client->monitor(node("M2Int32Value0"), milliseconds(10), [this, token](UA_DataValue*) { gate.enterAndWait(); });
    token.reset();
    {
        ReleaseOnExit const release{gate};
        ASSERT_TRUE(gate.waitInside());
        // Once the observer has seen the second value, the first one waits
        // behind the stuck callback.
        for (std::int32_t const value : {101, 102}) {
            serverWriteInt(server, value);
            ASSERT_TRUE(eventually([&] { return seen.load() == value; }));
        }
        observer = {};
        client.reset();  // gives up on the stuck callback after a while
    }
    stuck = {};
    EXPECT_TRUE(eventually([&] { return watched.expired(); })) << "the callback and what it holds are never freed";
}

}  // namespace
