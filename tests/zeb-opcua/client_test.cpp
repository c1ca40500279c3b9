// The transport's client against the package's OPC UA server.

#include <zeb/opcua/OpcUaClient.hpp>
#include <zeb/opcua/UriHelper.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <expect.hpp>
#include <watchdog.hpp>
#include <m2server/PackageServer.hpp>
#include <zeb/exceptions.hpp>

#include "request_items.hpp"

namespace {

using m2test::node;
using m2test::FloatWrite;

using namespace orv::zeb::opcua::detail;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A boost::chrono duration, since boost::future::wait_for takes one; every wait through ready()
// ends after at most 10 s, so a hang fails an assertion instead of blocking the test.
constexpr auto bound = boost::chrono::seconds(10);  // upper bound for anything that must happen

// Reads M2FloatValue0 straight from the server, not through the client, so a test sees what a
// write really changed; the variant's data is taken as a float scalar.
float serverFloat(m2server::PackageServer const& server) {
    auto value = server.read("M2FloatValue0");
    return *static_cast<float*>(value->value.data);
}

// UA_Variant_setScalar only points the variant at v, so v must live until write returns, which it
// does here; the change starts on the server, as a monitored item would see one from another
// source.
void serverWriteFloat(m2server::PackageServer& server, float v) {
    UA_Variant variant;
    UA_Variant_setScalar(&variant, &v, &UA_TYPES[UA_TYPES_FLOAT]);
    server.write("M2FloatValue0", variant);
}

// True when f completes within bound; used as ASSERT_TRUE(ready(f)) before get(), so a future that
// never completes fails the test instead of blocking get().
template <class T>
bool ready(boost::future<T>& f) {
    return f.wait_for(bound) == boost::future_status::ready;
}

using m2test::eventually;

// Each test gets a fresh server and a client connected to it; tests that need other options call
// connect() again, which destroys the first client and makes a new one.
class Client : public ::testing::Test {
protected:
    void SetUp() override { connect(OpcUaClient::Options()); }

    void connect(OpcUaClient::Options const& options) {
        client = std::make_unique<OpcUaClient>(server.endpoint(), options);
        auto connected = client->asyncConnect();
        // ASSERT_TRUE in this void helper only returns from connect(); get() then rethrows if the
        // connection attempt failed.
        ASSERT_TRUE(ready(connected));
        connected.get();
    }

    boost::future<OpcUaClient::WriteResult> writeFloat(float v, Clock::time_point deadline) {
        // w ends when this function returns, usually before the future completes, so only what
        // writeValuesAsync takes during the call can reach the server.
        FloatWrite w(v);
        return client->writeValuesAsync(&w.write, 1, deadline);
    }

    // server is declared before client, so client is destroyed first and never outlives the server
    // it talks to.
    m2server::PackageServer server;
    std::unique_ptr<OpcUaClient> client;
};

TEST_F(Client, WritesAndReadsValues) {
    auto written = writeFloat(2.5f, Clock::now() + std::chrono::seconds(5));
    ASSERT_TRUE(ready(written));
    auto response = written.get();
    EXPECT_EQ(response->responseHeader.serviceResult, UA_STATUSCODE_GOOD);
    ASSERT_EQ(response->resultsSize, 1u);
    EXPECT_EQ(response->results[0], UA_STATUSCODE_GOOD);
    EXPECT_EQ(serverFloat(server), 2.5f);

    // One read request for two nodes; makeReadValueIds gives one item per id, each asking for the
    // Value attribute, as checked on the second.
    auto ids = std::vector<SharedNodeId>{node("ns=1;s=M2FloatValue0"), node("ns=1;s=M2Int32Value0")};
    auto items = OpcUaClient::makeReadValueIds(ids);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[1].attributeId, static_cast<UA_UInt32>(UA_ATTRIBUTEID_VALUE));
    auto read = client->readValuesAsync(items.data(), items.size(), Clock::now() + std::chrono::seconds(5));
    items.clear();  // the request was copied
    ASSERT_TRUE(ready(read));
    auto values = read.get();
    ASSERT_EQ(values->resultsSize, 2u);
    // The first result is the 2.5 just written; the Int32 node is checked only for its type, since
    // its value is whatever the server holds.
    EXPECT_EQ(*static_cast<float*>(values->results[0].value.data), 2.5f);
    EXPECT_EQ(values->results[1].value.type, &UA_TYPES[UA_TYPES_INT32]);
}

