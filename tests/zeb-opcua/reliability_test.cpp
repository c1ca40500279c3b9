// The transport under stress: order across reconnection, late replies, a
// full backlog, and waiting callers, against the package's server.

#include <zeb/opcua/OpcUaClient.hpp>
#include <zeb/opcua/UriHelper.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <expect.hpp>
#include <m2server/PackageServer.hpp>
#include <zeb/exceptions.hpp>

namespace {

using namespace orv::zeb::opcua::detail;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using WriteFuture = boost::future<OpcUaClient::WriteResult>;
using m2test::eventually;

SharedNodeId floatNode() {
    return getNodeIds("opc.tcp://h#ns=1;s=M2FloatValue0").at(0);
}

float serverFloat(m2server::PackageServer const& server) {
    auto value = server.read("M2FloatValue0");
    return *static_cast<float*>(value->value.data);
}

// Writes M2FloatValue0; the request is copied by the call, so the value may
// go as soon as it returns.
WriteFuture writeFloat(OpcUaClient& client, float v, Clock::time_point deadline) {
    static SharedNodeId const node = floatNode();
    UA_WriteValue write;
    UA_WriteValue_init(&write);
    write.nodeId = *node;
    write.attributeId = UA_ATTRIBUTEID_VALUE;
    UA_Variant_setScalar(&write.value.value, &v, &UA_TYPES[UA_TYPES_FLOAT]);
    write.value.hasValue = true;
    return client.writeValuesAsync(&write, 1, deadline);
}

// A write whose caller does not wait: its deadline has passed at submission.
WriteFuture fireAndForget(OpcUaClient& client, float v) {
    return writeFloat(client, v, Clock::now());
}

// A write made during an outage, with a deadline far enough that however
// long a loaded machine takes to reconnect, it is still waiting then.
WriteFuture queuedWrite(OpcUaClient& client, float v) {
    return writeFloat(client, v, Clock::now() + std::chrono::seconds(60));
}

// Whether the write succeeded; a failure of any kind is false.
bool good(WriteFuture& reply) {
    try {
        auto const response = reply.get();
        return response->responseHeader.serviceResult == UA_STATUSCODE_GOOD && response->resultsSize == 1 &&
               response->results[0] == UA_STATUSCODE_GOOD;
    } catch (std::exception const&) {
        return false;
    }
}

// A write the caller waits for, as a publisher with a timeout does.
bool writeAndWait(OpcUaClient& client, float v, std::chrono::milliseconds timeout) {
    auto const deadline = Clock::now() + timeout;
    auto reply = writeFloat(client, v, deadline);
    if (awaitReply(reply, deadline) != boost::future_status::ready) return false;
    return good(reply);
}

template <class Future>
bool readyWithin(Future& f, std::chrono::milliseconds bound) {
    return f.wait_for(boost::chrono::milliseconds(bound.count())) == boost::future_status::ready;
}

// Counts connection losses and recoveries.
struct ConnectionLog {
    explicit ConnectionLog(OpcUaClient& client)
        : handle(client.addConnectionCallback([this](bool up) { (up ? ups : downs)++; })) {}
    std::atomic<int> ups{0};
    std::atomic<int> downs{0};
    NotificationQueue<OpcUaClient::ConnectionCallback>::Handle handle;
};

class Reliability : public ::testing::Test {
protected:
    void connect(OpcUaClient::Options options = {}) {
        client = std::make_unique<OpcUaClient>(server.endpoint(), options);
        auto connected = client->asyncConnect();
        ASSERT_TRUE(readyWithin(connected, 10s));
        connected.get();
    }

