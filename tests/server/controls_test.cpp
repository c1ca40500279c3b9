// The server's life cycle and its test controls, seen through clients.

#include "client.hpp"

#include <open62541/client_subscriptions.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using m2server::MethodSpec;
using m2server::PackageServer;
using m2server::packageTable;
using m2test::Client;
using m2test::equal;
using m2test::good;
using m2test::makeValue;
using m2test::toString;
using m2test::Variant;

// Searches the package table's methods in order and returns a reference to the first entry whose
// interface name matches; throws std::out_of_range carrying the name when none does.
MethodSpec const& methodOf(char const* interfaceName) {
    for (auto const& m : packageTable().methods)
        if (std::strcmp(m.interfaceName, interfaceName) == 0)
            return m;
    throw std::out_of_range(interfaceName);
}

// A scalar Int32 holding `number`; the length argument is ignored because isArray is false, so
// int32(42) is a one-element Int32 variant with value 42.
Variant int32(long number) {
    return makeValue(UA_TYPES_INT32, false, 0, number);
}

// Lets the client process what arrives until `done` or the limit.
bool iterateUntil(Client& client, std::function<bool()> const& done, std::chrono::seconds limit = 5s) {
    // `done` is checked before each iteration, so an already-satisfied condition returns true at
    // once; each UA_Client_run_iterate waits at most 20 ms, so overshooting the deadline costs
    // about one such wait.
    auto const deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        // Subscription callbacks run inside this call on the caller's thread, which is why the
        // tests can fill a plain vector from them without locking.
        UA_Client_run_iterate(client.get(), 20);
    }
    return true;
}

// A value written through the server's own control, not through a client, must still reach a
// subscribed client as a data-change notification.
TEST(ServerWrite, FiresAClientsMonitoredItem) {
    PackageServer server;
    Client client(server.endpoint());

    UA_CreateSubscriptionRequest request = UA_CreateSubscriptionRequest_default();
    // A 20 ms publishing interval keeps notifications well inside iterateUntil's 5 s limit.
    request.requestedPublishingInterval = 20;
    UA_CreateSubscriptionResponse subscription =
        UA_Client_Subscriptions_create(client.get(), request, nullptr, nullptr, nullptr);
    ASSERT_EQ(subscription.responseHeader.serviceResult, UA_STATUSCODE_GOOD);

    std::vector<Variant> seen;
    UA_MonitoredItemCreateRequest item = UA_MonitoredItemCreateRequest_default(m2test::nodeId("M2Int32Value0"));
    item.requestedParameters.samplingInterval = 20;
    // A captureless lambda, so it converts to the C function pointer the API expects; `context` is
    // &seen, and each notified value is deep-copied into an owned Variant.
    auto const onChange = [](UA_Client*, UA_UInt32, void*, UA_UInt32, void* context, UA_DataValue* value) {
        static_cast<std::vector<Variant>*>(context)->emplace_back(value->value);
    };
    UA_MonitoredItemCreateResult monitored = UA_Client_MonitoredItems_createDataChange(
        client.get(), subscription.subscriptionId, UA_TIMESTAMPSTORETURN_BOTH, item, &seen, onChange, nullptr);
    ASSERT_EQ(monitored.statusCode, UA_STATUSCODE_GOOD);
    // Waiting for the first notification makes the monitored item live before the write and keeps
    // seen.back() from being read on an empty vector.
    ASSERT_TRUE(iterateUntil(client, [&] { return !seen.empty(); })) << "no initial notification";

    Variant const changed = int32(42);
    server.write("M2Int32Value0", *changed);
    // Only the last notification is compared, so intermediate values may arrive before 42 without
    // failing the test.
    EXPECT_TRUE(iterateUntil(client, [&] { return equal(*seen.back(), *changed); }))
        << "last seen " << toString(*seen.back());
}

