// The subscribers' failure paths and their properties and QoS, against the
// package's OPC UA server.

#include "subscriber_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <case_names.hpp>
#include <log_capture.hpp>
#include <watchdog.hpp>
#include <zeb/exceptions.hpp>
#include <zeb/qos.hpp>
#include <zeb/util.hpp>

namespace {

using namespace std::chrono_literals;
using orv::zeb::ps::InstanceEvent;
using orv::zeb::ps::InstanceState;
using namespace m2test;

using T = m2Types::M2FloatValue0;
using ST = generated::opcua::m2Types::M2FloatValue0;

class Paths : public ::testing::Test, protected Subscribing {
protected:
    std::size_t zebUses() { return factory.getZeb(server.endpoint()).use_count() - 1; }

    // Waits until the endpoint's client is connected: a subscriber on a
    // good node has received the first value.
    std::unique_ptr<orv::zeb::ps::Subscriber<T>> connected() {
        auto subscriber = factory.getSubscriber<T>(uriOf("M2FloatValue0"), {}, monitored());
        EXPECT_EQ(eventsOf(*subscriber, 1, 10s).size(), 1u);
        return subscriber;
    }

    static std::vector<std::string> startingWith(LogCapture const& log, log4cplus::LogLevel level,
                                                 std::string const& prefix) {
        std::vector<std::string> found;
        for (auto const& m : log.messages(level))
            if (m.compare(0, prefix.size(), prefix) == 0) found.push_back(m);
        return found;
    }
};

// ---- failures ---------------------------------------------------------------

TEST_F(Paths, AnUnknownNodeLogsEveryPollAndGivesNoEvent) {
    LogCapture log("wex.zeb.opcua.subscriber", log4cplus::TRACE_LOG_LEVEL, false);
    auto queued = factory.getSubscriber<T>(uriOf("Nope"), {}, polled());
    auto mrv = factory.getMrvSubscriber<T>(uriOf("Nope"), {}, polled());
    std::string const queuedText =
        "Msg:OpcUaSubscriber for nodes ns=1;s=Nope: failed to read node ns=1;s=Nope: BadNodeIdUnknown";
    std::string const mrvText =
        "Msg:OpcUaMrvDataPoller for nodes ns=1;s=Nope: failed to read node ns=1;s=Nope: BadNodeIdUnknown";
    EXPECT_TRUE(eventually([&] {
        return startingWith(log, log4cplus::ERROR_LOG_LEVEL, queuedText).size() >= 3 &&
               startingWith(log, log4cplus::ERROR_LOG_LEVEL, mrvText).size() >= 3;
    }));
    for (auto const& m : log.messages(log4cplus::ERROR_LOG_LEVEL)) EXPECT_TRUE(m == queuedText || m == mrvText) << m;
    EXPECT_TRUE(eventsOf(*queued, 0, 0ms).empty());
    EXPECT_TRUE(mrv->readMostRecent(0ms).empty());
}

TEST_F(Paths, AnUnknownNodeFailsAMonitoringSubscriberAndLeavesNothingBehind) {
    auto const keep = connected();
    std::size_t const uses = zebUses();
    EXPECT_THROW(factory.getSubscriber<T>(uriOf("Nope"), {}, monitored()), std::runtime_error);
    EXPECT_THROW(factory.getMrvSubscriber<T>(uriOf("Nope"), {}, monitored()), std::runtime_error);
    EXPECT_EQ(zebUses(), uses);
}

// A subscriber made before the connection is up (the process's first entity
// on the server, or one made while the server is away) learns of a refused
// node from the transport: a value without data carrying the refusal, which
// the record says.
TEST_F(Paths, ANodeRefusedAfterTheSubscriberIsMadeIsLoggedWithTheRefusal) {
    LogCapture log("wex.zeb.opcua.subscriber", log4cplus::TRACE_LOG_LEVEL, false);
    server.stop();
    auto queued = factory.getSubscriber<T>(uriOf("Nope"), {}, monitored());
    auto mrv = factory.getMrvSubscriber<T>(uriOf("Nope"), {}, monitored());
    server.start();
    auto const events = eventsOf(*queued, 1, 30s);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_FALSE(events[0]->hasValidData());
    EXPECT_EQ(events[0]->getInstanceState(), InstanceState::Alive);
    std::string const why = "::m2Types::M2FloatValue0.value0: no value, status BadNodeIdUnknown";
    std::string const mrvText = "Msg:OpcUaMrvDataPoller for nodes ns=1;s=Nope: monitored value failed: " + why;
    ASSERT_TRUE(eventually([&] { return !startingWith(log, log4cplus::ERROR_LOG_LEVEL, mrvText).empty(); }, 30s));
    EXPECT_EQ(startingWith(log, log4cplus::ERROR_LOG_LEVEL, "Can't set sample value from OpcUa value: " + why).size(),
              1u);
    EXPECT_EQ(log.messages(log4cplus::ERROR_LOG_LEVEL).size(), 2u);
    EXPECT_TRUE(mrv->readMostRecent(0ms).empty());
}

// One read withheld for many periods is one condition: the first poll that
// times out on it warns, and the count of those after it comes with its
// reply.
TEST_F(Paths, AWithheldReplyWarnsOnceWithACountAndRemovesTheInstanceOnce) {
    Watchdog watchdog(60s, "withheld replies");
    LogCapture log("wex.zeb.opcua.subscriber", log4cplus::TRACE_LOG_LEVEL, false);
    auto queued = factory.getSubscriber<T>(uriOf("M2FloatValue0"), {}, polled("50"));
    auto mrv = factory.getMrvSubscriber<T>(uriOf("M2FloatValue0"), {}, polled("50"));
    ASSERT_EQ(eventsOf(*queued, 1, 10s).size(), 1u);
    ASSERT_TRUE(eventually([&] { return !mrv->readMostRecent(0ms).empty(); }));
    std::string const warning = "Msg:OpcUaSubscriber for nodes ns=1;s=M2FloatValue0: read timed out";
    std::string const counted = " more time(s) before its reply came";
    auto const before = startingWith(log, log4cplus::WARN_LOG_LEVEL, warning).size();
    server.withholdReplies(true);
    auto const events = eventsOf(*queued, 1, 10s);
    // Polls go on timing out on the read that is out, about twenty of them.
    std::this_thread::sleep_for(1000ms);
    server.withholdReplies(false);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]->getInstanceEvent(), InstanceEvent::Removed);
    EXPECT_EQ(eventsOf(*queued, 0, 100ms).size(), 0u) << "the instance removed more than once";

    // The withheld read's reply ends its condition with the count of the
    // polls that timed out on it after the first: the first count of more
    // than one since the withholding. On a slow machine the read out when
    // the withholding began may have been answered late, after the period,
    // warned of once too (and counted only if a second poll timed out on
    // it).
    std::vector<std::string> since;
    std::size_t more = 0;
    ASSERT_TRUE(eventually([&] {
        auto const all = startingWith(log, log4cplus::WARN_LOG_LEVEL, warning);
        since.assign(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
        for (std::size_t i = 0; i < since.size(); ++i) {
            auto const at = since[i].find(counted);
            if (at == std::string::npos) continue;
            more = std::stoul(since[i].substr(warning.size() + 1, at - warning.size() - 1));
            if (more > 1) {
                since.resize(i);
                return true;
            }
        }
        return false;
    })) << "no count of the polls that timed out on the withheld read";
    auto const firsts = static_cast<std::size_t>(std::count(since.begin(), since.end(), warning));
    ASSERT_GE(firsts, 1u) << "the withheld read was not warned of";
    EXPECT_LE(firsts, 2u) << "a warning for every poll the read was out: " << more + 1 << " polls";
    EXPECT_EQ(since.back(), warning);
    EXPECT_EQ(log.messages(log4cplus::ERROR_LOG_LEVEL).size(), 0u) << "the most-recent-value poll logs no time-out";
    EXPECT_EQ(mrv->readMostRecent(0ms).size(), 1u);
}