TEST_F(Client, CallsMethods) {
    // Builds a one-argument call on a stack variant; getNodeIds yields the two ids after '#',
    // taken here as object then method.
    auto call = [&](bool argument) {
        UA_Variant input;
        UA_Variant_setScalar(&input, &argument, &UA_TYPES[UA_TYPES_BOOLEAN]);
        auto ids = getNodeIds("opc.tcp://h#ns=1;s=OpRpcSystemStop,ns=1;s=OpRpcSystemStop.RPC_Stop");
        UA_CallMethodRequest request;
        UA_CallMethodRequest_init(&request);
        request.objectId = *ids[0];
        request.methodId = *ids[1];
        request.inputArguments = &input;
        request.inputArgumentsSize = 1;
        auto future = client->callMethodsAsync(&request, 1, Clock::now() + std::chrono::seconds(1), 5000);
        // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions
        // returning void and this lambda returns bool.
        EXPECT_TRUE(ready(future));
        auto response = future.get();
        EXPECT_EQ(response->responseHeader.serviceResult, UA_STATUSCODE_GOOD);
        EXPECT_EQ(response->resultsSize, 1u);
        EXPECT_EQ(response->results[0].statusCode, UA_STATUSCODE_GOOD);
        EXPECT_EQ(response->results[0].outputArgumentsSize, 1u);
        // The method's single Boolean output, which the test expects to match the argument: true
        // gives true, false gives false.
        return *static_cast<UA_Boolean*>(response->results[0].outputArguments[0].data);
    };
    EXPECT_TRUE(call(true));
    EXPECT_FALSE(call(false));
    // Both calls reached the server, not just one answered twice.
    EXPECT_EQ(server.lastCall("OpRpcSystemStop").count, 2u);
}

TEST_F(Client, EveryFutureCompletesExactlyOnce) {
    constexpr int n = 300;
    // Room for the whole burst, however slowly the server answers (under a
    // sanitizer, on a busy machine): the bound on requests outstanding
    // refuses what does not fit, which is not what this test is about.
    OpcUaClient::Options roomy;
    roomy.maxOutstanding = n;
    connect(roomy);
    // Counts continuations run; with all n continuation futures ready and the count equal to n,
    // none ran twice and none was lost.
    std::atomic<int> completions{0};
    std::vector<boost::future<void>> continuations;
    for (int i = 0; i < n; ++i) {
        // A third with a deadline already past, which still goes out.
        auto deadline = i % 3 == 0 ? Clock::now() - milliseconds(1) : Clock::now() + std::chrono::seconds(5);
        // launch::sync runs the continuation on the thread that completes the write's future, so
        // the counter and EXPECT run there.
        continuations.push_back(writeFloat(static_cast<float>(i), deadline)
                                    .then(boost::launch::sync, [&](boost::future<OpcUaClient::WriteResult> f) {
                                        ++completions;
                                        EXPECT_EQ(f.get()->responseHeader.serviceResult, UA_STATUSCODE_GOOD);
                                    }));
    }
    for (auto& c : continuations) {
        ASSERT_TRUE(ready(c));
        // get() rethrows anything the continuation threw, such as a failed future from the
        // transport.
        c.get();
    }
    EXPECT_EQ(completions.load(), n);
}

TEST_F(Client, AWriteWithAPastDeadlineStillGoesOut) {
    // The deadline is already 10 ms past at submission; the write must still be sent and applied,
    // as the server value shows.
    auto written = writeFloat(7.0f, Clock::now() - milliseconds(10));
    ASSERT_TRUE(ready(written));
    EXPECT_EQ(written.get()->responseHeader.serviceResult, UA_STATUSCODE_GOOD);
    EXPECT_EQ(serverFloat(server), 7.0f);
}

