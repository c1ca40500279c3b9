// The request/reply clients' connection and end: connection listeners, and
// every use of a client after and while it is closed.

#include "clients.hpp"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace m2test::clients;

// Records, under a mutex, each connection state a client reports, and lets the test wait for a
// given sequence.
class Listener {
public:
    std::function<void(bool)> function() {
        // Captures this, so the Listener must outlive every registration holding the function; the
        // tests declare listeners before their registrations, which are therefore destroyed first.
        return [this](bool up) {
            std::lock_guard<std::mutex> lock(mutex_);
            seen_.push_back(up);
            changed_.notify_all();
        };
    }
    // Whether the states seen so far end with `states`, within 10 s.
    bool saw(std::vector<bool> const& states) {
        std::unique_lock<std::mutex> lock(mutex_);
        // The predicate compares the whole record, from the first state on, with `states`; after
        // 10 s wait_for returns the predicate's last result.
        return changed_.wait_for(lock, 10s, [&] { return seen_ == states; });
    }
    std::vector<bool> seen() {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<bool> seen_;
};

TEST_F(Clients, AListenerSeesTheConnectionComeAndGoUntilItsRegistrationIsDropped) {
    // Stopped first, so the client starts disconnected and true is the first state reported.
    server.stop();
    auto c = client<m2Types::OpRpcSystemStopSync>("OpRpcSystemStop");
    Listener kept, dropped;
    auto registration = c->registerConnectionListener(kept.function());
    {
        // Dropped at the end of this block, before any state change, so `dropped` must never be
        // called.
        auto gone = c->registerConnectionListener(dropped.function());
    }
    server.start();
    ASSERT_TRUE(kept.saw({true}));
    server.stop();
    ASSERT_TRUE(kept.saw({true, false}));
    server.start();
    ASSERT_TRUE(kept.saw({true, false, true}));
    EXPECT_TRUE(c->RPC_Stop(true));
    EXPECT_TRUE(dropped.seen().empty());
}

TEST_F(Clients, ARegistrationOutlivesTheClient) {
    auto c = client<m2Types::OpRpcSystemStopAsync>("OpRpcSystemStop");
    auto keep = client<m2Types::OpRpcSystemStopAsync>("OpRpcSystemStop");  // keeps the connection
    connect(*c);
    Listener listener;
    auto registration = c->registerConnectionListener(listener.function());
    // Only the client goes; the registration still held must keep the listener reached when the
    // server stops.
    c.reset();
    server.stop();
    EXPECT_TRUE(m2test::eventually([&] { return !listener.seen().empty() && !listener.seen().back(); }));
}

template <class C>
void expectRefusedAfterClose(C& c, std::function<void(C&)> const& call) {
    c.close();
    // A second close must not throw.
    c.close();
    EXPECT_EQ(messageOf<IllegalStateException>([&] { call(c); }), closedMessage);
    EXPECT_EQ(messageOf<IllegalStateException>([&] { c.asyncConnect(); }), closedMessage);
    EXPECT_EQ(messageOf<IllegalStateException>([&] { c.registerConnectionListener([](bool) {}); }), closedMessage);
    // getZeb is the one use still answered after close.
    EXPECT_NE(c.getZeb(), nullptr);
}

TEST_F(Clients, EveryUseButGetZebIsRefusedAfterClose) {
    auto sync = client<m2Types::OpRpcSystemStopSync>("OpRpcSystemStop");
    auto async = client<m2Types::OpRpcSystemStopAsync>("OpRpcSystemStop");
    ASSERT_TRUE(sync->RPC_Stop(true));
    // The template argument is given because C cannot be deduced from a lambda through the
    // std::function parameter.
    expectRefusedAfterClose<m2Types::OpRpcSystemStopSync>(*sync, [](auto& c) { c.RPC_Stop(true); });
    expectRefusedAfterClose<m2Types::OpRpcSystemStopAsync>(*async, [](auto& c) { c.RPC_Stop(true); });
    // Only the call made before close reached the server.
    EXPECT_EQ(server.lastCall("OpRpcSystemStop").count, 1u);
}

TEST_F(Clients, CloseRacingCallsOnSeveralThreadsRefusesOrCompletesEachCall) {
    m2test::Watchdog const watchdog(60s, "close racing calls");
    auto sync = client<m2Types::OpRpcSystemStopSync>("OpRpcSystemStop", replyTime(5000ms));
    auto async = client<m2Types::OpRpcSystemStopAsync>("OpRpcSystemStop", replyTime(5000ms));
    // Keeps the endpoint's connection, so that every call submitted is answered.
    auto keep = client<m2Types::OpRpcSystemStopAsync>("OpRpcSystemStop");
    connect(*sync);
    std::atomic<int> done{0}, refusedThreads{0}, failed{0};
    std::vector<std::thread> threads;
    // Each thread calls until it is refused.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            // The bound only caps the loop; each thread is expected to end by being refused.
            for (int i = 0; i < 1000000; ++i) try {
                    // Even threads use the sync client and odd ones the async client, two threads
                    // each.
                    if (t % 2 == 0) {
                        if (!sync->RPC_Stop(true)) ++failed;
                    } else {
                        auto f = async->RPC_Stop(true);
                        if (f.wait_for(boost::chrono::seconds(10)) != boost::future_status::ready || !f.get())
                            ++failed;
                    }
                    ++done;
                } catch (IllegalStateException const&) {
                    ++refusedThreads;
                    return;
                } catch (...) {
                    ++failed;
                }
        });
    // At least 20 completed calls first, so close lands while calls are flowing.
    EXPECT_TRUE(m2test::eventually([&] { return done >= 20; }));
    sync->close();
    async->close();
    for (auto& t : threads) t.join();
    EXPECT_EQ(refusedThreads, 4);
    EXPECT_EQ(failed, 0);
}

}  // namespace