TEST(WithholdReplies, HoldsBackEveryAnswerUntilReleased) {
    PackageServer server;
    Client client(server.endpoint());

    server.withholdReplies(true);
    // Both requests run in std::async because they block while replies are withheld; a std::async
    // future's destructor waits for its task, so an early ASSERT return still joins them before
    // client and server are destroyed.
    auto read = std::async(std::launch::async, [&] { return client.read("M2Int32Value0"); });
    auto connect = std::async(std::launch::async, [&] {
        Client other(server.endpoint());
        return other.read("M2Int32Value0");
    });
    EXPECT_EQ(read.wait_for(300ms), std::future_status::timeout);
    // Zero wait is enough here because the 300 ms above has already elapsed for both tasks.
    EXPECT_EQ(connect.wait_for(0ms), std::future_status::timeout);

    server.withholdReplies(false);
    ASSERT_EQ(read.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(good(*read.get()));
    ASSERT_EQ(connect.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(good(*connect.get()));
}

TEST(ReplyDelay, HoldsBackWritesAndCalls) {
    PackageServer server;
    Client client(server.endpoint());
    MethodSpec const& stop = methodOf("OpRpcSystemStop");
    std::vector<Variant> arguments;
    // makeValue with 1 for a Boolean gives true, since an odd number maps to true.
    arguments.push_back(makeValue(UA_TYPES_BOOLEAN, false, 0, 1));

    server.setReplyDelay(400ms);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(client.write("M2Int32Value0", *int32(5)), UA_STATUSCODE_GOOD);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);

    start = std::chrono::steady_clock::now();
    EXPECT_EQ(client.call(stop, arguments).status, UA_STATUSCODE_GOOD);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);

    // With the delay back at 0, the count of 2 shows that both earlier calls reached the server,
    // and reading 5 shows the delayed write was applied rather than dropped.
    server.setReplyDelay(0ms);
    EXPECT_EQ(client.call(stop, arguments).status, UA_STATUSCODE_GOOD);
    EXPECT_EQ(server.lastCall("OpRpcSystemStop").count, 2u);
    EXPECT_TRUE(equal(client.read("M2Int32Value0")->value, *int32(5)));
}

TEST(Lifecycle, RestartsOnTheSamePortWithAFreshAddressSpace) {
    PackageServer server;
    std::uint16_t const port = server.port();
    // The server picks its own port, and the endpoint is always the loopback address with that
    // port.
    EXPECT_NE(port, 0);
    EXPECT_EQ(server.endpoint(), "opc.tcp://127.0.0.1:" + std::to_string(port));
    EXPECT_TRUE(server.running());
    {
        Client client(server.endpoint());
        ASSERT_EQ(client.write("M2Int32Value0", *int32(5)), UA_STATUSCODE_GOOD);
        std::vector<Variant> arguments;
        arguments.push_back(makeValue(UA_TYPES_BOOLEAN, false, 0, 1));
        // Changes the variable and the call count so that the restart below can show both are
        // reset.
        ASSERT_EQ(client.call(methodOf("OpRpcSystemStop"), arguments).status, UA_STATUSCODE_GOOD);
    }

    server.stop();
    // A second stop on a stopped server must not throw; the same holds for the double start below.
    server.stop();
    EXPECT_FALSE(server.running());
    EXPECT_EQ(server.port(), port);
    // With nobody listening, the Client constructor's connect fails and it throws
    // std::runtime_error.
    EXPECT_THROW(Client{server.endpoint()}, std::runtime_error);
    // Controls that need the address space throw std::logic_error while the server is stopped.
    EXPECT_THROW(server.read("M2Int32Value0"), std::logic_error);
    EXPECT_THROW(server.write("M2Int32Value0", *int32(1)), std::logic_error);
    EXPECT_THROW(server.addVariable("Extra", *int32(1), true), std::logic_error);

    server.start();
    server.start();
    EXPECT_TRUE(server.running());
    EXPECT_EQ(server.port(), port);
    Client client(server.endpoint());
    auto const value = client.read("M2Int32Value0");
    ASSERT_TRUE(good(*value));
    // After the restart the variable is back at 0 and the call count at 0, so no state survives
    // from before the stop.
    EXPECT_TRUE(equal(value->value, *int32(0))) << toString(value->value);
    EXPECT_EQ(server.lastCall("OpRpcSystemStop").count, 0u);
}

TEST(Lifecycle, StopsAndRestartsRightAwayWithAClientConnected) {
    PackageServer server;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        Client client(server.endpoint());
        ASSERT_TRUE(good(*client.read("M2Int32Value0")));
        // stop runs in std::async with a 5 s limit so that a stop hanging on the connected client
        // fails the test instead of blocking it; the client is destroyed only after start(), at
        // the end of each round.
        auto stopped = std::async(std::launch::async, [&] { server.stop(); });
        ASSERT_EQ(stopped.wait_for(5s), std::future_status::ready);
        server.start();
    }
    Client client(server.endpoint());
    EXPECT_TRUE(good(*client.read("M2Int32Value0")));
}