TEST_F(Client, AWithheldReplyFailsWithTimeoutAtTheDeadlineAndTheNextRequestSucceeds) {
    server.withholdReplies(true);
    std::atomic<int> completions{0};
    auto const start = Clock::now();
    // The continuation rethrows what the transport stored, so the continuation future carries the
    // timeout.
    auto continuation = writeFloat(1.0f, start + milliseconds(300))
                            .then(boost::launch::sync, [&](boost::future<OpcUaClient::WriteResult> f) {
                                ++completions;
                                f.get();  // rethrows what the transport stored
                            });
    ASSERT_TRUE(ready(continuation));
    // The failure must not come before the 300 ms deadline.
    EXPECT_GE(Clock::now() - start, milliseconds(300));
    try {
        continuation.get();
        // Reached only if get() returned normally; another exception type leaves the test and
        // gtest reports it as a failure.
        FAIL() << "no timeout";
    } catch (orv::zeb::TimeoutException const& e) {
        EXPECT_NE(std::string(e.what()).find("timed out"), std::string::npos) << e.what();
    }

    // Replies flow again; a successful next write shows the timed-out request left the client
    // usable.
    server.withholdReplies(false);
    auto next = writeFloat(2.0f, Clock::now() + std::chrono::seconds(5));
    ASSERT_TRUE(ready(next));
    EXPECT_EQ(next.get()->responseHeader.serviceResult, UA_STATUSCODE_GOOD);
    // The late reply of the first write completes nothing a second time.
    std::this_thread::sleep_for(milliseconds(100));
    // After the 100 ms sleep, the late reply to the first write has had time to arrive; the count
    // staying at 1 shows it was dropped.
    EXPECT_EQ(completions.load(), 1);
}

TEST_F(Client, AnExceptionInAContinuationStaysInItsFuture) {
    std::atomic<bool> nestedDone{false};
    auto outer = writeFloat(3.0f, Clock::now() + std::chrono::seconds(5))
                     .then(boost::launch::sync, [&](boost::future<OpcUaClient::WriteResult> f) {
                         f.get();
                         // Sending again from the completing thread works.
                         auto nested = writeFloat(4.0f, Clock::now() + std::chrono::seconds(5));
                         nested.then(boost::launch::sync, [&](boost::future<OpcUaClient::WriteResult> g) {
                             g.get();
                             nestedDone = true;
                         });
                         // Thrown after the nested write was started, so the nested write must
                         // complete although the outer continuation fails.
                         throw std::runtime_error("continuation failed");
                     });
    ASSERT_TRUE(ready(outer));
    EXPECT_THROW(outer.get(), std::runtime_error);
    // eventually polls the condition, for when the nested write completes on the client's thread
    // after outer is already ready.
    EXPECT_TRUE(eventually([&] { return nestedDone.load(); }));
    EXPECT_TRUE(eventually([&] { return serverFloat(server) == 4.0f; }));
}

TEST_F(Client, MonitoredItemsDeliverServerSideChanges) {
    std::mutex mutex;
    std::vector<float> seen;
    // The callback runs on the client's thread, so seen is guarded by mutex; the value is read as
    // a float.
    auto handle = client->monitor(node("ns=1;s=M2FloatValue0"), milliseconds(10), [&](UA_DataValue* value) {
        ASSERT_TRUE(value->hasValue);
        std::lock_guard<std::mutex> lock(mutex);
        seen.push_back(*static_cast<float*>(value->value.data));
    });
    // The first notification carries the node's current value, before any change is made.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return !seen.empty();
    })) << "the initial value";
    serverWriteFloat(server, 9.5f);
    EXPECT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lock(mutex);
        // seen is non-empty here, as asserted above, so back() is defined.
        return seen.back() == 9.5f;
    }));
}

