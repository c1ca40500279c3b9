// Subscribers through what costs a client its subscription at the server:
// a link busy for seconds with large writes (the client's publish requests
// wait behind them), a server reading a backlog after a stall, a server that
// drops the subscription, and a server that answers the client's own
// requests for the subscription and its items late. Each time the
// subscribers go on: the live ones get new values (having heard of a loss
// once, if there was one), a new one is made, and the client is idle again.

#include "subscriber_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include <log_capture.hpp>
#include <watchdog.hpp>
#include <zeb/opcua/OpcUaClient.hpp>
#include <zeb/opcua/OpcUaZeb.hpp>

#include "../zeb-opcua/server_process.hpp"
#include "link_proxy.hpp"

namespace {

using namespace std::chrono_literals;
using namespace m2test;
using orv::zeb::ps::InstanceEvent;
using Clock = std::chrono::steady_clock;

using Flt = m2Types::M2FloatValue0;
using FltST = generated::opcua::m2Types::M2FloatValue0;
using U16 = m2Types::M2Uint16Scalar;
using U16ST = generated::opcua::m2Types::M2Uint16Scalar;
using Strings = m2Types::M2StringVector15;

constexpr char lossText[] = "no longer has the subscription";

std::string uriOf(std::string const& endpoint, std::string const& node) { return endpoint + "#ns=1;s=" + node; }

std::uint16_t portOf(std::string const& endpoint) {
    return static_cast<std::uint16_t>(std::stoul(endpoint.substr(endpoint.rfind(':') + 1)));
}

/// CPU time this process has used, user and system.
std::chrono::microseconds cpuTime() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto const of = [](timeval t) { return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec); };
    return of(usage.ru_utime) + of(usage.ru_stime);
}

/// The share of a core this process uses over `span` when nothing is asked
/// of it: a client that spins, or floods its server, uses most of one.
double idleLoad(std::chrono::milliseconds span = 3000ms) {
    auto const cpu = cpuTime();
    auto const start = Clock::now();
    std::this_thread::sleep_for(span);
    return std::chrono::duration<double>(cpuTime() - cpu).count() /
           std::chrono::duration<double>(Clock::now() - start).count();
}

template <class T>
std::size_t removals(Events<T> const& events) {
    return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [](auto const& e) {
        return e->getInstanceEvent() == InstanceEvent::Removed;
    }));
}

/// M2StringVector15 with 15 strings of `size` bytes each.
std::vector<std::string> strings(std::size_t size, char fill) { return std::vector<std::string>(15, std::string(size, fill)); }

/// The subscribers of one endpoint and what they go on to do.
class Subscribers {
protected:
    /// A queued and a most-recent-value subscriber of M2FloatValue0 on
    /// monitored items, each with the server's first value.
    void subscribe(std::string const& endpoint) {
        uri = uriOf(endpoint, "M2FloatValue0");
        queued = factory.getSubscriber<Flt>(uri, {}, monitored());
        store = factory.getMrvSubscriber<Flt>(uri, {}, monitored());
        publisher = factory.getPublisher<Flt>(uri, {}, {});
        ASSERT_NE(awaitValue<FltST>(*queued, first, nullptr, 60s), nullptr);
        ASSERT_TRUE(storeHolds<FltST>(*store, first, 60s));
    }

    /// Publishes `value` to M2FloatValue0 and waits for the server's reply.
    void publish(float value) {
        auto sample = publisher->createDataEntity();
        sample->setValue0(value);
        publisher->publish(*sample, 120s);
    }