TEST(Lifecycle, StopsWhileAClientWaitsForAnAnswer) {
    struct Case {
        char const* what;
        std::function<void(PackageServer&)> hold;
    };
    Case const cases[] = {
        {"replies withheld", [](PackageServer& s) { s.withholdReplies(true); }},
        {"a long reply delay", [](PackageServer& s) { s.setReplyDelay(30s); }},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        PackageServer server;
        Client client(server.endpoint());
        c.hold(server);
        // The write is held back by the case's hold; the 200 ms check confirms it is really
        // pending before stop is tried.
        auto pending = std::async(std::launch::async, [&] { return client.write("M2Int32Value0", *int32(1)); });
        ASSERT_EQ(pending.wait_for(200ms), std::future_status::timeout);

        auto stopped = std::async(std::launch::async, [&] { server.stop(); });
        ASSERT_EQ(stopped.wait_for(5s), std::future_status::ready);
        ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
        // Stopping must end the held request with a non-good status rather than leave it waiting
        // for the 30 s delay.
        EXPECT_NE(pending.get(), UA_STATUSCODE_GOOD);
    }
}

TEST(Lifecycle, TakesAGivenPortAndRefusesOneInUse) {
    std::uint16_t port = 0;
    {
        PackageServer first;
        port = first.port();
        // The first server still holds the port, so a second server on it throws
        // std::runtime_error.
        EXPECT_THROW(PackageServer{port}, std::runtime_error);
    }
    // After `first` goes out of scope the port is free again and can be requested explicitly.
    PackageServer server(port);
    EXPECT_EQ(server.port(), port);
    Client client(server.endpoint());
    EXPECT_TRUE(good(*client.read("M2Int32Value0")));
}

TEST(AddVariable, ReadOnlyNodeRefusesClientWrites) {
    PackageServer server;
    server.addVariable("ReadOnly", *int32(5), false);
    Client client(server.endpoint());

    UA_StatusCode const status = client.write("ReadOnly", *int32(6));
    // Either status counts as a refusal; the read below shows the value stayed at 5.
    EXPECT_TRUE(status == UA_STATUSCODE_BADNOTWRITABLE || status == UA_STATUSCODE_BADUSERACCESSDENIED)
        << UA_StatusCode_name(status);
    auto const value = client.read("ReadOnly");
    ASSERT_TRUE(good(*value));
    EXPECT_TRUE(equal(value->value, *int32(5))) << toString(value->value);
}

TEST(AddVariable, NodeTakesOnlyValuesOfItsOwnTypeAndShape) {
    PackageServer server;
    // Two strings, "s1" and "s2".
    Variant const strings = makeValue(UA_TYPES_STRING, true, 2, 1);
    server.addVariable("Strings", *strings, true);
    Client client(server.endpoint());

    auto const initial = client.read("Strings");
    ASSERT_TRUE(good(*initial));
    EXPECT_TRUE(equal(initial->value, *strings)) << toString(initial->value);
    // A Float array of the right length and a String array of the wrong length (3) are both
    // refused; only a two-element String array such as "s7", "s8" is accepted.
    EXPECT_TRUE(UA_StatusCode_isBad(client.write("Strings", *makeValue(UA_TYPES_FLOAT, true, 2, 1))));
    EXPECT_TRUE(UA_StatusCode_isBad(client.write("Strings", *makeValue(UA_TYPES_STRING, true, 3, 1))));
    Variant const other = makeValue(UA_TYPES_STRING, true, 2, 7);
    EXPECT_EQ(client.write("Strings", *other), UA_STATUSCODE_GOOD);
    EXPECT_TRUE(equal(server.read("Strings")->value, *other));
}

TEST(AddVariable, RefusesAnExistingNodeAndIsGoneAfterARestart) {
    PackageServer server;
    // A name already used by the package table is refused just like a repeated added name; a
    // Variant with no type is refused with std::invalid_argument.
    EXPECT_THROW(server.addVariable("M2Int32Value0", *int32(1), true), std::runtime_error);
    server.addVariable("Extra", *int32(1), true);
    EXPECT_THROW(server.addVariable("Extra", *int32(1), true), std::runtime_error);
    EXPECT_THROW(server.addVariable("Untyped", *Variant(), true), std::invalid_argument);
    server.stop();
    server.start();
    // Added variables are not recreated by start(), so reading one afterwards throws
    // std::out_of_range.
    EXPECT_THROW(server.read("Extra"), std::out_of_range);
}

