// A delivery lane's bound on the values waiting for a slow owner: what it
// keeps, the loss it puts where it dropped values, what a lane of an owner
// that needs only the newest value keeps instead, and what it logs.

#include "../../platform/zeb-opcua/src/client/DeliveryPool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <expect.hpp>
#include <log_capture.hpp>
#include <watchdog.hpp>

namespace {

using namespace orv::zeb::opcua::detail;
using m2test::eventually;

// What a lane holds: values, losses.
std::pair<std::size_t, std::size_t> const nothingWaiting{0, 0};
std::pair<std::size_t, std::size_t> const boundAndOneLoss{100, 1};

// An owner whose first delivery stays inside until released, and what it
// was handed, in order: "a3" a value of registration a numbered 3, "C" a
// change, "L5" a loss of five values.
class Owner {
public:
    explicit Owner(std::size_t maxValues, bool newestOnly, bool reportsLoss = true) {
        DeliveryLaneOptions options;
        options.maxValues = maxValues;
        options.newestOnly = newestOnly;
        if (reportsLoss) options.lost = [this](std::size_t n) { record("L" + std::to_string(n)); };
        lane = std::make_shared<DeliveryLane>(pool, "test owner", std::move(options));
    }
    ~Owner() {
        release();
        pool->close(std::chrono::seconds(10));
    }

    void value(char registration, int number) {
        std::string const name = registration + std::to_string(number);
        lane->postValue(
            [this, name] {
                hold();
                record(name);
            },
            static_cast<std::uint64_t>(registration));
    }
    void change() {
        lane->postChange([this] {
            hold();
            record("C");
        });
    }
    // Posts a first value and waits until its delivery is inside.
    bool block() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            blocked_ = true;
            inside_ = false;
        }
        value('a', 0);
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [this] { return inside_; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex_);
        blocked_ = false;
        changed_.notify_all();
    }
    std::string seen() const {
        std::lock_guard<std::mutex> lock(mutex_);
        std::string text;
        for (auto const& s : seen_) text += (text.empty() ? "" : " ") + s;
        return text;
    }
    std::size_t count() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_.size();
    }

    std::shared_ptr<DeliveryPool> pool = std::make_shared<DeliveryPool>();
    std::shared_ptr<DeliveryLane> lane;

private:
    void hold() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!blocked_) return;
        inside_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return !blocked_; });
    }
    void record(std::string what) {
        std::lock_guard<std::mutex> lock(mutex_);
        seen_.push_back(std::move(what));
    }

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool blocked_ = false;
    bool inside_ = false;
    std::vector<std::string> seen_;
};

// Posts "a1 b2 C a3" and so on, after the blocking first value a0.
void postAll(Owner& owner, std::string const& posts) {
    std::istringstream in(posts);
    std::string post;
    while (in >> post) {
        if (post == "C")
            owner.change();
        else
            owner.value(post[0], std::stoi(post.substr(1)));
    }
}

struct Case {
    char const* name;
    bool newestOnly;
    bool reportsLoss;
    char const* posts;     // while a0 is stuck inside; the lane keeps 3 values
    char const* expected;  // what the owner was handed, a0 first
};

TEST(Lane, WhatAnOwnerThatFellBehindIsHanded) {
    Case const cases[] = {
        {"within the bound nothing goes", false, true, "a1 a2 C a3", "a0 a1 a2 C a3"},
        {"a run of dropped values is one loss in their place", false, true, "a1 a2 a3 a4 a5 a6 a7",
         "a0 L4 a5 a6 a7"},
        {"a change splits the run and is never dropped", false, true, "a1 a2 C a3 a4 a5 a6", "a0 L2 C L1 a4 a5 a6"},
        {"the oldest value goes whatever its registration", false, true, "b1 a2 a3 a4", "a0 L1 a2 a3 a4"},
        {"no loss handler: the values go all the same", false, false, "a1 a2 a3 a4 a5 a6 a7", "a0 a5 a6 a7"},
        {"newest only: older values of the registration go, no loss", true, true, "a1 a2 a3 a4 a5 a6 a7",
         "a0 a5 a6 a7"},
        {"newest only: another registration's only value stays", true, true, "b1 a2 a3 a4 a5", "a0 b1 a4 a5"},
        {"newest only: a new registration's value is kept past the bound", true, true, "a1 a2 a3 b4 a5",
         "a0 a2 a3 b4 a5"},
        {"newest only: changes stay", true, true, "a1 C a2 a3 a4", "a0 C a2 a3 a4"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        m2test::Watchdog watchdog(std::chrono::seconds(60), c.name);
        Owner owner(3, c.newestOnly, c.reportsLoss);
        ASSERT_TRUE(owner.block());
        postAll(owner, c.posts);
        owner.release();
        std::size_t const expectedCount = std::count(c.expected, c.expected + std::strlen(c.expected), ' ') + 1;
        EXPECT_TRUE(eventually([&] { return owner.count() >= expectedCount; }));
        EXPECT_TRUE(eventually([&] { return owner.lane->waiting() == nothingWaiting; }));
        EXPECT_EQ(owner.seen(), c.expected);
    }
}

// However many values come while the owner is stuck, the lane holds its
// bound and one loss; the owner then gets the loss with the count and the
// newest values, and the log says so once at the start and once with the
// count, per episode.
TEST(Lane, AStuckOwnerCostsBoundedMemoryAndLearnsOfEveryDroppedValue) {
    m2test::Watchdog watchdog(std::chrono::seconds(60), "stuck owner");
    m2test::LogCapture log("wex.zeb.opcua.transport", log4cplus::TRACE_LOG_LEVEL, false);
    Owner owner(100, false);
    std::string expected = "a0";
    int next = 1;
    for (int episode = 0; episode < 2; ++episode) {
        ASSERT_TRUE(owner.block());
        for (int i = 0; i < 100000; ++i) owner.value('a', next++);
        EXPECT_EQ(owner.lane->waiting(), boundAndOneLoss);
        owner.release();
        expected += " L" + std::to_string(100000 - 100);
        for (int v = next - 100; v < next; ++v) expected += " a" + std::to_string(v);
        ASSERT_TRUE(eventually([&] { return owner.lane->waiting() == nothingWaiting; }));
        ASSERT_TRUE(eventually([&] { return owner.seen() == expected; })) << owner.seen().substr(0, 200);
        // The episode ends once the lane has run empty.
        ASSERT_TRUE(eventually([&] { return log.messages(log4cplus::WARN_LOG_LEVEL).size() >= 2u * (episode + 1); }));
        expected += " a0";  // the next block()
    }
    std::vector<std::string> const warnings = log.messages(log4cplus::WARN_LOG_LEVEL);
    ASSERT_EQ(warnings.size(), 4u);
    for (int episode = 0; episode < 2; ++episode) {
        EXPECT_EQ(warnings[2 * episode],
                  "test owner: more than 100 values wait for a slow callback; the oldest are dropped and reported lost");
        EXPECT_EQ(warnings[2 * episode + 1], "test owner: 99900 values were dropped while its callback was behind");
    }
}

}  // namespace