    /// The live subscribers get a new value (returned: what the queued one
    /// received until it came, that one last), a new subscriber is made and
    /// gets its first value, and the client is idle again.
    Events<Flt> goOn(std::string const& endpoint, float value) {
        publish(value);
        Events<Flt> events;
        auto const arrived = awaitValue<FltST>(*queued, value, &events, 60s);
        EXPECT_NE(arrived, nullptr) << "the live subscriber got no new value";
        if (arrived) events.push_back(arrived);
        EXPECT_TRUE(storeHolds<FltST>(*store, value, 60s)) << "the live store got no new value";
        std::shared_ptr<orv::zeb::ps::Subscriber<U16>> later;
        EXPECT_NO_THROW(later = factory.getSubscriber<U16>(uriOf(endpoint, "M2Uint16Scalar"), {}, monitored()));
        if (later) {
            EXPECT_NE(awaitValue<U16ST>(*later, std::uint16_t(0), nullptr, 60s), nullptr) << "the new subscriber";
        }
        // Under a sanitizer on a busy machine an idle client uses a few
        // per cent; one that spins or floods its server, most of a core.
        EXPECT_LT(idleLoad(), 0.25) << "the client is not idle";
        return events;
    }

    static constexpr float first = 0.0f;
    orv::zeb::WexFactory factory;
    std::string uri;
    std::shared_ptr<orv::zeb::ps::Subscriber<Flt>> queued;
    std::shared_ptr<orv::zeb::ps::MrvSubscriber<Flt>> store;
    std::shared_ptr<orv::zeb::ps::Publisher<Flt>> publisher;
};

// ---- a link busy for seconds ------------------------------------------------

// A link that carries 2 MiB/s, and 8 MiB written ahead of the client's
// publish requests: they reach the server some 4 s late, again and again.
// The server keeps the subscription through that, so nobody hears of a loss.
class BusyLink : public ::testing::Test, protected Subscribers {
protected:
    Watchdog watchdog{240s, "a link busy for seconds"};
    ServerProcess server;
    LinkProxy link{portOf(server.endpoint()), 2 * 1024 * 1024};
};

TEST_F(BusyLink, LosesNoSubscriptionAndItsSubscribersGoOn) {
    LogCapture transport("wex.zeb.opcua.transport", log4cplus::WARN_LOG_LEVEL);
    subscribe(link.endpoint());
    auto large = factory.getPublisher<Strings>(uriOf(link.endpoint(), "M2StringVector15"), {}, {});
    for (char fill = 'a'; fill < 'a' + 8; ++fill) {
        auto sample = large->createDataEntity();
        sample->setValue0(strings(70 * 1024, fill));
        large->publish(*sample, 0ms);
    }
    auto const events = goOn(link.endpoint(), 2.5f);
    EXPECT_EQ(removals(events), 0u) << "a loss was reported";
    for (auto const& r : transport.records())
        EXPECT_EQ(r.message.find(lossText), std::string::npos) << r.message;
}

// ---- a backlog after a stall ---------------------------------------------

// The server frozen while values of 7.5 MiB are written with timeout 0;
// thawed, it reads what the client kept for it (as much as the client keeps
// for a server, the rest refused at once) before the client's publish
// requests. A sanitizer's build tries fewer: its shadow of each copy is
// larger.
#if defined(__SANITIZE_THREAD__)
constexpr int backlogWrites = 60;
#elif defined(__SANITIZE_ADDRESS__)
constexpr int backlogWrites = 150;
#else
constexpr int backlogWrites = 250;
#endif

class Backlog : public ::testing::Test, protected Subscribers {
protected:
    Watchdog watchdog{240s, "a server reading a backlog"};
    ServerProcess server;
};

TEST_F(Backlog, WhenTheServerHasReadItTheSubscribersGoOn) {
    subscribe(server.endpoint());
    auto large = factory.getPublisher<Strings>(uriOf(server.endpoint(), "M2StringVector15"), {}, {});
    auto sample = large->createDataEntity();
    sample->setValue0(strings(512 * 1024, 'x'));
    server.freeze();
    for (int i = 0; i < backlogWrites; ++i) large->publish(*sample, 0ms);
    server.thaw();
    goOn(server.endpoint(), 2.5f);
}

// ---- a server that drops the subscription -----------------------------------

// The package's server keeping subscriptions 150 cycles (3 s) at most,
// behind a link that is held until it has dropped the client's. The client
// makes it again with its items; each live subscriber hears of the loss
// once, a subscriber made meanwhile is made, and one line tells of it.
class DroppedSubscription : public ::testing::Test, protected Subscribers {
protected:
    DroppedSubscription() { server.limitSubscriptionLifetime(150); }
    Watchdog watchdog{240s, "a server that drops the subscription"};
    m2server::PackageServer server;
    LinkProxy link{server.port()};
};