TEST(Controls, RefuseUnknownNodesAndMisfitValues) {
    PackageServer server;
    EXPECT_THROW(server.read("NoSuchNode"), std::out_of_range);
    EXPECT_THROW(server.write("NoSuchNode", *int32(1)), std::runtime_error);
    // M2FloatVector6 refuses a Float array of 5 elements and a Double array of 6: both shape and
    // type must match.
    EXPECT_THROW(server.write("M2FloatVector6", *makeValue(UA_TYPES_FLOAT, true, 5, 1)), std::runtime_error);
    EXPECT_THROW(server.write("M2FloatVector6", *makeValue(UA_TYPES_DOUBLE, true, 6, 1)), std::runtime_error);
}

// An idle server's thread waits in open62541's event loop for the network,
// for up to half a second or until open62541's next timer; each control
// wakes it rather than waiting for that. Timed several times each: the
// median stays far below what a wait for the loop would take. A busy
// machine can slow a whole round; a control that waits for the loop is
// slow in every round.
TEST(Controls, TakeEffectPromptlyOnAnIdleServer) {
    PackageServer server;
    Variant const value = int32(7);
    // Gives each timed addVariable a new name (Added0, Added1, ...), since a repeated name throws.
    int added = 0;
    struct Case {
        char const* what;
        std::function<void()> control;
        std::function<void()> undo;  // untimed
    };
    Case const cases[] = {
        {"read", [&] { server.read("M2Int32Value0"); }, nullptr},
        {"write", [&] { server.write("M2Int32Value0", *value); }, nullptr},
        {"addVariable", [&] { server.addVariable("Added" + std::to_string(added++), *value, true); }, nullptr},
        {"withholdReplies", [&] { server.withholdReplies(true); }, [&] { server.withholdReplies(false); }},
        {"stop", [&] { server.stop(); }, [&] { server.start(); }},
    };
    constexpr int times = 15;
    constexpr int rounds = 3;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        std::chrono::steady_clock::duration fastest = std::chrono::steady_clock::duration::max();
        // Up to three rounds, stopping early once one round's median is under 100 ms; `fastest` is
        // the lowest round median.
        for (int round = 0; round < rounds && fastest >= 100ms; ++round) {
            std::vector<std::chrono::steady_clock::duration> took;
            for (int i = 0; i < times; ++i) {
                std::this_thread::sleep_for(20ms);  // the server thread is back in its wait
                auto const start = std::chrono::steady_clock::now();
                c.control();
                took.push_back(std::chrono::steady_clock::now() - start);
                if (c.undo)
                    c.undo();
            }
            // With times = 15 the median is the element at index 7, which nth_element puts in
            // place without sorting all the timings.
            std::nth_element(took.begin(), took.begin() + times / 2, took.end());
            fastest = std::min(fastest, took[times / 2]);
        }
        EXPECT_LT(fastest, 100ms) << "the median of each of " << rounds << " rounds";
    }
}

// A caller thread and a writer thread, each with its own Client, run 30 requests while the main
// thread keeps using every control until both finish.
TEST(Controls, AreSafeToUseFromAnyThreadWhileClientsCallAndWrite) {
    PackageServer server;
    constexpr int rounds = 30;
    auto caller = std::async(std::launch::async, [&] {
        Client client(server.endpoint());
        std::vector<Variant> arguments;
        arguments.push_back(makeValue(UA_TYPES_BOOLEAN, false, 0, 1));
        for (int i = 0; i < rounds; ++i)
            if (client.call(methodOf("OpRpcSystemStop"), arguments).status != UA_STATUSCODE_GOOD)
                return false;
        return true;
    });
    auto writer = std::async(std::launch::async, [&] {
        Client client(server.endpoint());
        for (int i = 0; i < rounds; ++i)
            if (client.write("M2Int32Value0", *int32(i)) != UA_STATUSCODE_GOOD)
                return false;
        return true;
    });
    Variant const floats = makeValue(UA_TYPES_FLOAT, true, 6, 1);
    // The loop continues while either task is still running, so the controls overlap every client
    // request.
    while (caller.wait_for(0ms) != std::future_status::ready || writer.wait_for(0ms) != std::future_status::ready) {
        EXPECT_TRUE(good(*server.read("M2Int32Value0")));
        server.write("M2FloatVector6", *floats);
        server.lastCall("OpRpcSystemStop");
        server.setReplyDelay(0ms);
        // Withholding and releasing at once may hold a client request back briefly, but the
        // request must still succeed.
        server.withholdReplies(true);
        server.withholdReplies(false);
    }
    EXPECT_TRUE(caller.get());
    EXPECT_TRUE(writer.get());
    // Every one of the caller's calls is counted exactly once despite the concurrent controls.
    EXPECT_EQ(server.lastCall("OpRpcSystemStop").count, static_cast<std::size_t>(rounds));
}

}  // namespace