// Closing and deleting while a read waits for a withheld reply: neither
// waits for the read, and its late reply reaches nothing.
TEST_F(Paths, CloseAndDeleteDuringAWithheldReadReturnAtOnce) {
    Watchdog watchdog(30s, "close during a withheld read");
    LogCapture quiet("wex.zeb.opcua.subscriber", log4cplus::TRACE_LOG_LEVEL, false);
    std::string const uri = uriOf("M2FloatValue0");
    auto queued = factory.getSubscriber<T>(uri, {}, polled("2000"));
    auto mrv = factory.getMrvSubscriber<T>(uri, {}, polled("2000"));
    auto deleted = factory.getSubscriber<T>(uri, {}, polled("2000"));
    auto deletedMrv = factory.getMrvSubscriber<T>(uri, {}, polled("2000"));
    ASSERT_EQ(eventsOf(*queued, 1, 10s).size(), 1u);
    server.withholdReplies(true);
    std::this_thread::sleep_for(2200ms);  // the second reads are under way
    auto const start = std::chrono::steady_clock::now();
    queued->close();
    mrv->close();
    deleted.reset();
    deletedMrv.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    server.withholdReplies(false);
    std::this_thread::sleep_for(300ms);  // the late replies arrive
    queued.reset();
    mrv.reset();
}

