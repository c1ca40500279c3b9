// What the client thread touches outlives whoever registered it: monitored
// registrations created and cancelled at once, before a connection, across
// reconnections, and for nodes the server refuses. Each test runs in a
// process of its own (CTest), so a crash fails only it; run under
// AddressSanitizer, a use after free is reported at its first occurrence.

#include <zeb/opcua/OpcUaClient.hpp>
#include <zeb/opcua/UriHelper.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <expect.hpp>
#include <log_capture.hpp>
#include <m2server/PackageServer.hpp>
#include <watchdog.hpp>

namespace {

using namespace orv::zeb::opcua::detail;
using std::chrono::milliseconds;
using m2test::eventually;

SharedNodeId node(std::string const& name) { return getNodeIds("opc.tcp://h#ns=1;s=" + name).at(0); }

void serverWriteInt(m2server::PackageServer& server, std::int32_t v) {
    UA_Variant variant;
    UA_Variant_setScalar(&variant, &v, &UA_TYPES[UA_TYPES_INT32]);
    server.write("M2Int32Value0", variant);
}

// Shows that the client thread has worked through everything submitted
// before: a fresh registration gets a value written after it.
void expectClientThreadAlive(OpcUaClient& client, m2server::PackageServer& server, std::int32_t v) {
    std::atomic<std::int32_t> last{-1};
    auto handle = client.monitor(node("M2Int32Value0"), milliseconds(10), [&](UA_DataValue* value) {
        last = *static_cast<std::int32_t*>(value->value.data);
    });
    EXPECT_TRUE(eventually([&] {
        serverWriteInt(server, v);
        return last.load() == v;
    }));
}

void churn(OpcUaClient& client, int times, char const* nodeName = "M2Int32Value0") {
    for (int i = 0; i < times; ++i) {
        auto handle = client.monitor(node(nodeName), milliseconds(10), [](UA_DataValue*) {});
    }
}

TEST(Lifetime, RegistrationsCancelledBeforeTheFirstConnection) {
    m2test::Watchdog watchdog(std::chrono::seconds(60), "churn before connecting");
    m2server::PackageServer server;
    server.stop();
    // Another entity keeps the client; the registrations come and go while
    // the client thread has not seen them yet.
    auto client = std::make_shared<OpcUaClient>(server.endpoint());
    churn(*client, 2000);
    std::this_thread::sleep_for(milliseconds(50));  // let the client thread purge some of them
    churn(*client, 2000);
    server.start();
    ASSERT_TRUE(eventually([&] { return client->isConnected(); }));
    expectClientThreadAlive(*client, server, 7);
}

TEST(Lifetime, RegistrationsComeAndGoWhileTheServerRestarts) {
    m2test::Watchdog watchdog(std::chrono::seconds(90), "churn across restarts");
    m2server::PackageServer server;
    auto client = std::make_shared<OpcUaClient>(server.endpoint());
    ASSERT_TRUE(eventually([&] { return client->isConnected(); }));
    std::atomic<bool> done{false};
    std::thread churner([&] {
        while (!done) churn(*client, 50);
    });
    for (int round = 0; round < 3; ++round) {
        server.stop();
        ASSERT_TRUE(eventually([&] { return !client->isConnected(); }));
        std::this_thread::sleep_for(milliseconds(20));
        server.start();
        ASSERT_TRUE(eventually([&] { return client->isConnected(); }));
    }
    done = true;
    churner.join();
    expectClientThreadAlive(*client, server, 11);
}

// The server refuses items for nodes it does not know; a refusal that comes
// back after its registration was cancelled is dropped without a word.
TEST(Lifetime, ARefusalForACancelledRegistrationIsDroppedQuietly) {
    m2test::Watchdog watchdog(std::chrono::seconds(60), "refused items");
    m2test::LogCapture log("wex.zeb.opcua.transport", log4cplus::WARN_LOG_LEVEL, false);
    m2server::PackageServer server;
    server.stop();
    auto client = std::make_shared<OpcUaClient>(server.endpoint());
    churn(*client, 500, "NoSuchNode");
    server.start();
    ASSERT_TRUE(eventually([&] { return client->isConnected(); }));
    expectClientThreadAlive(*client, server, 3);
    for (auto const& message : log.messages(log4cplus::WARN_LOG_LEVEL))
        EXPECT_EQ(message.find("refused to monitor"), std::string::npos) << message;
}

// A refusal for a registration still in place is reported.
TEST(Lifetime, ARefusalForALiveRegistrationIsReported) {
    m2test::LogCapture log("wex.zeb.opcua.transport", log4cplus::WARN_LOG_LEVEL, false);
    m2server::PackageServer server;
    server.stop();
    OpcUaClient client(server.endpoint());
    auto handle = client.monitor(node("NoSuchNode"), milliseconds(10), [](UA_DataValue*) {});
    server.start();
    EXPECT_TRUE(eventually([&] {
        for (auto const& message : log.messages(log4cplus::WARN_LOG_LEVEL))
            if (message.find("refused to monitor") != std::string::npos) return true;
        return false;
    }));
}

// Handles may outlive their client; cancelling them then touches nothing
// of it.
TEST(Lifetime, HandlesOutliveTheirClient) {
    m2server::PackageServer server;
    std::vector<NotificationQueue<OpcUaClient::MonitoredNode>::Handle> handles;
    NotificationQueue<OpcUaClient::ConnectionCallback>::Handle connection;
    {
        OpcUaClient client(server.endpoint());
        ASSERT_TRUE(eventually([&] { return client.isConnected(); }));
        for (int i = 0; i < 20; ++i)
            handles.push_back(client.monitor(node("M2Int32Value0"), milliseconds(10), [](UA_DataValue*) {}));
        connection = client.addConnectionCallback([](bool) {});
    }
    handles.clear();
}

}  // namespace