// With nothing of its own due, the client thread waits in the event loop
// for as long as open62541 lets it (a quarter of a second and more, for its
// own timers): whatever another thread hands it must end that wait. Each
// case is done a number of times in a row from an idle client; rounds that
// each waited for open62541's timers would take several times the bound.
TEST_F(Client, AnIdleClientStillActsPromptly) {
    auto const callRequest = [] {
        // static: the ids are parsed once and reused by every round of the call case.
        static auto const ids = getNodeIds("opc.tcp://h#ns=1;s=OpRpcSystemStop,ns=1;s=OpRpcSystemStop.RPC_Stop");
        return std::make_pair(ids[0], ids[1]);
    };
    struct Case {
        char const* name;
        int rounds;
        std::function<bool(int)> acts;  // one round; true when done
    };
    Case const cases[] = {
        {"a write nobody waits for goes out", 40,
         [this](int round) {
             // Each round writes its own value 100 + round, so the check waits for this round's
             // write and not an earlier one; the discarded future leaves no one waiting.
             writeFloat(100.0f + static_cast<float>(round), Clock::now() - milliseconds(1));
             return eventually([&] { return serverFloat(server) == 100.0f + static_cast<float>(round); });
         }},
        {"a call goes out and is answered", 40,
         [&](int) {
             auto const [object, method] = callRequest();
             UA_Boolean argument = true;
             UA_Variant input;
             UA_Variant_setScalar(&input, &argument, &UA_TYPES[UA_TYPES_BOOLEAN]);
             UA_CallMethodRequest request;
             UA_CallMethodRequest_init(&request);
             request.objectId = *object;
             request.methodId = *method;
             request.inputArguments = &input;
             request.inputArgumentsSize = 1;
             // The reply is waited for through ready(), so a call stuck in the idle wait shows up
             // as a slow round.
             auto reply = client->callMethodsAsync(&request, 1, Clock::now() + std::chrono::seconds(5), 0);
             return ready(reply) && reply.get()->responseHeader.serviceResult == UA_STATUSCODE_GOOD;
         }},
        {"a read fails at its deadline while the server is silent", 10,
         [this](int) {
             auto ids = std::vector<SharedNodeId>{node("ns=1;s=M2FloatValue0")};
             auto items = OpcUaClient::makeReadValueIds(ids);
             // Replies are withheld only for this round and restored before it returns, so later
             // rounds and cases start with a responsive server.
             server.withholdReplies(true);
             auto read = client->readValuesAsync(items.data(), items.size(), Clock::now() + milliseconds(100));
             bool const failed = ready(read) && read.has_exception();
             server.withholdReplies(false);
             return failed;
         }},
        {"a new monitored item delivers its value", 1,
         [this](int) {
             std::atomic<bool> seen{false};
             // handle is destroyed when the lambda returns, after the first value has been seen.
             auto handle = client->monitor(node("ns=1;s=M2FloatValue0"), milliseconds(10), [&](UA_DataValue*) { seen = true; });
             return eventually([&] { return seen.load(); });
         }},
        {"destroying the client returns", 1,
         [this](int) {
             // The watchdog ends the process if resetting the client hangs, rather than waiting
             // for CTest's timeout.
             m2test::Watchdog watch(std::chrono::seconds(10), "destroying an idle client");
             client.reset();
             return true;
         }},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Recreates the client if an earlier case destroyed it.
        if (!client) SetUp();
        // 300 ms without activity lets the client settle into its idle wait before the first
        // round.
        std::this_thread::sleep_for(milliseconds(300));
        auto const start = Clock::now();
        for (int round = 0; round < c.rounds; ++round) ASSERT_TRUE(c.acts(round)) << "round " << round;
        auto const took = std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
        // Budget of 50 ms a round plus 2 s: 40 rounds get 4000 ms, while 40 rounds that each
        // waited a quarter second would take at least 10000 ms.
        EXPECT_LT(took, 50 * c.rounds + 2000) << "ms for " << c.rounds << " rounds";
    }
}

TEST_F(Client, MonitoringAnUnknownNodeThrows) {
    // The unknown node is reported by monitor() itself, as a runtime_error thrown to the caller.
    EXPECT_THROW(client->monitor(node("ns=1;s=NoSuchNode"), milliseconds(10), [](UA_DataValue*) {}), std::runtime_error);
}

TEST_F(Client, NoCallbackRunsAfterItsHandleIsDestroyed) {
    std::atomic<int> calls{0};
    auto handle = client->monitor(node("ns=1;s=M2FloatValue0"), milliseconds(10), [&](UA_DataValue*) { ++calls; });
    ASSERT_TRUE(eventually([&] { return calls.load() > 0; }));
    { auto gone = std::move(handle); }
    // Taken after the handle is gone; any call counted after this came too late.
    int const before = calls.load();
    serverWriteFloat(server, 11.0f);
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_EQ(calls.load(), before);
}

// The callback cancels its own subscription by moving its handle out and destroying it.
TEST_F(Client, AHandleCancelledInsideItsOwnCallback) {
    std::atomic<int> calls{0};
    NotificationQueue<OpcUaClient::MonitoredNode>::Handle handle;
    std::mutex handleMutex;
    // Held until monitor() has returned and handle is assigned, so a callback that arrives first
    // waits on handleMutex instead of moving from an empty handle.
    std::unique_lock<std::mutex> registering(handleMutex);
    handle = client->monitor(node("ns=1;s=M2FloatValue0"), milliseconds(10), [&](UA_DataValue*) {
        std::lock_guard<std::mutex> lock(handleMutex);
        auto gone = std::move(handle);
        ++calls;  // after the move: whoever sees the count sees the handle gone
    });
    registering.unlock();
    ASSERT_TRUE(eventually([&] { return calls.load() > 0; }));
    serverWriteFloat(server, 12.0f);
    std::this_thread::sleep_for(milliseconds(300));
    // Exactly one call: the server write above brought no second notification once the handle was
    // gone.
    EXPECT_EQ(calls.load(), 1);
    std::lock_guard<std::mutex> lock(handleMutex);
    // The callback left handle empty, which tests false.
    EXPECT_FALSE(handle);
}

