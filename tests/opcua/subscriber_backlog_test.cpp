// A listener that falls behind the values of its subscriber: what the
// transport cannot keep for it reaches a queued subscriber as a loss where
// the values went missing; a most-recent-value subscriber keeps the newest.

#include "subscriber_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <log_capture.hpp>
#include <watchdog.hpp>
#include <zeb/opcua/OpcUaZeb.hpp>

namespace {

using namespace std::chrono_literals;
using orv::zeb::ps::InstanceEvent;
using orv::zeb::ps::InstanceState;
using namespace m2test;

using T = m2Types::M2FloatValue0;
using ST = generated::opcua::m2Types::M2FloatValue0;
using Sub = orv::zeb::ps::Subscriber<T>;

// One node serves both the server-side writes and the subscription URIs, so every value written
// reaches both subscribers.
std::string const node = "M2FloatValue0";

class Backlog : public ::testing::Test, protected Subscribing {
protected:
    // Monitored, with a lane that keeps five values for a slow listener.
    static orv::zeb::Zeb::Properties smallLane() {
        // The monitored properties plus a waiting-values limit of "5". With that limit, forty
        // values written while the listener is blocked must overflow the lane.
        auto properties = monitored();
        properties[orv::zeb::opcua::detail::OpcUaZeb::maxWaitingValuesProperty] = "5";
        return properties;
    }
};

// What a listener was handed: a value, or a loss.
struct Seen {
    // False for a loss. The listener then records -1 as the value, which no write uses.
    bool valid;
    InstanceEvent event;
    InstanceState state;
    float value;
};

TEST_F(Backlog, AQueuedListenerThatFellBehindSeesTheLossWhereTheValuesWentMissing) {
    Watchdog watchdog(90s, "slow listener");
    // Captures the transport logger from TRACE up; the final check looks for its WARN about
    // dropped values.
    LogCapture log("wex.zeb.opcua.transport", log4cplus::TRACE_LOG_LEVEL, false);
    // 1000.5 lies outside the written range 1.5 to 40.5, so only the first write blocks the
    // listener. `last` is seed 40 plus 0.5.
    float const stuckAt = 1000.5f;
    float const last = 40.5f;
    auto queued = factory.getSubscriber<T>(uriOf(node), {}, smallLane());
    // Sees what reaches the client, on a lane of its own that nobody blocks.
    auto observer = factory.getMrvSubscriber<T>(uriOf(node), {}, monitored());

    std::mutex mutex;
    std::condition_variable changed;
    bool inside = false;
    bool released = false;
    std::vector<Seen> seen;
    // Records every event under the mutex. On the stuck value it signals `inside` and waits, which
    // stalls the queued lane.
    auto listener = queued->subscribeAsync(orv::zeb::ps::DataEventFilter<T>(),
                                           [&](Sub&, orv::zeb::ps::DataEvent<T> const& event) {
                                               std::unique_lock<std::mutex> lock(mutex);
                                               float const value =
                                                   event.hasValidData() && event.getData()
                                                       ? static_cast<ST const&>(*event.getData()).getValue0()
                                                       : -1.0f;
                                               seen.push_back({event.hasValidData(), event.getInstanceEvent(),
                                                               event.getInstanceState(), value});
                                               if (value != stuckAt) return;
                                               inside = true;
                                               changed.notify_all();
                                               // The wait releases the mutex, so the test thread
                                               // can still lock it to set `released`.
                                               changed.wait(lock, [&] { return released; });
                                           });
    // Declared after the listener, so it is destroyed first. Any early ASSERT return therefore
    // unblocks the callback before the subscription is torn down.
    struct Release {
        std::mutex& mutex;
        std::condition_variable& changed;
        bool& released;
        ~Release() {
            std::lock_guard<std::mutex> lock(mutex);
            released = true;
            changed.notify_all();
        }
    } release{mutex, changed, released};

    serverWrite<ST>(node, stuckAt);
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return inside; }));
    }
    // Far more values than the lane keeps come while the listener is stuck.
    for (int seed = 1; seed <= 40; ++seed) {
        float const value = static_cast<float>(seed) + 0.5f;
        serverWrite<ST>(node, value);
        ASSERT_TRUE(storeHolds<ST>(*observer, value)) << value;
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
        changed.notify_all();
    }
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lock(mutex);
        // The run is over once the newest recorded event is the valid value 40.5.
        return !seen.empty() && seen.back().valid && seen.back().value == last;
    }));

    std::lock_guard<std::mutex> lock(mutex);
    std::size_t stuck = 0;
    while (stuck < seen.size() && !(seen[stuck].valid && seen[stuck].value == stuckAt)) ++stuck;
    // Requires the stuck value, the loss and at least one value after it.
    ASSERT_LT(stuck + 2, seen.size());
    // The value before, the loss, the values after.
    Seen const& loss = seen[stuck + 1];
    EXPECT_FALSE(loss.valid) << "no loss after the value the listener was stuck on: " << seen[stuck + 1].value;
    EXPECT_EQ(loss.event, InstanceEvent::Removed);
    EXPECT_EQ(loss.state, InstanceState::NotAlive);
    EXPECT_EQ(seen[stuck + 2].event, InstanceEvent::Created) << "the instance lives again after the loss";
    // Starts below 1.5, the smallest written value. Each value after the loss must then exceed the
    // one before it.
    float previous = 0.0f;
    for (std::size_t i = stuck + 2; i < seen.size(); ++i) {
        EXPECT_TRUE(seen[i].valid) << "one loss for the run: " << i;
        EXPECT_GT(seen[i].value, previous) << i;
        previous = seen[i].value;
    }
    // Forty or more values after the loss would mean none were dropped.
    EXPECT_LT(seen.size() - stuck - 2, 40u) << "values were dropped";
    EXPECT_TRUE(eventually([&] {
        for (auto const& m : log.messages(log4cplus::WARN_LOG_LEVEL))
            if (m.find("values were dropped while its callback was behind") != std::string::npos) return true;
        return false;
    })) << "the count is logged";
}

}  // namespace
