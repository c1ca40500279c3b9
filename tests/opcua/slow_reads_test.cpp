// Pollers whose reads take longer than their period, against the package's
// server as a process of its own: a value too large to arrive within a
// period, and a server that answers late. The poller waits on the one read
// it has out, delivers it when it completes, and leaves the rest of the
// endpoint to the other entities.

#include "subscriber_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <case_names.hpp>
#include <log_capture.hpp>
#include <watchdog.hpp>

#include "../zeb-opcua/server_process.hpp"
#include "slow_reply_proxy.hpp"

namespace {

using namespace std::chrono_literals;
using namespace m2test;

using Str = m2Types::M2StringValue0;
using StrST = generated::opcua::m2Types::M2StringValue0;
using Flt = m2Types::M2FloatValue0;
using FltST = generated::opcua::m2Types::M2FloatValue0;
using Int = m2Types::M2Int32Value0;

class SlowReads : public ::testing::Test {
protected:
    static std::string uriOf(std::string const& endpoint, std::string const& node) {
        return endpoint + "#ns=1;s=" + node;
    }
    std::uint16_t serverPort() const {
        auto const& endpoint = server.endpoint();
        return static_cast<std::uint16_t>(std::stoul(endpoint.substr(endpoint.rfind(':') + 1)));
    }

    // Bounds are generous: 20 MiB take seconds to pass under the thread
    // sanitizer with every core busy, and a publish may have to wait behind
    // a read of them.

    /// Publishes `value` to `uri` and waits for the server's reply.
    template <class T, class V>
    void publish(std::string const& uri, V const& value) {
        auto publisher = factory.getPublisher<T>(uri, {}, {});
        auto sample = publisher->createDataEntity();
        sample->setValue0(value);
        publisher->publish(*sample, 120s);
    }

    /// Publishes to another node of the endpoint and waits for the reply;
    /// the failure's text, or empty.
    static std::string publishMeanwhile(orv::zeb::ps::Publisher<Int>& publisher, int value) {
        try {
            auto sample = publisher.createDataEntity();
            sample->setValue0(value);
            publisher.publish(*sample, 60s);
            return "";
        } catch (std::exception const& e) {
            return e.what();
        }
    }

    ServerProcess server;
    orv::zeb::WexFactory factory;
};

// A 20 MiB string takes the server far longer than the period of 20 ms to
// send. Each subscriber has one read of it out at a time, both get it, and
// publishes that wait for their reply go through meanwhile and once the
// subscribers are closed. The reads are counted by a proxy that holds
// nothing back.
TEST_F(SlowReads, AValueLargerThanAPeriodCarriesIsDeliveredAndTheEndpointGoesOnWorking) {
    Watchdog watchdog(280s, "a 20 MiB value polled every 20 ms");
    LogCapture quiet("wex.zeb.opcua.subscriber", log4cplus::TRACE_LOG_LEVEL, false);
    LogCapture transport("wex.zeb.opcua.transport", log4cplus::TRACE_LOG_LEVEL, false);
    SlowReplyProxy proxy(serverPort(), 0ms, "M2StringValue0");
    std::string big(20u << 20, ' ');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    publish<Str>(uriOf(server.endpoint(), "M2StringValue0"), big);

    std::string const uri = uriOf(proxy.endpoint(), "M2StringValue0");
    auto other = factory.getPublisher<Int>(uriOf(proxy.endpoint(), "M2Int32Value0"), {}, {});
    auto queued = factory.getSubscriber<Str>(uri, {}, polled("20"));
    auto mrv = factory.getMrvSubscriber<Str>(uri, {}, polled("20"));
    bool queuedGot = false;
    bool mrvGot = false;
    std::vector<std::string> failures;
    int published = 0;
    auto const until = std::chrono::steady_clock::now() + 120s;
    while (!(queuedGot && mrvGot) && std::chrono::steady_clock::now() < until) {
        auto const failure = publishMeanwhile(*other, ++published);
        if (!failure.empty()) failures.push_back(failure);
        if (!queuedGot) queuedGot = awaitValue<StrST>(*queued, big, nullptr, 200ms) != nullptr;
        if (!mrvGot) mrvGot = storeHolds<StrST>(*mrv, big, 200ms);
    }
    EXPECT_TRUE(queuedGot) << "the queued subscriber never got the value";
    EXPECT_TRUE(mrvGot) << "the most-recent-value subscriber never got the value";
    EXPECT_TRUE(failures.empty()) << failures.size() << " of " << published
                                  << " publishes failed while the subscribers polled, the first: " << failures.front();
    EXPECT_LE(proxy.mostReadsOut(), 2) << "reads out at once for two subscribers, of " << proxy.readsSent()
                                       << " sent";

    queued->close();
    mrv->close();
    EXPECT_EQ(publishMeanwhile(*other, -1), "") << "a publish right after the subscribers closed";
    std::vector<std::string> dropped;
    for (auto const& m : transport.messages(log4cplus::WARN_LOG_LEVEL))
        if (m.find("dropped") != std::string::npos) dropped.push_back(m);
    EXPECT_TRUE(dropped.empty()) << dropped.size() << " records of dropped requests, the first: " << dropped.front();
}

// ---- a server slower than the period ----------------------------------------

struct SlowServerCase {
    std::string name;
    bool queued;  // else most-recent-value
};
void PrintTo(SlowServerCase const& c, std::ostream* out) { *out << c.name; }

class SlowServer : public SlowReads, public ::testing::WithParamInterface<SlowServerCase> {
protected:
    /// Whether the subscriber comes to hold `value` within `bound`.
    bool got(float value, std::chrono::milliseconds bound) {
        if (queuedSubscriber) return awaitValue<FltST>(*queuedSubscriber, value, nullptr, bound) != nullptr;
        return storeHolds<FltST>(*mrvSubscriber, value, bound);
    }

