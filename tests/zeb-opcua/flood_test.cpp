// Callers beside threads that send large values without waiting: each
// returns by its own deadline (a write nobody waits for at once), whatever
// the others send and however fast the server reads; and what the client
// keeps for a server that reads nothing is bounded in bytes, not only in
// requests. Every case runs under a watchdog: a caller held by another's
// requests hangs there.

#include <zeb/opcua/OpcUaClient.hpp>
#include <zeb/opcua/UriHelper.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <watchdog.hpp>
#include <zeb/exceptions.hpp>

#include "request_items.hpp"
#include "server_process.hpp"

namespace {

using m2test::FloatWrite;
using m2test::LargeWrite;
using m2test::node;

using namespace orv::zeb::opcua::detail;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Counts the writes refused for want of room, as their judges hear of it.
struct Judged : WriteJudge {
    void rejected(UA_WriteResponse const&) const override {}
    void failed(std::exception const& e) const override {
        if (std::string(e.what()).find("dropped: no room") != std::string::npos) ++dropped;
    }
    mutable std::atomic<long> dropped{0};
};

// Threads that write `each`-byte strings without waiting, as fast as they
// can, until stopped; each notes its longest call.
class Flooders {
public:
    Flooders(OpcUaClient& client, int threads, std::size_t each) {
        for (int t = 0; t < threads; ++t) {
            threads_.emplace_back([this, &client, each] {
                LargeWrite large(each);
                Clock::duration longest{};
                while (!stop_.load()) {
                    auto const start = Clock::now();
                    client.writeValuesUnwaited(&large.write, 1, judge);
                    longest = std::max(longest, Clock::now() - start);
                    calls_.fetch_add(1);
                }
                std::lock_guard<std::mutex> lock(mutex_);
                longest_ = std::max(longest_, longest);
            });
        }
    }
    ~Flooders() { stop(); }
    void stop() {
        stop_ = true;
        for (auto& t : threads_)
            if (t.joinable()) t.join();
    }
    long calls() const { return calls_.load(); }
    Clock::duration longest() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return longest_;
    }

    std::shared_ptr<Judged> const judge = std::make_shared<Judged>();

private:
    std::atomic<bool> stop_{false};
    std::atomic<long> calls_{0};
    mutable std::mutex mutex_;
    Clock::duration longest_{};
    std::vector<std::thread> threads_;
};

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// The process's resident memory, in bytes.
std::size_t residentBytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t size = 0;
    std::size_t resident = 0;
    statm >> size >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

class Flood : public ::testing::Test {
protected:
    void SetUp() override {
        client = std::make_unique<OpcUaClient>(server.endpoint());
        auto connected = client->asyncConnect();
        ASSERT_EQ(connected.wait_for(boost::chrono::seconds(30)), boost::future_status::ready);
        connected.get();
    }
    void TearDown() override { server.thaw(); }

    m2test::Watchdog watchdog{240s, "a caller among threads that send large values"};
    m2test::ServerProcess server;
    std::unique_ptr<OpcUaClient> client;
};

// A deadline is kept within a few milliseconds, and a write nobody waits
// for costs the encoding of its own value (some milliseconds for 7.5 MiB,
// its memory's page faults among them); the bounds leave room for a loaded
// machine, and none for a wait behind others' values (seconds).
constexpr auto lateBound = 1s;
constexpr auto ownValueBound = 3s;