TEST_F(Client, AThrowingCallbackDoesNotStopTheClient) {
    auto handle = client->monitor(node("ns=1;s=M2FloatValue0"), milliseconds(10),
                                  [](UA_DataValue*) { throw std::runtime_error("callback failed"); });
    serverWriteFloat(server, 13.0f);
    std::this_thread::sleep_for(milliseconds(100));
    auto written = writeFloat(14.0f, Clock::now() + std::chrono::seconds(5));
    ASSERT_TRUE(ready(written));
    EXPECT_EQ(written.get()->responseHeader.serviceResult, UA_STATUSCODE_GOOD);
}

TEST_F(Client, SurvivesAServerRestart) {
    std::mutex mutex;
    std::vector<bool> states;
    // Records each connection change in order, under mutex, since it arrives on the client's
    // thread.
    auto connection = client->addConnectionCallback([&](bool connected) {
        std::lock_guard<std::mutex> lock(mutex);
        states.push_back(connected);
    });
    // -1 marks no value seen yet.
    std::atomic<float> last{-1.0f};
    auto handle = client->monitor(node("ns=1;s=M2FloatValue0"), milliseconds(10),
                                  [&](UA_DataValue* value) { last = *static_cast<float*>(value->value.data); });
    serverWriteFloat(server, 1.0f);
    ASSERT_TRUE(eventually([&] { return last.load() == 1.0f; }));

    // A callback registered right after the connection came up may still
    // be told of it; what matters is the loss and the return.
    auto lossThenReturn = [&](bool returned) {
        std::lock_guard<std::mutex> lock(mutex);
        auto loss = std::find(states.begin(), states.end(), false);
        if (loss == states.end()) return false;
        return !returned || std::find(loss, states.end(), true) != states.end();
    };
    server.stop();
    ASSERT_TRUE(eventually([&] { return lossThenReturn(false); }));
    // The loss has been reported, so the client no longer counts as connected.
    EXPECT_FALSE(client->isConnected());
    server.start();
    ASSERT_TRUE(eventually([&] { return lossThenReturn(true); }));
    // The monitored item is back without anyone asking.
    serverWriteFloat(server, 2.0f);
    // The new value arrives through the monitored item made before the restart.
    EXPECT_TRUE(eventually([&] { return last.load() == 2.0f; }));
}

TEST_F(Client, DestructionFailsRequestsInFlightAndDoesNotHang) {
    auto handle = client->monitor(node("ns=1;s=M2Int32Value0"), milliseconds(10), [](UA_DataValue*) {});
    auto connection = client->addConnectionCallback([](bool) {});
    // Replies are withheld, so the five writes below stay in flight until the client is destroyed.
    server.withholdReplies(true);
    std::vector<boost::future<OpcUaClient::WriteResult>> futures;
    for (int i = 0; i < 5; ++i) futures.push_back(writeFloat(1.0f, Clock::now() + std::chrono::seconds(30)));
    client.reset();
    for (auto& f : futures) {
        // Ready right after reset(), without waiting: destruction completes every open future with
        // an error.
        ASSERT_TRUE(f.is_ready());
        EXPECT_THROW(f.get(), std::runtime_error);
    }
    server.withholdReplies(false);
    // The handles outlive the client harmlessly.
}