    std::unique_ptr<orv::zeb::ps::Subscriber<Flt>> queuedSubscriber;
    std::unique_ptr<orv::zeb::ps::MrvSubscriber<Flt>> mrvSubscriber;
};

// Every reply comes 400 ms late, the subscriber polls every 20 ms: its polls
// wait on the one read it has out, that read's value is delivered when it
// comes, and the next poll reads afresh. A publish through the same endpoint
// goes through meanwhile.
TEST_P(SlowServer, APollerKeepsOneReadOutAndDeliversItWhenItCompletes) {
    Watchdog watchdog(280s, "a server slower than the period");
    LogCapture quiet("wex.zeb.opcua.subscriber", log4cplus::TRACE_LOG_LEVEL, false);
    SlowReplyProxy proxy(serverPort(), 400ms, "M2FloatValue0");
    publish<Flt>(uriOf(server.endpoint(), "M2FloatValue0"), 1.5f);

    std::string const uri = uriOf(proxy.endpoint(), "M2FloatValue0");
    if (GetParam().queued) {
        queuedSubscriber = factory.getSubscriber<Flt>(uri, {}, polled("20"));
    } else {
        mrvSubscriber = factory.getMrvSubscriber<Flt>(uri, {}, polled("20"));
    }
    auto other = factory.getPublisher<Int>(uriOf(proxy.endpoint(), "M2Int32Value0"), {}, {});

    bool first = false;
    std::vector<std::string> failures;
    int published = 0;
    auto const until = std::chrono::steady_clock::now() + 60s;
    while (!first && std::chrono::steady_clock::now() < until) {
        auto const failure = publishMeanwhile(*other, ++published);
        if (!failure.empty()) failures.push_back(failure);
        first = got(1.5f, 200ms);
    }
    EXPECT_TRUE(first) << "the late reply was never delivered";
    EXPECT_TRUE(failures.empty()) << failures.size() << " of " << published
                                  << " publishes failed while the subscriber polled, the first: " << failures.front();

    publish<Flt>(uriOf(server.endpoint(), "M2FloatValue0"), 2.5f);
    EXPECT_TRUE(got(2.5f, 60s)) << "no read after the late one";
    EXPECT_GE(proxy.readsSent(), 2);
    EXPECT_EQ(proxy.mostReadsOut(), 1) << "reads out at once, of " << proxy.readsSent() << " sent";
    if (GetParam().queued) {
        // A read out for many periods is one condition: one warning as its
        // first poll times out, one with the count once it is back.
        auto const warnings = quiet.messages(log4cplus::WARN_LOG_LEVEL);
        auto const first = std::count_if(warnings.begin(), warnings.end(), [](std::string const& m) {
            return m.size() >= 16 && m.compare(m.size() - 16, 16, ": read timed out") == 0;
        });
        auto const again = std::count_if(warnings.begin(), warnings.end(), [](std::string const& m) {
            return m.find("more time(s) before its reply came") != std::string::npos;
        });
        EXPECT_LE(first, proxy.readsSent()) << "a warning for every period the read was out";
        EXPECT_GE(again, 1) << "no count of the time-outs of a read out for many periods";
    }

    // Deleted with its read out: the late reply reaches nothing, and the
    // endpoint goes on.
    ASSERT_TRUE(eventually([&] { return proxy.readsOut() == 1; }, 60s));
    queuedSubscriber.reset();
    mrvSubscriber.reset();
    ASSERT_TRUE(eventually([&] { return proxy.readsOut() == 0; }, 60s));
    EXPECT_EQ(publishMeanwhile(*other, -1), "") << "a publish once the subscriber is gone";
}

INSTANTIATE_TEST_SUITE_P(Subscribing, SlowServer,
                         ::testing::Values(SlowServerCase{"Queued", true}, SlowServerCase{"MostRecentValue", false}),
                         CaseName());

}  // namespace