TEST_F(Flood, AWaitedWriteReturnsByItsDeadlineWhileOthersSendLargeValues) {
    Flooders flooders(*client, 8, 512 * 1024);
    Clock::duration latest{};
    int answered = 0;
    auto const until = Clock::now() + 3s;
    while (Clock::now() < until) {
        FloatWrite w(1.5f);
        auto const deadline = Clock::now() + 20ms;
        try {
            client->writeValuesAndWait(&w.write, 1, deadline);
            ++answered;
        } catch (orv::zeb::TimeoutException const&) {
        }
        latest = std::max(latest, Clock::now() - deadline);
    }
    flooders.stop();
    EXPECT_LT(latest, lateBound) << "a waited write returned " << seconds(latest) << " s past its deadline ("
                                 << answered << " answered in time)";
    EXPECT_LT(flooders.longest(), ownValueBound) << "a write nobody waits for took " << seconds(flooders.longest())
                                             << " s";
    EXPECT_GT(flooders.calls(), 0);
}

TEST_F(Flood, AWriteNobodyWaitsForReturnsAtOnceAndWhatIsKeptForAFrozenServerIsBounded) {
    LargeWrite const probe(512 * 1024);
    std::size_t const before = residentBytes();
    server.freeze();
    Flooders flooders(*client, 8, 512 * 1024);
    auto const until = Clock::now() + 4s;
    while (Clock::now() < until && flooders.calls() < 2000) std::this_thread::sleep_for(10ms);
    std::size_t const during = residentBytes();
    flooders.stop();
    long const taken = flooders.calls() - flooders.judge->dropped.load();
    // What the client keeps (64 MiB), the sockets' buffers on both sides,
    // and the request that goes past the bound.
    std::size_t const keptBound = (std::size_t{64} << 20) + (std::size_t{32} << 20) + probe.bytes();
    EXPECT_LE(static_cast<std::size_t>(taken) * probe.bytes(), keptBound)
        << taken << " writes of " << probe.bytes() << " bytes taken of " << flooders.calls();
    EXPECT_GT(flooders.judge->dropped.load(), 0) << "nothing was refused";
    EXPECT_LT(flooders.longest(), ownValueBound) << "a write nobody waits for took " << seconds(flooders.longest())
                                             << " s";
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // The sanitizers keep freed memory for a while: measured without them.
    // Each thread's own value and the copy it is making come on top.
    std::size_t const ownValues = 8 * 3 * probe.bytes();
    EXPECT_LT(during - std::min(during, before), keptBound + ownValues)
        << "the process grew by " << ((during - std::min(during, before)) >> 20) << " MiB";
#else
    (void)during;
    (void)before;
#endif
    // Once the server reads again, a waited write goes behind what was
    // kept, and gets its reply.
    server.thaw();
    FloatWrite w(2.5f);
    auto const reply = client->writeValuesAndWait(&w.write, 1, Clock::now() + 60s);
    EXPECT_EQ(reply->responseHeader.serviceResult, UA_STATUSCODE_GOOD);
}

TEST_F(Flood, AWaitedWriteWaitsForRoomWithinItsTimeoutAndGetsItOnceTheServerReads) {
    // Writes nobody waits for fill the bytes the client keeps (one of any
    // size always goes, the rest are refused once there is no room).
    server.freeze();
    LargeWrite large(512 * 1024);
    auto const judge = std::make_shared<Judged>();
    for (int i = 0; i < 16; ++i) client->writeValuesUnwaited(&large.write, 1, judge);
    EXPECT_GT(judge->dropped.load(), 0) << "nothing was refused";
    FloatWrite w(3.5f);
    auto const start = Clock::now();
    EXPECT_THROW(client->writeValuesAndWait(&w.write, 1, start + 300ms), orv::zeb::TimeoutException);
    EXPECT_LT(Clock::now() - start, lateBound);
    // One that waits longer gets its room, and its reply, once the server
    // reads again.
    auto waited = std::async(std::launch::async, [&] {
        FloatWrite later(4.5f);
        return client->writeValuesAndWait(&later.write, 1, Clock::now() + 60s)->responseHeader.serviceResult;
    });
    EXPECT_EQ(waited.wait_for(300ms), std::future_status::timeout);
    server.thaw();
    ASSERT_EQ(waited.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(waited.get(), UA_STATUSCODE_GOOD);
}

}  // namespace