class WrongType : public Paths {
protected:
    void SetUp() override {
        UA_Int32 v = 7;
        UA_Variant variant;
        UA_Variant_setScalar(&variant, &v, &UA_TYPES[UA_TYPES_INT32]);
        server.addVariable("Wrong", variant, true);
    }
};

TEST_F(WrongType, AMonitoredValueIsLoggedAndGivesAnAliveEventWithoutData) {
    LogCapture log("wex.zeb.opcua.subscriber", log4cplus::TRACE_LOG_LEVEL, false);
    auto queued = factory.getSubscriber<T>(uriOf("Wrong"), {}, monitored());
    auto const events = eventsOf(*queued, 1, 10s);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_FALSE(events[0]->hasValidData());
    EXPECT_EQ(events[0]->getInstanceState(), InstanceState::Alive);
    EXPECT_GT(events[0]->getSourceTimestamp(), 1e9) << "the value's own time stamp";
    auto const errors = startingWith(log, log4cplus::ERROR_LOG_LEVEL, "Can't set sample value from OpcUa value: ");
    EXPECT_EQ(errors.size(), 1u);
}

TEST_F(WrongType, APolledValueIsNeverDelivered) {
    LogCapture log("wex.zeb.opcua.subscriber", log4cplus::TRACE_LOG_LEVEL, false);
    auto queued = factory.getSubscriber<T>(uriOf("Wrong"), {}, polled());
    auto mrv = factory.getMrvSubscriber<T>(uriOf("Wrong"), {}, polled());
    EXPECT_TRUE(eventsOf(*queued, 0, 300ms).empty());
    EXPECT_TRUE(mrv->readMostRecent(0ms).empty());
}

// ---- properties and QoS -----------------------------------------------------

struct PropertyCase {
    std::string name;
    orv::zeb::Zeb::Properties properties;
    std::string queuedError;  // empty: constructed
    std::string mrvError;
    bool receives;
};
void PrintTo(PropertyCase const& c, std::ostream* out) { *out << c.name; }

class Properties : public ::testing::TestWithParam<PropertyCase>, protected Subscribing {};

TEST_P(Properties, DecideConstructionAndAcquisition) {
    auto const& c = GetParam();
    std::string const uri = uriOf("M2FloatValue0");
    auto zeb = factory.getZeb(uri);
    long const uses = zeb.use_count();
    if (!c.queuedError.empty()) {
        EXPECT_EQ(messageOf<std::runtime_error>([&] { factory.getSubscriber<T>(uri, {}, c.properties); }),
                  c.queuedError);
        EXPECT_EQ(messageOf<std::runtime_error>([&] { factory.getMrvSubscriber<T>(uri, {}, c.properties); }),
                  c.mrvError);
        EXPECT_EQ(zeb.use_count(), uses);
        return;
    }
    LogCapture log("wex.zeb.opcua.subscriber");
    auto queued = factory.getSubscriber<T>(uri, {}, c.properties);
    auto mrv = factory.getMrvSubscriber<T>(uri, {}, c.properties);
    EXPECT_EQ(log.messages(log4cplus::TRACE_LOG_LEVEL),
              (std::vector<std::string>{"Subscriber for " + uri + " created", "MrvSubscriber for " + uri + " created"}));
    if (c.receives) {
        EXPECT_EQ(eventsOf(*queued, 1, 5s).size(), 1u);
        EXPECT_TRUE(eventually([&] { return !mrv->readMostRecent(0ms).empty(); }, 5s));
    } else {
        EXPECT_TRUE(eventsOf(*queued, 0, 300ms).empty());
        EXPECT_TRUE(mrv->readMostRecent(0ms).empty());
    }
}

std::string invalid(std::string const& key, std::string const& value) {
    return "invalid value for ZEB property \"" + key + "\": " + value;
}

