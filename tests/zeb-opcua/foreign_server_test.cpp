// The transport against servers that answer differently from the package's
// own: one whose endpoints name another host than the one connected to, and
// what a normal close leaves in the log against either.

#include <zeb/opcua/OpcUaClient.hpp>
#include <zeb/opcua/UriHelper.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include <open62541/client_config_default.h>

#include <case_names.hpp>
#include <expect.hpp>
#include <log_capture.hpp>
#include <m2server/PackageServer.hpp>

#include "rewriting_proxy.hpp"
#include "request_items.hpp"

namespace {

using m2test::node;
using m2test::StopCall;
using m2test::FloatWrite;

using namespace orv::zeb::opcua::detail;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The endpoint URLs a plain open62541 client is told at `endpoint`.
std::vector<std::string> advertisedEndpoints(std::string const& endpoint) {
    UA_Client* client = UA_Client_new();
    UA_ClientConfig_setDefault(UA_Client_getConfig(client));
    UA_EndpointDescription* endpoints = nullptr;
    std::size_t count = 0;
    std::vector<std::string> urls;
    if (UA_Client_getEndpoints(client, endpoint.c_str(), &count, &endpoints) == UA_STATUSCODE_GOOD) {
        for (std::size_t i = 0; i < count; ++i)
            urls.emplace_back(reinterpret_cast<char const*>(endpoints[i].endpointUrl.data),
                              endpoints[i].endpointUrl.length);
        UA_Array_delete(endpoints, count, &UA_TYPES[UA_TYPES_ENDPOINTDESCRIPTION]);
    }
    UA_Client_delete(client);
    return urls;
}

// The transport's default time to send a call: a first call must be sent
// within it.
constexpr auto submitTimeout = 1000ms;

TEST(OtherHost, TheProxiedServerNamesAHostOtherThanTheOneConnectedTo) {
    m2server::PackageServer server;
    m2test::RewritingProxy proxy(server.port());
    auto const urls = advertisedEndpoints(proxy.endpoint());
    ASSERT_FALSE(urls.empty());
    for (auto const& url : urls) EXPECT_EQ(url.rfind("opc.tcp://otherhost:", 0), 0u) << url;
}

TEST(OtherHost, AFreshClientsFirstCallIsSentWithinTheDefaultSubmitTime) {
    m2server::PackageServer server;
    m2test::RewritingProxy proxy(server.port());
    for (bool const arg : {true, false}) {
        OpcUaClient client(proxy.endpoint());
        StopCall call(arg);
        boost::future<OpcUaClient::CallResult> reply;
        ASSERT_NO_THROW(reply = client.callMethodsAsync(&call.request, 1, Clock::now() + submitTimeout, 10000));
        ASSERT_EQ(reply.wait_for(boost::chrono::seconds(10)), boost::future_status::ready);
        auto const r = reply.get();
        ASSERT_EQ(r->responseHeader.serviceResult, UA_STATUSCODE_GOOD);
        ASSERT_EQ(r->resultsSize, 1u);
        ASSERT_EQ(r->results[0].outputArgumentsSize, 1u);
        EXPECT_EQ(*static_cast<UA_Boolean*>(r->results[0].outputArguments[0].data), arg);
    }
}

TEST(OtherHost, AFreshClientsFirstWaitedWriteIsAnsweredWithinASecond) {
    m2server::PackageServer server;
    m2test::RewritingProxy proxy(server.port());
    OpcUaClient client(proxy.endpoint());
    FloatWrite w(7.0f);
    OpcUaClient::WriteResult reply;
    ASSERT_NO_THROW(reply = client.writeValuesAndWait(&w.write, 1, Clock::now() + 1s));
    EXPECT_EQ(reply->responseHeader.serviceResult, UA_STATUSCODE_GOOD);
}

TEST(OtherHost, ConnectingMakesNoAttemptFail) {
    m2server::PackageServer server;
    m2test::RewritingProxy proxy(server.port());
    OpcUaClient client(proxy.endpoint());
    // Opening the channel again on the endpoint the server named is part of
    // the first attempt, not a failed one.
    auto connected = client.asyncConnect();
    ASSERT_EQ(connected.wait_for(boost::chrono::seconds(10)), boost::future_status::ready);
    EXPECT_NO_THROW(connected.get());
}

// ---------------------------------------------------------------- a normal close

struct CloseCase {
    char const* name;
    bool otherHost;
    bool monitored;  // with a monitored item, hence a subscription
};

void PrintTo(CloseCase const& c, std::ostream* out) {
    *out << c.name << (c.otherHost ? " (other host)" : "") << (c.monitored ? " (monitored)" : "");
}

class Close : public ::testing::TestWithParam<CloseCase> {};

TEST_P(Close, LogsNothingAtWarnOrAbove) {
    m2server::PackageServer server;
    std::unique_ptr<m2test::RewritingProxy> proxy;
    if (GetParam().otherHost) proxy = std::make_unique<m2test::RewritingProxy>(server.port());
    std::string const endpoint = proxy ? proxy->endpoint() : server.endpoint();
    std::unique_ptr<m2test::LogCapture> log;
    {
        OpcUaClient client(endpoint);
        auto connected = client.asyncConnect();
        ASSERT_EQ(connected.wait_for(boost::chrono::seconds(10)), boost::future_status::ready);
        NotificationQueue<OpcUaClient::MonitoredNode>::Handle handle;
        std::atomic<int> values{0};
        if (GetParam().monitored) {
            handle = client.monitor(node("ns=1;s=M2FloatValue0"), 10ms, [&](UA_DataValue*) { ++values; });
            ASSERT_TRUE(m2test::eventually([&] { return values.load() > 0; }));
        }
        FloatWrite w(3.0f);
        EXPECT_EQ(client.writeValuesAndWait(&w.write, 1, Clock::now() + 5s)->responseHeader.serviceResult,
                  UA_STATUSCODE_GOOD);
        // The publish requests a subscription keeps at the server are out
        // when the client closes.
        std::this_thread::sleep_for(200ms);
        log = std::make_unique<m2test::LogCapture>("wex.zeb.opcua.transport", log4cplus::WARN_LOG_LEVEL);
    }
    for (auto const& r : log->records()) ADD_FAILURE() << r.logger << ": " << r.message;
}

INSTANTIATE_TEST_SUITE_P(
    Servers, Close,
    ::testing::Values(CloseCase{"Package", false, false}, CloseCase{"PackageMonitored", false, true},
                      CloseCase{"OtherHost", true, false}, CloseCase{"OtherHostMonitored", true, true}),
    m2test::CaseName());

}  // namespace
