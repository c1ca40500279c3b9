// A server that stops reading: a frozen m2-server whose socket is full of
// large writes. Callers return by their own deadlines, a write nobody waits
// for returns at once, the client closes, and once the server reads again
// what was written arrives in order. Every case runs under a watchdog while
// the server stays frozen: a call that waits for the server hangs there.

#include <zeb/opcua/OpcUaClient.hpp>
#include <zeb/opcua/UriHelper.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <watchdog.hpp>
#include <zeb/exceptions.hpp>

#include "server_process.hpp"
#include "request_items.hpp"

namespace {

using m2test::node;
using m2test::FloatWrite;
using m2test::LargeWrite;
using m2test::StopCall;

using namespace orv::zeb::opcua::detail;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Counts what the judges of writes nobody waits for hear.
struct Judged : WriteJudge {
    explicit Judged(std::atomic<int>& failures) : failures(failures) {}
    void rejected(UA_WriteResponse const&) const override { ++failures; }
    void failed(std::exception const&) const override { ++failures; }
    std::atomic<int>& failures;
};

class Stall : public ::testing::Test {
protected:
    void SetUp() override {
        client = std::make_unique<OpcUaClient>(server.endpoint());
        auto connected = client->asyncConnect();
        ASSERT_EQ(connected.wait_for(boost::chrono::seconds(30)), boost::future_status::ready);
        connected.get();
        server.freeze();
        // The server reads nothing more: four writes of 7.5 MiB are more
        // than its socket and ours take.
        for (char fill : {'a', 'b', 'c', 'd'}) {
            LargeWrite large(512 * 1024, fill);
            client->writeValuesUnwaited(&large.write, 1, std::make_shared<Judged>(failures));
        }
    }
    void TearDown() override { server.thaw(); }

    // A call that waits for the frozen server hangs: the test is failed
    // and the program ended instead, whatever step that is.
    m2test::Watchdog watchdog{120s, "a test against a frozen server"};
    m2test::ServerProcess server;
    std::unique_ptr<OpcUaClient> client;
    std::atomic<int> failures{0};
};

// What a caller does while the server is frozen; it must come back while
// the server is still frozen.
struct Case {
    char const* name;
    std::function<void(OpcUaClient&)> call;
};

void waitedWrite(OpcUaClient& client) {
    FloatWrite w(1.5f);
    EXPECT_THROW(client.writeValuesAndWait(&w.write, 1, Clock::now() + 500ms), orv::zeb::TimeoutException);
}

void syncCall(OpcUaClient& client) {
    StopCall c;
    auto const deadline = Clock::now() + 500ms;
    auto reply = client.callMethodsAsync(&c.request, 1, Clock::now() + 2s, 500);
    // The wait ends at the deadline; the call's own ends with it.
    if (awaitReply(reply, deadline) == boost::future_status::ready) {
        EXPECT_THROW(reply.get(), orv::zeb::TimeoutException);
    }
}

void asyncRead(OpcUaClient& client) {
    auto const nodeId = node("ns=1;s=M2FloatValue0");
    auto items = OpcUaClient::makeReadValueIds({nodeId});
    auto reply = client.readValuesAsync(items.data(), items.size(), Clock::now() + 200ms);
    // Settled by the client at its deadline, with nobody driving for it.
    ASSERT_EQ(reply.wait_for(boost::chrono::seconds(20)), boost::future_status::ready);
    EXPECT_THROW(reply.get(), orv::zeb::TimeoutException);
}

void asyncCall(OpcUaClient& client) {
    StopCall c;
    auto reply = client.callMethodsAsync(&c.request, 1, Clock::now() + 2s, 300);
    ASSERT_EQ(reply.wait_for(boost::chrono::seconds(20)), boost::future_status::ready);
    EXPECT_THROW(reply.get(), orv::zeb::TimeoutException);
}

void anotherLargeWrite(OpcUaClient& client) {
    std::atomic<int> failures{0};
    LargeWrite large(512 * 1024, 'e');
    client.writeValuesUnwaited(&large.write, 1, std::make_shared<Judged>(failures));
    // A waited write after it times out, so the write above is out of the
    // caller's hands (and its items may go).
    waitedWrite(client);
}

class Callers : public Stall, public ::testing::WithParamInterface<Case> {};

TEST_P(Callers, ReturnByTheirOwnDeadlineWhileTheServerReadsNothing) {
    GetParam().call(*client);
}

INSTANTIATE_TEST_SUITE_P(Frozen, Callers,
                         ::testing::Values(Case{"waitedWrite", waitedWrite}, Case{"syncCall", syncCall},
                                           Case{"asyncRead", asyncRead}, Case{"asyncCall", asyncCall},
                                           Case{"anotherLargeWrite", anotherLargeWrite}),
                         [](auto const& info) { return std::string(info.param.name); });

TEST_F(Stall, TheClientIsDestroyedWhileTheServerReadsNothing) {
    waitedWrite(*client);
    client.reset();
}

TEST_F(Stall, OnceTheServerReadsAgainWhatWasWrittenArrivesInOrder) {
    waitedWrite(*client);
    server.thaw();
    // A waited write goes behind the large ones: once it is acknowledged,
    // so are they, and the last of them is the node's value.
    FloatWrite w(2.5f);
    auto const reply = client->writeValuesAndWait(&w.write, 1, Clock::now() + 60s);
    EXPECT_EQ(reply->responseHeader.serviceResult, UA_STATUSCODE_GOOD);
    auto const stringNode = node("ns=1;s=M2StringVector15");
    auto items = OpcUaClient::makeReadValueIds({stringNode});
    auto read = client->readValuesAsync(items.data(), items.size(), Clock::now() + 60s);
    ASSERT_EQ(awaitReply(read, Clock::now() + 60s), boost::future_status::ready);
    auto const response = read.get();
    ASSERT_EQ(response->resultsSize, 1u);
    UA_Variant const& value = response->results[0].value;
    ASSERT_TRUE(UA_Variant_hasArrayType(&value, &UA_TYPES[UA_TYPES_STRING]));
    ASSERT_EQ(value.arrayLength, 15u);
    auto const* strings = static_cast<UA_String const*>(value.data);
    ASSERT_EQ(strings[14].length, 512u * 1024);
    EXPECT_EQ(strings[14].data[0], 'd');
    EXPECT_EQ(failures.load(), 0) << "a large write failed or was rejected";
}

}  // namespace
