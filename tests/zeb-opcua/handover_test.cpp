// The client's hand-over of its event loop, tried as a protocol: many
// callers mixing every kind of request on one connection while the server
// is frozen, killed and restarted. Every request is settled exactly once,
// with its own reply, and the client comes back after every restart. Built
// twice: against the transport as it is, and against a build of it that
// pauses at random at every hand-over point and checks, at every wait, that
// no thread leaves the loop without a driver.

#include <zeb/opcua/OpcUaClient.hpp>
#include <zeb/opcua/UriHelper.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <log_capture.hpp>
#include <watchdog.hpp>
#include <zeb/exceptions.hpp>

#include "server_process.hpp"
#include "request_items.hpp"

#ifdef HANDOVER_PERTURBED
namespace orv::zeb::opcua::detail::handover {
std::uint64_t violations();
std::string firstViolation();
}  // namespace orv::zeb::opcua::detail::handover
#endif

namespace {

using m2test::node;

using namespace orv::zeb::opcua::detail;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// `count` writes of one Float node in one request: a reply with another
// number of results belongs to another request.
struct Writes {
    Writes(std::size_t count, float v) : value(v), nodeId(node("ns=1;s=M2FloatValue0")), items(count) {
        for (auto& w : items) {
            UA_WriteValue_init(&w);
            w.nodeId = *nodeId;
            w.attributeId = UA_ATTRIBUTEID_VALUE;
            UA_Variant_setScalar(&w.value.value, &value, &UA_TYPES[UA_TYPES_FLOAT]);
            w.value.hasValue = true;
        }
    }
    float value;
    SharedNodeId nodeId;
    std::vector<UA_WriteValue> items;
};

// A call of RPC_Stop with `arg`: the server answers with `arg`, so a reply
// with the other answer belongs to another call.
using Call = m2test::StopCall;

struct Tally {
    std::atomic<long> writesAcknowledged{0};
    std::atomic<long> callsAnswered{0};
    std::atomic<long> failures{0};
    std::atomic<long> foreignReplies{0};  // replies that were another request's
    std::atomic<long> judgedTwice{0};
};

// Whether a write reply is this request's: as many results as values.
bool ownWriteReply(UA_WriteResponse const& r, std::size_t count) {
    return r.responseHeader.serviceResult != UA_STATUSCODE_GOOD || r.resultsSize == count;
}

// The answer of a call reply, if it carries one.
std::optional<bool> answer(UA_CallResponse const& r) {
    if (r.responseHeader.serviceResult != UA_STATUSCODE_GOOD || r.resultsSize != 1) return std::nullopt;
    auto const& result = r.results[0];
    if (result.statusCode != UA_STATUSCODE_GOOD || result.outputArgumentsSize != 1 ||
        result.outputArguments[0].type != &UA_TYPES[UA_TYPES_BOOLEAN])
        return std::nullopt;
    return *static_cast<UA_Boolean*>(result.outputArguments[0].data);
}

class Judge : public WriteJudge {
public:
    Judge(Tally& tally, std::size_t count) : tally_(tally), count_(count) {}
    void rejected(UA_WriteResponse const& reply) const override {
        if (!ownWriteReply(reply, count_)) ++tally_.foreignReplies;
        judged();
    }
    void failed(std::exception const&) const override { judged(); }

private:
    void judged() const {
        if (calls_.fetch_add(1) != 0) ++tally_.judgedTwice;
    }
    Tally& tally_;
    std::size_t count_;
    mutable std::atomic<int> calls_{0};
};

using CallFuture = boost::future<OpcUaClient::CallResult>;

struct PendingCall {
    CallFuture future;
    bool arg;
};

// One caller: the kinds of request in turn, each with its own reply checked.
void caller(OpcUaClient& client, Tally& tally, std::atomic<bool> const& stop, int index,
            std::vector<PendingCall>& calls) {
    for (long i = 0; !stop.load(); ++i) {
        std::size_t const count = 1 + static_cast<std::size_t>((index + i) % 4);
        bool const arg = (index + i) % 2 == 0;
        // Every fourth caller publishes without waiting, as fast as it can.
        switch (index % 4 == 3 ? 1 : (index + i) % 4) {
        case 0: {  // a write its caller waits for
            Writes w(count, static_cast<float>(i));
            try {
                auto const reply = client.writeValuesAndWait(w.items.data(), count, Clock::now() + 2s);
                if (!ownWriteReply(*reply, count)) ++tally.foreignReplies;
                if (reply->responseHeader.serviceResult == UA_STATUSCODE_GOOD) ++tally.writesAcknowledged;
            } catch (std::exception const&) {
                ++tally.failures;
            }
            break;
        }
        case 1: {  // a write nobody waits for
            Writes w(count, static_cast<float>(i));
            client.writeValuesUnwaited(w.items.data(), count, std::make_shared<Judge>(tally, count));
            break;
        }
        case 2: {  // a synchronous call; now and then one whose reply time is up as it goes out
            Call c(arg);
            auto const replyMs = i % 5 == 0 ? (i % 10 == 0 ? -1 : 1) : 2000;
            try {
                auto reply = client.callMethodsAsync(&c.request, 1, Clock::now() + 2s, replyMs);
                if (awaitReply(reply, Clock::now() + 3s) == boost::future_status::ready) {
                    auto const r = reply.get();
                    auto const a = answer(*r);
                    if (a && *a != arg) ++tally.foreignReplies;
                    if (a) ++tally.callsAnswered;
                }
            } catch (std::exception const&) {
                ++tally.failures;
            }
            break;
        }
        default: {  // an asynchronous call, looked at later
            Call c(arg);
            try {
                calls.push_back({client.callMethodsAsync(&c.request, 1, Clock::now() + 2s, 0), arg});
            } catch (std::exception const&) {
                ++tally.failures;
            }
            // A bounded number in flight per caller.
            if (calls.size() > 64) std::this_thread::sleep_for(1ms);
            break;
        }
        }
    }
}

// Whether a write the caller waits for is acknowledged within `bound`: the
// client is connected again and sends.
bool writesAgain(OpcUaClient& client, std::chrono::seconds bound) {
    auto const until = Clock::now() + bound;
    while (Clock::now() < until) {
        Writes w(1, 1.0f);
        try {
            auto const reply = client.writeValuesAndWait(w.items.data(), 1, Clock::now() + 2s);
            if (reply->responseHeader.serviceResult == UA_STATUSCODE_GOOD) return true;
        } catch (std::exception const&) {
        }
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

class HandOver : public ::testing::TestWithParam<int> {};

TEST_P(HandOver, EveryRequestIsSettledOnceWithItsOwnReplyThroughFreezesKillsAndRestarts) {
    int const callers = GetParam();
    m2test::LogCapture log("wex.zeb.opcua.transport", log4cplus::ERROR_LOG_LEVEL, false);
    m2test::Watchdog watchdog(std::chrono::minutes(4), "the torture with " + std::to_string(callers) + " callers");
    m2test::ServerProcess server;
    Tally tally;
    std::vector<std::vector<PendingCall>> calls(static_cast<std::size_t>(callers));
    {
        OpcUaClient client(server.endpoint());
        auto connected = client.asyncConnect();
        ASSERT_EQ(connected.wait_for(boost::chrono::seconds(30)), boost::future_status::ready);

        std::atomic<bool> stop{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < callers; ++t)
            threads.emplace_back([&, t] { caller(client, tally, stop, t, calls[static_cast<std::size_t>(t)]); });

        std::this_thread::sleep_for(300ms);
        server.freeze();
        std::this_thread::sleep_for(500ms);
        server.thaw();
        std::this_thread::sleep_for(300ms);
        for (int round = 0; round < 2; ++round) {
            // Killed while frozen, with requests piled up, then while it serves.
            if (round == 0) {
                server.freeze();
                std::this_thread::sleep_for(300ms);
            }
            server.kill();
            std::this_thread::sleep_for(200ms);
            server.restart();
            long const before = tally.writesAcknowledged.load();
            EXPECT_TRUE(writesAgain(client, 60s)) << "no write acknowledged after restart " << round;
            // The callers' own writes go through again too.
            auto const until = Clock::now() + 60s;
            while (tally.writesAcknowledged.load() == before && Clock::now() < until)
                std::this_thread::sleep_for(10ms);
            EXPECT_GT(tally.writesAcknowledged.load(), before) << "after restart " << round;
        }
        stop = true;
        for (auto& t : threads) t.join();

        // Every asynchronous call is settled, with its own answer if any.
        for (auto& mine : calls) {
            for (auto& c : mine) {
                ASSERT_EQ(c.future.wait_for(boost::chrono::seconds(60)), boost::future_status::ready);
                try {
                    auto const r = c.future.get();
                    auto const a = answer(*r);
                    if (a && *a != c.arg) ++tally.foreignReplies;
                } catch (std::exception const&) {
                }
            }
        }
    }
    EXPECT_EQ(tally.foreignReplies.load(), 0);
    EXPECT_EQ(tally.judgedTwice.load(), 0);
    EXPECT_GT(tally.callsAnswered.load() + tally.writesAcknowledged.load(), 0);
    // A future completed twice, or a completion that threw, is logged.
    for (auto const& m : log.messages(log4cplus::ERROR_LOG_LEVEL))
        EXPECT_EQ(m.find("completion of an OPC UA"), std::string::npos) << m;
#ifdef HANDOVER_PERTURBED
    EXPECT_EQ(handover::violations(), 0u) << handover::firstViolation();
#endif
}

// After a caller alone has driven the loop for its calls, nobody drives it
// and the connection is idle: the client thread must still watch it, so
// that a server that goes away is seen without a request to find out.
class IdleAfterCalls : public ::testing::TestWithParam<bool> {};

TEST_P(IdleAfterCalls, AServerKilledAfterSynchronousCallsIsSeenToGo) {
    bool const announced = GetParam();
    m2test::Watchdog watchdog(std::chrono::minutes(4), "losses after synchronous calls");
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        m2test::ServerProcess server;
        OpcUaClient client(server.endpoint());
        std::mutex mutex;
        std::condition_variable changed;
        std::optional<bool> connected;
        auto const handle = client.addConnectionCallback([&](bool up) {
            std::lock_guard<std::mutex> lock(mutex);
            connected = up;
            changed.notify_all();
        });
        auto ready = client.asyncConnect();
        ASSERT_EQ(ready.wait_for(boost::chrono::seconds(30)), boost::future_status::ready);
        for (int i = 0; i < 20; ++i) {
            Call c(i % 2 == 0);
            auto const deadline = Clock::now() + 10s;
            std::optional<waiting::Announce> announce;
            if (announced) announce.emplace(deadline);
            auto reply = client.callMethodsAsync(&c.request, 1, deadline, 10000);
            ASSERT_EQ(awaitReply(reply, deadline), boost::future_status::ready);
            auto const a = answer(*reply.get());
            ASSERT_TRUE(a && *a == (i % 2 == 0));
        }
        server.kill();
        std::unique_lock<std::mutex> lock(mutex);
        EXPECT_TRUE(changed.wait_for(lock, 60s, [&] { return connected == false; }))
            << "the server's end went unseen";
        lock.unlock();
        EXPECT_FALSE(client.isConnected());
    }
#ifdef HANDOVER_PERTURBED
    EXPECT_EQ(handover::violations(), 0u) << handover::firstViolation();
#endif
}

INSTANTIATE_TEST_SUITE_P(Calls, IdleAfterCalls, ::testing::Bool(),
                         [](auto const& info) { return info.param ? "Announced" : "Hooked"; });

#ifdef HANDOVER_PERTURBED
INSTANTIATE_TEST_SUITE_P(Perturbed, HandOver, ::testing::Values(1, 2, 8, 32),
                         [](auto const& info) { return std::to_string(info.param) + "Callers"; });
#else
INSTANTIATE_TEST_SUITE_P(Callers, HandOver, ::testing::Values(1, 2, 8, 32, 64),
                         [](auto const& info) { return std::to_string(info.param) + "Callers"; });
#endif

}  // namespace