TEST_F(DroppedSubscription, IsMadeAgainAndEachLiveSubscriberHearsOfTheLossOnce) {
    LogCapture transport("wex.zeb.opcua.transport", log4cplus::WARN_LOG_LEVEL);
    subscribe(link.endpoint());
    ASSERT_EQ(server.subscriptionCount(), 1u);
    link.hold();
    ASSERT_TRUE(eventually([&] { return server.subscriptionCount() == 0; }, 60s)) << "the server kept it";
    // Made while the client still counts on the dropped subscription: its
    // item is asked for on that one, and must not be refused for it.
    auto meanwhile = std::async(std::launch::async, [&] {
        return factory.getSubscriber<U16>(uriOf(link.endpoint(), "M2Uint16Scalar"), {}, monitored());
    });
    std::this_thread::sleep_for(200ms);
    link.release();
    std::shared_ptr<orv::zeb::ps::Subscriber<U16>> made;
    ASSERT_NO_THROW(made = meanwhile.get());

    auto const events = goOn(link.endpoint(), 2.5f);
    EXPECT_EQ(removals(events), 1u) << "not one loss";
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front()->getInstanceEvent(), InstanceEvent::Removed) << "the loss came after new values";
    EXPECT_EQ(server.subscriptionCount(), 1u);
    std::size_t told = 0;
    for (auto const& r : transport.records()) told += r.message.find(lossText) != std::string::npos;
    EXPECT_EQ(told, 1u);
}

// ---- late answers to the client's own requests ------------------------------

// A subscriber made while the server is frozen: the requests for the
// subscription and its item are answered once it runs again, however late,
// on the connection they were sent on.
class LateAnswers : public ::testing::TestWithParam<std::chrono::seconds>, protected Subscribers {
protected:
    Watchdog watchdog{300s, "a subscriber made while the server is frozen"};
    ServerProcess server;
};

TEST_P(LateAnswers, ASubscriberMadeWhileTheServerIsFrozenCostsNoConnection) {
    LogCapture transport("wex.zeb.opcua.transport", log4cplus::WARN_LOG_LEVEL);
    std::string const endpoint = server.endpoint();
    publisher = factory.getPublisher<Flt>(uriOf(endpoint, "M2FloatValue0"), {}, {});
    publish(1.5f);  // connected
    auto const zeb = std::dynamic_pointer_cast<orv::zeb::opcua::detail::OpcUaZeb>(factory.getZeb(endpoint));
    ASSERT_NE(zeb, nullptr);
    auto const client = zeb->getClient(endpoint, {});
    std::atomic<int> changes{0};
    auto const watch = client->addConnectionCallback([&](bool) { ++changes; });

    server.freeze();
    auto const thawAt = Clock::now() + GetParam();
    uri = uriOf(endpoint, "M2FloatValue0");
    queued = factory.getSubscriber<Flt>(uri, {}, monitored());  // waits for the server a while, then goes on
    std::this_thread::sleep_until(thawAt);
    server.thaw();

    store = factory.getMrvSubscriber<Flt>(uri, {}, monitored());
    ASSERT_NE(awaitValue<FltST>(*queued, 1.5f, nullptr, 60s), nullptr) << "nothing arrived after the thaw";
    goOn(endpoint, 2.5f);
    EXPECT_EQ(changes.load(), 0) << "the connection was lost";
    for (auto const& r : transport.records()) {
        EXPECT_EQ(r.message.find("refused"), std::string::npos) << r.message;
        EXPECT_EQ(r.message.find(lossText), std::string::npos) << r.message;
    }
}

INSTANTIATE_TEST_SUITE_P(Frozen, LateAnswers, ::testing::Values(8s, 30s),
                         [](auto const& info) { return std::to_string(info.param.count()) + "s"; });

}  // namespace