// What the judge of writes nobody waits for hears, and on which threads.
struct JudgeLog : WriteJudge {
    // The single item's status replaces the service status when exactly one result exists: a Good
    // reply with item BadNodeIdUnknown gives "rejected BadNodeIdUnknown".
    void rejected(UA_WriteResponse const& reply) const override {
        std::string status = UA_StatusCode_name(reply.responseHeader.serviceResult);
        if (reply.resultsSize == 1) status = UA_StatusCode_name(reply.results[0]);
        note("rejected " + status);
    }
    void failed(std::exception const& error) const override { note(std::string("failed ") + error.what()); }
    // Message and thread id are appended under one lock, so entry i of each vector belongs to the
    // same event.
    void note(std::string what) const {
        std::lock_guard<std::mutex> lock(mutex);
        heard.push_back(std::move(what));
        threads.push_back(std::this_thread::get_id());
    }
    std::vector<std::string> log() const {
        std::lock_guard<std::mutex> lock(mutex);
        return heard;
    }
    std::thread::id threadOf(std::size_t i) const {
        std::lock_guard<std::mutex> lock(mutex);
        return threads.at(i);
    }
    // mutable because the judge's overrides are const.
    mutable std::mutex mutex;
    mutable std::vector<std::string> heard;
    mutable std::vector<std::thread::id> threads;
};

TEST_F(Client, AWriteNobodyWaitsForIsJudgedOnlyWhenItFails) {
    auto const judge = std::make_shared<JudgeLog>();
    // An unwaited write to the named node; only a failure reaches judge, and nothing is returned
    // to wait on.
    auto unwaited = [&](char const* name, float v) {
        FloatWrite w(v);
        auto const id = node(std::string("ns=1;s=") + name);
        w.write.nodeId = *id;
        client->writeValuesUnwaited(&w.write, 1, judge);
    };
    // Replies come in order: once a later waited write is answered, so is
    // every earlier one.
    auto settled = [&] {
        // Blocks until the waited write is answered; with in-order replies, the earlier unwaited
        // write is answered too.
        auto reply = writeFloat(0.5f, Clock::now() + std::chrono::seconds(5)).get();
        EXPECT_EQ(reply->responseHeader.serviceResult, UA_STATUSCODE_GOOD);
    };

    unwaited("M2FloatValue0", 41.0f);
    settled();
    // 0.5, not 41: the waited write came after the unwaited one and overwrote it.
    EXPECT_EQ(serverFloat(server), 0.5f);
    EXPECT_TRUE(judge->log().empty()) << "a Good reply is judged by nobody";

    unwaited("NoSuchNode", 42.0f);
    ASSERT_TRUE(eventually([&] { return judge->log().size() == 1; }));
    EXPECT_EQ(judge->log()[0], "rejected BadNodeIdUnknown");
    // The rejection is judged on the thread where the reply arrives, not on the test's.
    EXPECT_NE(judge->threadOf(0), std::this_thread::get_id()) << "judged where the reply arrives";

    // No room: refused at once, on this thread.
    OpcUaClient narrow(server.endpoint(), OpcUaClient::Options{1});
    auto connected = narrow.asyncConnect();
    ASSERT_TRUE(ready(connected));
    server.withholdReplies(true);
    FloatWrite w(43.0f);
    narrow.writeValuesUnwaited(&w.write, 1, judge);
    narrow.writeValuesUnwaited(&w.write, 1, judge);
    // No wait needed: with replies withheld, the first write stays open and the second is refused
    // inside writeValuesUnwaited.
    ASSERT_EQ(judge->log().size(), 2u);
    EXPECT_NE(judge->log()[1].find("dropped: no room"), std::string::npos) << judge->log()[1];
    EXPECT_EQ(judge->threadOf(1), std::this_thread::get_id());
    server.withholdReplies(false);
    // Closing the client fails what is still open.
    server.withholdReplies(true);
    // Left open by the withheld reply, then failed when the client is reset, giving log entry 2
    // with "closed".
    client->writeValuesUnwaited(&w.write, 1, judge);
    client.reset();
    ASSERT_TRUE(eventually([&] { return judge->log().size() == 3; }));
    EXPECT_NE(judge->log()[2].find("closed"), std::string::npos) << judge->log()[2];
    server.withholdReplies(false);
}

class Unconnected : public ::testing::Test {
protected:
    // The server member is built before this body runs; stopping it gives each test an endpoint
    // with no server behind it.
    Unconnected() { server.stop(); }
    m2server::PackageServer server;
};

TEST_F(Unconnected, RequestsWaitForTheConnectionAndThenGoOut) {
    OpcUaClient client(server.endpoint());
    FloatWrite w(21.0f);
    auto written = client.writeValuesAsync(&w.write, 1, Clock::now() + std::chrono::seconds(8));
    std::this_thread::sleep_for(milliseconds(300));
    // Not ready after 300 ms: the request waits for a connection instead of failing.
    EXPECT_FALSE(written.is_ready());
    server.start();
    ASSERT_TRUE(ready(written));
    EXPECT_EQ(written.get()->responseHeader.serviceResult, UA_STATUSCODE_GOOD);
    EXPECT_EQ(serverFloat(server), 21.0f);
}