    m2server::PackageServer server;
    std::unique_ptr<OpcUaClient> client;
};

// ---------------------------------------------------------------- order

TEST_F(Reliability, WritesQueuedDuringAnOutageLeaveBeforeAnyLaterWrite) {
    connect({5000});
    for (int round = 0; round < 3; ++round) {
        server.stop();
        ASSERT_TRUE(eventually([&] { return !client->isConnected(); }));
        float const base = static_cast<float>(10000 * round);
        std::vector<WriteFuture> queued;
        for (int i = 1; i <= 1000; ++i) queued.push_back(queuedWrite(*client, base + static_cast<float>(i)));
        server.start();
        // Written the moment the client says it is connected again: it must
        // still go behind the thousand queued before it.
        auto const until = Clock::now() + 30s;
        while (!client->isConnected() && Clock::now() < until) std::this_thread::yield();
        ASSERT_TRUE(writeAndWait(*client, base + 1001, 5s)) << "round " << round;
        EXPECT_EQ(serverFloat(server), base + 1001) << "round " << round;
        for (auto& f : queued) {
            ASSERT_TRUE(readyWithin(f, 30s));
            EXPECT_TRUE(good(f));
        }
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(serverFloat(server), base + 1001) << "round " << round;
    }
}

TEST_F(Reliability, MixedWritesThroughRestartsLeaveTheLastAcknowledgedValue) {
    connect();
    std::atomic<bool> stop{false};
    std::atomic<int> next{1};
    std::atomic<int> acknowledged{0};
    // One writer: every fifth write waited for, the others not; the values
    // only grow, so the last acknowledged one must be what the server holds
    // once the writer stops.
    std::thread writer([&] {
        while (!stop) {
            int const v = next++;
            if (v % 5 == 0) {
                if (writeAndWait(*client, static_cast<float>(v), 3s)) acknowledged = v;
            } else {
                fireAndForget(*client, static_cast<float>(v));
            }
            std::this_thread::sleep_for(200us);
        }
    });
    for (int restart = 0; restart < 4; ++restart) {
        std::this_thread::sleep_for(150ms);
        server.stop();
        std::this_thread::sleep_for(100ms);
        server.start();
    }
    std::this_thread::sleep_for(300ms);
    stop = true;
    writer.join();
    // A last write the writer waited for settles the order check.
    int const last = next++;
    ASSERT_TRUE(writeAndWait(*client, static_cast<float>(last), 5s));
    EXPECT_EQ(serverFloat(server), static_cast<float>(last));
    EXPECT_GT(acknowledged.load(), 0);
}

// ---------------------------------------------------------------- late replies

TEST_F(Reliability, ALateReplyIsDroppedWithoutCostingTheConnection) {
    connect();
    ConnectionLog log(*client);
    server.setReplyDelay(1000ms);
    auto const aDeadline = Clock::now() + 500ms;
    auto a = writeFloat(*client, 1, aDeadline);
    // The wait ends at the deadline, the request with it.
    awaitReply(a, aDeadline);
    EXPECT_GE(Clock::now(), aDeadline);
    auto const bDeadline = Clock::now() + 5s;
    auto b = writeFloat(*client, 2, bDeadline);
    ASSERT_EQ(awaitReply(b, bDeadline), boost::future_status::ready);
    EXPECT_TRUE(good(b));
    server.setReplyDelay(0ms);
    // A's reply came late and was dropped; the connection stayed up.
    ASSERT_TRUE(readyWithin(a, 5s));
    EXPECT_THROW(a.get(), orv::zeb::TimeoutException);
    EXPECT_TRUE(writeAndWait(*client, 3, 5s));
    EXPECT_EQ(log.downs.load(), 0);
    EXPECT_TRUE(client->isConnected());
}

TEST_F(Reliability, AServerStallOfASecondLosesNothing) {
    connect();
    ConnectionLog log(*client);
    server.withholdReplies(true);
    std::vector<WriteFuture> writes;
    for (int i = 1; i <= 20; ++i) writes.push_back(writeFloat(*client, static_cast<float>(i), Clock::now() + 10s));
    auto shortOne = writeFloat(*client, 99, Clock::now() + 200ms);
    std::this_thread::sleep_for(1000ms);
    server.withholdReplies(false);
    for (auto& w : writes) {
        ASSERT_TRUE(readyWithin(w, 10s));
        EXPECT_TRUE(good(w));
    }
    ASSERT_TRUE(readyWithin(shortOne, 10s));
    EXPECT_THROW(shortOne.get(), orv::zeb::TimeoutException);
    EXPECT_EQ(log.downs.load(), 0);
    EXPECT_TRUE(writeAndWait(*client, 5, 5s));
}

// ---------------------------------------------------------------- backlog

TEST_F(Reliability, AFullBacklogRefusesUnwaitedWritesAtOnce) {
    connect({10});
    server.withholdReplies(true);
    std::vector<WriteFuture> held;
    for (int i = 0; i < 10; ++i) held.push_back(fireAndForget(*client, static_cast<float>(i)));
    for (auto& f : held) EXPECT_FALSE(f.is_ready());
    auto refused = fireAndForget(*client, 11);
    // Refused before the call returned: it never waits for the server.
    ASSERT_TRUE(refused.is_ready());
    try {
        refused.get();
        ADD_FAILURE() << "no exception";
    } catch (std::runtime_error const& e) {
        EXPECT_NE(std::string(e.what()).find("dropped: no room among the 10 requests and 64 MiB allowed outstanding"), std::string::npos) << e.what();
    }
    server.withholdReplies(false);
    for (auto& f : held) {
        ASSERT_TRUE(readyWithin(f, 10s));
        EXPECT_TRUE(good(f));
    }
    EXPECT_TRUE(writeAndWait(*client, 12, 5s));
}

TEST_F(Reliability, AWaitedWriteWaitsForRoomWithinItsDeadline) {
    connect({5});
    server.withholdReplies(true);
    std::vector<WriteFuture> held;
    for (int i = 0; i < 5; ++i) held.push_back(fireAndForget(*client, static_cast<float>(i)));
    auto const start = Clock::now();
    auto timedOut = writeFloat(*client, 6, start + 200ms);
    EXPECT_GE(Clock::now() - start, 200ms);
    ASSERT_TRUE(timedOut.is_ready());
    EXPECT_THROW(timedOut.get(), orv::zeb::TimeoutException);

    // Room comes while it waits: it goes out.
    auto waiter = std::async(std::launch::async, [&] { return writeAndWait(*client, 7, 10s); });
    std::this_thread::sleep_for(100ms);
    server.withholdReplies(false);
    ASSERT_EQ(waiter.wait_for(15s), std::future_status::ready);
    EXPECT_TRUE(waiter.get());
    EXPECT_EQ(serverFloat(server), 7.0f);
}

TEST_F(Reliability, AFloodOfUnwaitedWritesNeitherBlocksNorStarvesAWaitingWriter) {
    connect({200});
    server.setReplyDelay(1ms);
    std::atomic<bool> stop{false};
    std::atomic<long> refused{0};
    std::atomic<long> sent{0};
    std::atomic<long> longestCallUs{0};
    std::vector<std::thread> flooders;
    for (int t = 0; t < 8; ++t) {
        flooders.emplace_back([&] {
            while (!stop) {
                auto const before = Clock::now();
                auto f = fireAndForget(*client, 1);
                auto const took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - before).count();
                long seen = longestCallUs.load();
                while (took > seen && !longestCallUs.compare_exchange_weak(seen, took)) {
                }
                (f.is_ready() ? refused : sent)++;
                if (f.is_ready()) std::this_thread::sleep_for(50us);
            }
        });
    }
    int through = 0;
    for (int i = 0; i < 10; ++i)
        if (writeAndWait(*client, 1000.0f + static_cast<float>(i), 3s)) ++through;
    stop = true;
    for (auto& t : flooders) t.join();
    EXPECT_EQ(through, 10);
    EXPECT_GT(refused.load(), 0);
    // A refused write is refused, not delayed behind the slow server: well
    // under the second the backlog takes to drain.
    EXPECT_LT(longestCallUs.load(), 1000000) << "a call without a waiting caller blocked";
    server.setReplyDelay(0ms);
    // Closing with writes in flight ends promptly.
    auto closing = std::async(std::launch::async, [&] { client.reset(); });
    EXPECT_EQ(closing.wait_for(10s), std::future_status::ready);
}

