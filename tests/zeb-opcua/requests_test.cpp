// Requests that fail on their way out, and deadlines while the server
// cannot be reached: what each leaves to the requests around it.

#include <zeb/opcua/OpcUaClient.hpp>
#include <zeb/opcua/UriHelper.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <open62541/client_config_default.h>
#include <open62541/plugin/log_stdout.h>
#include <open62541/server.h>
#include <open62541/server_config_default.h>

#include <expect.hpp>
#include <watchdog.hpp>
#include <m2server/PackageServer.hpp>
#include <zeb/exceptions.hpp>
#include "request_items.hpp"

namespace {

using m2test::node;

using namespace orv::zeb::opcua::detail;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using WriteFuture = boost::future<OpcUaClient::WriteResult>;

// `count` writes of M2FloatValue0 in one request; `encodable` false makes the
// last one a value open62541 cannot encode (an array whose dimensions do
// not match its length).
struct Writes {
    Writes(std::size_t count, bool encodable = true) : nodeId(node("ns=1;s=M2FloatValue0")), items(count) {
        for (auto& w : items) {
            UA_WriteValue_init(&w);
            w.nodeId = *nodeId;
            w.attributeId = UA_ATTRIBUTEID_VALUE;
            UA_Variant_setScalar(&w.value.value, &value, &UA_TYPES[UA_TYPES_FLOAT]);
            w.value.hasValue = true;
        }
        if (!encodable) {
            auto& bad = items.back().value.value;
            UA_Variant_setArray(&bad, array, 3, &UA_TYPES[UA_TYPES_FLOAT]);
            bad.arrayDimensions = dimensions;
            bad.arrayDimensionsSize = 1;
        }
    }
    WriteFuture write(OpcUaClient& client, Clock::time_point deadline) {
        return client.writeValuesAsync(items.data(), items.size(), deadline);
    }
    float value = 1.0f;
    float array[3] = {1, 2, 3};
    UA_UInt32 dimensions[1] = {2};
    SharedNodeId nodeId;
    std::vector<UA_WriteValue> items;
};

// A loopback port nothing listens on (the system's choice, let go of).
UA_UInt16 freePort() {
    int const fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

std::string nowhere() {
    return "opc.tcp://127.0.0.1:" + std::to_string(freePort());
}

std::string failureOf(WriteFuture& f) {
    try {
        f.get();
    } catch (std::exception const& e) {
        return e.what();
    }
    return "(no failure)";
}

TEST(Requests, AnUnencodableRequestWhileDisconnectedLeavesEveryOtherItsOwnReply) {
    m2server::PackageServer server;
    server.stop();
    OpcUaClient client(server.endpoint());
    auto const deadline = Clock::now() + 120s;
    std::vector<std::size_t> const counts{1, 2, 4, 5, 6};
    std::vector<WriteFuture> replies;
    for (std::size_t count : counts) {
        if (count == 4) {
            // Refused at once, and nothing of it stays behind.
            Writes bad(3, false);
            auto refused = bad.write(client, deadline);
            ASSERT_EQ(refused.wait_for(boost::chrono::seconds(0)), boost::future_status::ready);
            EXPECT_NE(failureOf(refused).find("cannot encode"), std::string::npos);
        }
        Writes w(count);
        replies.push_back(w.write(client, deadline));
    }
    server.start();
    for (std::size_t i = 0; i < counts.size(); ++i) {
        ASSERT_EQ(replies[i].wait_for(boost::chrono::seconds(60)), boost::future_status::ready) << counts[i];
        auto const r = replies[i].get();
        EXPECT_EQ(r->responseHeader.serviceResult, UA_STATUSCODE_GOOD) << counts[i];
        EXPECT_EQ(r->resultsSize, counts[i]);
    }
    // And the client goes on as if nothing had happened.
    Writes w(3);
    EXPECT_EQ(client.writeValuesAndWait(w.items.data(), 3, Clock::now() + 10s)->resultsSize, 3u);
}

TEST(Requests, AnUnencodableRequestFailsAloneAndTheConnectionStays) {
    m2server::PackageServer server;
    OpcUaClient client(server.endpoint());
    std::atomic<int> losses{0};
    auto listener = client.addConnectionCallback([&](bool up) {
        if (!up) ++losses;
    });
    ASSERT_EQ(client.asyncConnect().wait_for(boost::chrono::seconds(10)), boost::future_status::ready);
    for (int round = 0; round < 3; ++round) {
        Writes bad(2, false);
        // Whether the caller waits or not, and whichever thread holds the
        // loop, it fails before open62541 sees it.
        EXPECT_THROW(client.writeValuesAndWait(bad.items.data(), 2, Clock::now() + 5s), std::runtime_error);
        auto refused = bad.write(client, Clock::now());
        ASSERT_EQ(refused.wait_for(boost::chrono::seconds(0)), boost::future_status::ready);
        EXPECT_NE(failureOf(refused).find("cannot encode"), std::string::npos);
        Writes good(2);
        EXPECT_EQ(client.writeValuesAndWait(good.items.data(), 2, Clock::now() + 5s)->resultsSize, 2u);
    }
    EXPECT_TRUE(client.isConnected());
    EXPECT_EQ(losses.load(), 0);
}

TEST(Requests, ADeadlineHoldsWhileTheServerCannotBeReached) {
    // Nothing listens at the port of a server that has stopped.
    m2server::PackageServer server;
    server.stop();
    OpcUaClient client(server.endpoint());
    // Let the attempts back off to their longest, then ask right after one
    // has failed: the next one is far, the deadline near.
    for (int attempt = 0; attempt < 6; ++attempt) {
        auto connected = client.asyncConnect();
        ASSERT_EQ(connected.wait_for(boost::chrono::seconds(30)), boost::future_status::ready);
        ASSERT_THROW(connected.get(), std::runtime_error);
    }
    Writes w(1);
    auto const start = Clock::now();
    auto reply = w.write(client, start + 100ms);
    ASSERT_EQ(reply.wait_for(boost::chrono::seconds(30)), boost::future_status::ready);
    auto const took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    EXPECT_NE(failureOf(reply).find("timed out"), std::string::npos);
    // Not at the next reconnection attempt (a second or more away), but at
    // its own deadline; the margin is for a loaded machine.
    EXPECT_LT(took, 900) << "ms";
    EXPECT_GE(took, 100) << "ms";
}

TEST(Requests, ACallWhoseServiceFailsFailsWithTheServicesStatus) {
    m2server::PackageServer server;
    OpcUaClient client(server.endpoint());
    // A call of no method at all: the server answers the service with
    // BadNothingToDo and no results.
    auto reply = client.callMethodsAsync(nullptr, 0, Clock::now() + 10s, 10000);
    ASSERT_EQ(reply.wait_for(boost::chrono::seconds(10)), boost::future_status::ready);
    try {
        reply.get();
        ADD_FAILURE() << "no failure";
    } catch (std::runtime_error const& e) {
        EXPECT_NE(std::string(e.what()).find("BadNothingToDo"), std::string::npos) << e.what();
    }
}

// A plain open62541 server that takes one session at a time, on a free
// loopback port, served by a thread of its own.
class OneSessionServer {
public:
    OneSessionServer() {
        for (int attempt = 0;; ++attempt) {
            UA_ServerConfig config;
            std::memset(&config, 0, sizeof config);
            config.logging = UA_Log_Stdout_new(UA_LOGLEVEL_FATAL);
            port_ = freePort();
            UA_ServerConfig_setMinimal(&config, port_, nullptr);
            config.maxSessions = 1;
            config.tcpReuseAddr = true;
            server_ = UA_Server_newWithConfig(&config);
            if (UA_Server_run_startup(server_) == UA_STATUSCODE_GOOD) break;
            UA_Server_delete(server_);
            if (attempt == 20) throw std::runtime_error("no port for a server");
        }
        thread_ = std::thread([this] {
            while (running_.load()) UA_Server_run_iterate(server_, true);
        });
    }
    ~OneSessionServer() {
        running_ = false;
        thread_.join();
        UA_Server_run_shutdown(server_);
        UA_Server_delete(server_);
    }
    std::string endpoint() const { return "opc.tcp://127.0.0.1:" + std::to_string(port_); }

private:
    UA_Server* server_ = nullptr;
    UA_UInt16 port_ = 0;
    std::atomic<bool> running_{true};
    std::thread thread_;
};

// A server with no session left for the client refuses it: a request
// waiting for the connection is told so, not timed out, and one that does
// time out names what the last attempt got.
TEST(Requests, ARequestWaitingForAConnectionTheServerRefusesFailsWithTheRefusal) {
    OneSessionServer server;
    UA_ClientConfig config;
    std::memset(&config, 0, sizeof config);
    config.logging = UA_Log_Stdout_new(UA_LOGLEVEL_FATAL);
    UA_ClientConfig_setDefault(&config);
    UA_Client* other = UA_Client_newWithConfig(&config);
    ASSERT_EQ(UA_Client_connect(other, server.endpoint().c_str()), UA_STATUSCODE_GOOD);
    {
        OpcUaClient client(server.endpoint());
        Writes w(1);
        try {
            client.writeValuesAndWait(w.items.data(), 1, Clock::now() + 60s);
            ADD_FAILURE() << "no failure";
        } catch (orv::zeb::TimeoutException const& e) {
            ADD_FAILURE() << "a time-out: " << e.what();
        } catch (std::runtime_error const& e) {
            EXPECT_NE(std::string(e.what()).find("BadTooManySessions"), std::string::npos) << e.what();
        }
        auto reply = w.write(client, Clock::now() + 60s);
        ASSERT_EQ(reply.wait_for(boost::chrono::seconds(60)), boost::future_status::ready);
        std::string const failure = failureOf(reply);
        EXPECT_NE(failure.find("BadTooManySessions"), std::string::npos) << failure;
    }
    UA_Client_disconnect(other);
    UA_Client_delete(other);
}

// Nothing listens: a call waits for its own submit deadline, whatever the
// transport's limit for requests without one, and then throws; a waited
// write says that it was never sent, and why.
TEST(Requests, WithoutAConnectionACallWaitsForItsSubmitDeadlineAndThrows) {
    OpcUaClient client(nowhere());
    m2test::StopCall call;
    auto const start = Clock::now();
    try {
        client.callMethodsAsync(&call.request, 1, start + 6s, 0);
        ADD_FAILURE() << "returned after " << std::chrono::duration<double>(Clock::now() - start).count() << " s";
    } catch (orv::zeb::TimeoutException const& e) {
        EXPECT_GE(Clock::now(), start + 6s);
        EXPECT_NE(std::string(e.what()).find("not connected"), std::string::npos) << e.what();
    }
}

// A call whose caller announced its wait and whose reply time ends before
// it could be sent: the caller is no longer listed as waiting once the call
// has thrown, so that the next such call on the same thread and the
// client's close find the list of waiting callers whole. Run in a child of
// its own: a caller left listed crashes the close or loops it for ever.
TEST(RequestsDeathTest, ACallNeverSentLeavesNoWaitingCallerBehind) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            m2test::Watchdog const watchdog(60s, "calls that could not be sent, then the close");
            {
                OpcUaClient client(nowhere());
                for (int i = 0; i < 3; ++i) {
                    m2test::StopCall call;
                    waiting::Announce const announce(Clock::now() + 10s);
                    try {
                        auto reply = client.callMethodsAsync(&call.request, 1, Clock::now() + 2s, 100);
                        std::fprintf(stderr, "call %d was sent\n", i);
                        std::_Exit(2);
                    } catch (orv::zeb::TimeoutException const&) {
                    }
                }
            }
            std::fflush(stderr);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(Requests, WithoutAConnectionAWaitedWriteSaysItWasNotSent) {
    OpcUaClient client(nowhere());
    Writes w(1);
    try {
        client.writeValuesAndWait(w.items.data(), 1, Clock::now() + 1s);
        ADD_FAILURE() << "no failure";
    } catch (orv::zeb::TimeoutException const& e) {
        EXPECT_NE(std::string(e.what()).find("before it could be sent: not connected"), std::string::npos)
            << e.what();
    }
}

}  // namespace