INSTANTIATE_TEST_SUITE_P(
    Subscribing, Properties,
    ::testing::Values(
        PropertyCase{"None", {}, "", "", true},
        PropertyCase{"Poll250", polled("250"), "", "", true},
        PropertyCase{"PollPeriodZero", polled("0"), "", "", false},
        PropertyCase{"PollPeriodNegative", polled("-5"), "", "", false},
        PropertyCase{"MonitoredPeriodZero", {{"opc.ps.pollingPeriodMs", "0"}}, "", "", true},
        PropertyCase{"SwitchTrue",
                     {{"opc.ps.usePollSubscriber", "true"}},
                     invalid("opc.ps.usePollSubscriber", "true"),
                     invalid("opc.ps.usePollSubscriber", "true"),
                     false},
        PropertyCase{"PeriodAbc",
                     {{"opc.ps.pollingPeriodMs", "abc"}},
                     invalid("opc.ps.pollingPeriodMs", "abc"),
                     invalid("opc.ps.pollingPeriodMs", "abc"),
                     false},
        PropertyCase{"BothMalformed",
                     {{"opc.ps.usePollSubscriber", "yes"}, {"opc.ps.pollingPeriodMs", "abc"}},
                     invalid("opc.ps.usePollSubscriber", "yes"),
                     invalid("opc.ps.pollingPeriodMs", "abc"),
                     false}),
    CaseName());

TEST_F(Paths, PollingStartsAtOnce) {
    auto const start = std::chrono::steady_clock::now();
    auto queued = factory.getSubscriber<T>(uriOf("M2FloatValue0"), {}, polled("5000"));
    ASSERT_EQ(eventsOf(*queued, 1, 4s).size(), 1u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "the first read does not wait a period";
}

// A sample stamped 10 s ago: a Latency of 100 ms drops it from the queue;
// the most-recent-value store keeps samples of any age.
TEST_F(Paths, LatencyDropsAnOldSampleFromTheQueueOnly) {
    std::vector<std::shared_ptr<orv::zeb::ps::qos::QoS>> const qos{std::make_shared<orv::zeb::ps::qos::Latency>(100ms)};
    std::string const uri = uriOf("M2FloatValue0");
    auto publisher = factory.getPublisher<T>(uri, {}, {});
    for (auto const& properties : {monitored(), polled()}) {
        auto queued = factory.getSubscriber<T>(uri, qos, properties);
        auto mrv = factory.getMrvSubscriber<T>(uri, qos, properties);
        eventsOf(*queued, 0, 200ms);  // the current value, whatever its age
        auto sample = publisher->createDataEntity();
        float const value = properties.count("opc.ps.usePollSubscriber") ? 41.0f : 42.0f;
        sample->setValue0(value);
        double const now = static_cast<double>(orv::zeb::util::currentTimeMillis()) / 1000.0;
        publisher->publish(now - 10.0, *sample, 5s);
        EXPECT_TRUE(storeHolds<ST>(*mrv, value));
        EXPECT_EQ(awaitValue<ST>(*queued, value, nullptr, 500ms), nullptr);
    }
}

// ---- isolation --------------------------------------------------------------

// A server that answers nothing does not slow down the polls of another
// subscriber of the same middleware instance.
TEST_F(Paths, ASilentServerDoesNotStretchAnotherSubscribersPeriod) {
    Watchdog watchdog(60s, "isolation");
    LogCapture quiet("wex.zeb.opcua.subscriber", log4cplus::TRACE_LOG_LEVEL, false);
    m2server::PackageServer silent;
    auto stalled = factory.getSubscriber<T>(silent.endpoint() + "#ns=1;s=M2FloatValue0", {}, polled("1000"));
    ASSERT_EQ(eventsOf(*stalled, 1, 10s).size(), 1u);
    silent.withholdReplies(true);
    std::this_thread::sleep_for(100ms);

    auto queued = factory.getSubscriber<T>(uriOf("M2FloatValue0"), {}, polled("20"));
    // Its period is judged once it polls: connecting is not part of it, and
    // takes seconds on a loaded machine.
    ASSERT_EQ(eventsOf(*queued, 1, 20s).size(), 1u);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        float v = 0.0f;
        while (!stop) {
            serverWrite<ST>("M2FloatValue0", v += 1.0f);
            std::this_thread::sleep_for(5ms);
        }
    });
    std::set<float> distinct;
    auto const until = std::chrono::steady_clock::now() + 2s;
    while (std::chrono::steady_clock::now() < until)
        for (auto const& e : eventsOf(*queued, 0, 50ms))
            if (e->hasValidData()) distinct.insert(static_cast<ST const&>(*e->getData()).getValue0());
    stop = true;
    writer.join();
    silent.withholdReplies(false);
    // A period stretched to the silent server's (1000 ms) gives at most 3
    // reads here; one of 20 ms gives 100 on a quiet machine, and about 10 a
    // second under the thread sanitizer with every core busy.
    EXPECT_GE(distinct.size(), 8u) << "a read every 20 ms expected, not one every second";
}

}  // namespace