TEST_F(Reliability, TheBacklogOfAnUnreachableServerIsBoundedToo) {
    connect({50});
    server.stop();
    ASSERT_TRUE(eventually([&] { return !client->isConnected(); }));
    std::vector<WriteFuture> queued;
    for (int i = 0; i < 50; ++i) queued.push_back(queuedWrite(*client, static_cast<float>(i)));
    for (auto& f : queued) EXPECT_FALSE(f.is_ready());
    auto refused = fireAndForget(*client, 51);
    ASSERT_TRUE(refused.is_ready());
    EXPECT_THROW(refused.get(), std::runtime_error);
    server.start();
    for (auto& f : queued) {
        ASSERT_TRUE(readyWithin(f, 30s));
        EXPECT_TRUE(good(f));
    }
    EXPECT_EQ(serverFloat(server), 49.0f);
}

// ---------------------------------------------------------------- waiting callers

TEST_F(Reliability, AWaitingCallerGetsItsOwnReplyWhileOthersAreDeliveredByTheClientThread) {
    connect();
    // A reply may come back before the continuation is attached, which then
    // runs at once on this thread and shows nothing: such rounds are run again.
    int judged = 0;
    for (int round = 0; round < 50 && judged < 3; ++round) {
        std::atomic<bool> attached{false};
        std::atomic<bool> early{false};
        std::atomic<std::thread::id> completedOn{};
        auto unwaited = fireAndForget(*client, 1).then(boost::launch::sync, [&](WriteFuture f) {
            early = !attached.load();
            completedOn = std::this_thread::get_id();
            return good(f);
        });
        attached = true;
        EXPECT_TRUE(writeAndWait(*client, 2, 5s));
        ASSERT_TRUE(readyWithin(unwaited, 5s));
        EXPECT_TRUE(unwaited.get());
        if (early) continue;
        ++judged;
        EXPECT_NE(completedOn.load(), std::this_thread::get_id());
    }
    EXPECT_GT(judged, 0) << "every reply came back before its continuation was attached";
}