TEST_F(Unconnected, AnUnsentRequestFailsAtItsDeadline) {
    OpcUaClient client(server.endpoint());
    FloatWrite w(1.0f);
    auto written = client.writeValuesAsync(&w.write, 1, Clock::now() + milliseconds(200));
    ASSERT_TRUE(ready(written));
    // Never sent, the write fails with a timeout once its 200 ms deadline passes.
    EXPECT_THROW(written.get(), orv::zeb::TimeoutException);
}

TEST_F(Unconnected, ACallThatCannotBeSentByItsSubmitDeadlineThrows) {
    OpcUaClient client(server.endpoint());
    UA_CallMethodRequest request;
    UA_CallMethodRequest_init(&request);
    auto const start = Clock::now();
    // callMethodsAsync blocks until its submit deadline, then throws to the caller instead of
    // returning a failed future; the empty request is never sent.
    EXPECT_THROW(client.callMethodsAsync(&request, 1, start + milliseconds(200), 0), orv::zeb::TimeoutException);
    EXPECT_GE(Clock::now() - start, milliseconds(200));
}

// A read without a limit answers for the connection it finds: made before
// the client's first connection it waits for that one; once a connection is
// lost it fails at once, where a read with a deadline waits for the next.
TEST_F(Unconnected, AReadWithoutALimitWaitsForTheFirstConnectionOnlyAndNeverForALaterOne) {
    OpcUaClient client(server.endpoint());
    auto const ids = std::vector<SharedNodeId>{node("ns=1;s=M2FloatValue0")};
    auto items = OpcUaClient::makeReadValueIds(ids);
    auto const past = [] { return Clock::now() - milliseconds(1); };
    auto const submitted = Clock::now();
    // A deadline already past means no limit: this read waits for the client's first connection.
    auto first = client.readValuesAsync(items.data(), items.size(), past());
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_FALSE(first.is_ready());
    server.start();
    ASSERT_TRUE(ready(first));
    try {
        EXPECT_EQ(first.get()->responseHeader.serviceResult, UA_STATUSCODE_GOOD);
    } catch (orv::zeb::TimeoutException const& e) {
        // A machine too busy to connect within the 5 s that a request waits
        // for a connection: the read waited for all of them.
        EXPECT_GE(Clock::now() - submitted, std::chrono::seconds(5)) << e.what();
        // After the timeout, the next steps still need a connection first.
        ASSERT_TRUE(eventually([&] { return client.isConnected(); }));
    }

    server.stop();
    ASSERT_TRUE(eventually([&] { return !client.isConnected(); }));
    // Made after a lost connection, the read without a limit fails at once instead of waiting;
    // this local bound hides the file's bound.
    auto bound = client.readValuesAsync(items.data(), items.size(), past());
    // A 30 s deadline keeps this read waiting for the next connection.
    auto waiting = client.readValuesAsync(items.data(), items.size(), Clock::now() + std::chrono::seconds(30));
    ASSERT_TRUE(bound.is_ready());
    try {
        bound.get();
        ADD_FAILURE() << "a read without a connection was kept";
    } catch (std::runtime_error const& e) {
        EXPECT_NE(std::string(e.what()).find("could not be sent: not connected"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(waiting.is_ready());
    server.start();
    ASSERT_TRUE(ready(waiting));
    // Once the server is back, the waiting read goes out and is answered.
    EXPECT_EQ(waiting.get()->responseHeader.serviceResult, UA_STATUSCODE_GOOD);
}

TEST_F(Unconnected, AsyncConnectBecomesReadyWhenTheServerComesUp) {
    OpcUaClient client(server.endpoint());
    // Each failed attempt fails the futures taken before it.
    auto early = client.asyncConnect();
    // The first attempt fails while the server is down, and so does the future taken before it.
    ASSERT_TRUE(ready(early));
    EXPECT_THROW(early.get(), std::runtime_error);
    server.start();
    EXPECT_TRUE(eventually([&] { return client.isConnected(); }));
    auto later = client.asyncConnect();
    // Already connected, so the new future is ready at once.
    ASSERT_TRUE(later.is_ready());
    later.get();
}

}  // namespace