TEST_F(Reliability, ManyWaitingCallersAtOnceAllGetTheirReplies) {
    connect();
    std::vector<std::future<int>> callers;
    for (int t = 0; t < 8; ++t) {
        callers.push_back(std::async(std::launch::async, [&, t] {
            int ok = 0;
            for (int i = 0; i < 200; ++i) ok += writeAndWait(*client, static_cast<float>(t * 1000 + i), 5s) ? 1 : 0;
            return ok;
        }));
    }
    for (auto& c : callers) {
        ASSERT_EQ(c.wait_for(60s), std::future_status::ready);
        EXPECT_EQ(c.get(), 200);
    }
}

TEST_F(Reliability, ARequestFailsAtItsOwnDeadlineHoweverLongItsCallerWaits) {
    connect();
    server.withholdReplies(true);
    struct Wait {
        char const* name;
        std::chrono::milliseconds deadline;  // the request's
        std::chrono::milliseconds wait;      // its caller's, with awaitReply()
    };
    for (Wait const w : {Wait{"as long", 100ms, 100ms}, Wait{"longer", 200ms, 5000ms}}) {
        SCOPED_TRACE(w.name);
        auto const deadline = Clock::now() + w.deadline;
        auto reply = writeFloat(*client, 1, deadline);
        // The caller's wait ends with the request, at its deadline, not at
        // the end of the caller's own wait.
        awaitReply(reply, Clock::now() + w.wait);
        EXPECT_GE(Clock::now(), deadline);
        ASSERT_TRUE(readyWithin(reply, 5s));
        if (w.wait > w.deadline) {
            EXPECT_LT(Clock::now(), deadline + (w.wait - w.deadline) / 2);
        }
        EXPECT_THROW(reply.get(), orv::zeb::TimeoutException);
    }
    server.withholdReplies(false);
}

TEST_F(Reliability, AwaitReplyAtTheExtremesOfTime) {
    connect();
    auto past = writeFloat(*client, 1, Clock::now() + 5s);
    // A deadline long gone, or at the bottom of the clock, ends the wait at
    // once instead of failing inside the condition variable.
    for (auto deadline : {Clock::time_point::min(), Clock::time_point{}, Clock::now() - 1h}) {
        auto const status = awaitReply(past, deadline);
        EXPECT_TRUE(status == boost::future_status::timeout || status == boost::future_status::ready);
    }
    // No limit at all.
    auto forever = writeFloat(*client, 2, Clock::time_point::max());
    EXPECT_EQ(awaitReply(forever, Clock::time_point::max()), boost::future_status::ready);
    EXPECT_TRUE(good(forever));
    ASSERT_TRUE(readyWithin(past, 5s));
}

TEST_F(Reliability, CallsWithoutALimitOrWithEnormousReplyTimeoutsAreAnswered) {
    connect();
    auto const ids = getNodeIds("opc.tcp://h#ns=1;s=OpRpcSystemStop,ns=1;s=OpRpcSystemStop.RPC_Stop");
    UA_Boolean argument = true;
    UA_Variant input;
    UA_Variant_setScalar(&input, &argument, &UA_TYPES[UA_TYPES_BOOLEAN]);
    UA_CallMethodRequest request;
    UA_CallMethodRequest_init(&request);
    request.objectId = *ids[0];
    request.methodId = *ids[1];
    request.inputArguments = &input;
    request.inputArgumentsSize = 1;
    // 0 is no limit; the largest timeouts must not overflow into the past.
    for (long replyTimeoutMs : {0L, std::numeric_limits<long>::max(), std::numeric_limits<long>::max() / 1000}) {
        SCOPED_TRACE(replyTimeoutMs);
        auto reply = client->callMethodsAsync(&request, 1, Clock::now() + 5s, replyTimeoutMs);
        // The caller waits without a limit and drives the connection itself.
        ASSERT_EQ(awaitReply(reply, Clock::time_point::max()), boost::future_status::ready);
        auto const response = reply.get();
        EXPECT_EQ(response->responseHeader.serviceResult, UA_STATUSCODE_GOOD);
        ASSERT_EQ(response->resultsSize, 1u);
        EXPECT_EQ(response->results[0].statusCode, UA_STATUSCODE_GOOD);
    }
}

TEST(Deadline, SaturatesAtTheEndOfTheClock) {
    using std::chrono::nanoseconds;
    EXPECT_EQ(deadlineAfter(nanoseconds::max()), Clock::time_point::max());
    EXPECT_EQ(deadlineAfter(nanoseconds::max() - nanoseconds(1)), Clock::time_point::max());
    auto const now = Clock::now();
    auto const soon = deadlineAfter(1s);
    EXPECT_GE(soon, now + 1s);
    EXPECT_LT(soon, now + 2s);
    EXPECT_LT(deadlineAfter(nanoseconds::min()), now);
    EXPECT_LT(deadlineAfter(-1h), now);
}

}  // namespace
