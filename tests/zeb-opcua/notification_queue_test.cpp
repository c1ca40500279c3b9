/*
 * Checks the rules of NotificationQueue: add() returns a Handle that owns one registration, and
 * deliver() runs an entry's stored value unless that entry was cancelled. Destroying a Handle or
 * assigning over it cancels its entry and sets cancelPending. purge() then drops cancelled
 * entries, passes each to its callback and clears the flag. The tests also cover timing: a
 * Handle's destructor waits for a running callback, a purge does not, and a Handle keeps its queue
 * alive.
 */
#include <zeb/opcua/NotificationQueue.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace {

using orv::zeb::opcua::detail::NotificationQueue;
using Queue = NotificationQueue<std::function<void()>>;

// Delivers to every live entry, as the client thread does.
void deliverAll(Queue& queue) {
    // entries() gives the live entries; deliver() takes one entry and a function that is applied
    // to the stored std::function, here simply calling it.
    for (auto const& entry : queue.entries()) Queue::deliver(*entry, [](std::function<void()>& f) { f(); });
}

TEST(NotificationQueue, ADestroyedHandleIsNeverCalledAndIsPurged) {
    auto queue = std::make_shared<Queue>();
    int a = 0, b = 0;
    auto first = queue->add([&] { ++a; });
    auto second = queue->add([&] { ++b; });
    deliverAll(*queue);
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 1);

    { auto gone = std::move(first); }
    // Destroying the moved-to handle cancels the first entry, so the next deliverAll skips it: a
    // stays 1 while b goes to 2.
    EXPECT_TRUE(queue->cancelPending.load());
    deliverAll(*queue);
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 2);

    std::size_t removed = 0;
    // purge calls its function once per removed entry and returns how many went; the second purge
    // finds nothing cancelled and returns 0.
    EXPECT_EQ(queue->purge([&](auto const&) { ++removed; }), 1u);
    EXPECT_EQ(removed, 1u);
    EXPECT_EQ(queue->size(), 1u);
    EXPECT_FALSE(queue->cancelPending.load());
    EXPECT_EQ(queue->purge([](auto const&) {}), 0u);
}

TEST(NotificationQueue, AMovedFromHandleCancelsNothing) {
    auto queue = std::make_shared<Queue>();
    int calls = 0;
    auto handle = queue->add([&] { ++calls; });
    Queue::Handle moved(std::move(handle));
    // A moved-from handle tests false, and destroying it neither sets cancelPending nor stops the
    // moved-to handle's callback.
    EXPECT_FALSE(handle);  // NOLINT(bugprone-use-after-move)
    { Queue::Handle empty(std::move(handle)); }
    EXPECT_FALSE(queue->cancelPending.load());
    deliverAll(*queue);
    EXPECT_EQ(calls, 1);
}

TEST(NotificationQueue, MoveAssignmentCancelsTheOverwrittenRegistration) {
    auto queue = std::make_shared<Queue>();
    int a = 0, b = 0;
    auto first = queue->add([&] { ++a; });
    // Assigning over first cancels the a registration, so a stays 0 and only b runs once.
    first = queue->add([&] { ++b; });
    deliverAll(*queue);
    EXPECT_EQ(a, 0);
    EXPECT_EQ(b, 1);
}

TEST(NotificationQueue, AHandleDestroyedInsideItsOwnCallbackDoesNotDeadlock) {
    auto queue = std::make_shared<Queue>();
    int calls = 0;
    Queue::Handle handle;
    handle = queue->add([&] {
        ++calls;
        // The callback destroys its own handle while it is running; the first delivery returns and
        // the second skips the cancelled entry, so calls stays 1.
        Queue::Handle gone(std::move(handle));
    });
    deliverAll(*queue);
    deliverAll(*queue);
    EXPECT_EQ(calls, 1);
}

TEST(NotificationQueue, OnceTheDestructorReturnedTheCallbackIsNotRunning) {
    auto queue = std::make_shared<Queue>();
    std::atomic<bool> inside{false};
    std::atomic<bool> finished{false};
    std::atomic<int> calls{0};
    auto handle = queue->add([&] {
        ++calls;
        inside = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        finished = true;
    });
    std::thread deliverer([&] { deliverAll(*queue); });
    while (!inside) std::this_thread::yield();
    { auto gone = std::move(handle); }  // waits for the running callback
    // The destructor returned only after the 200 ms callback had ended, so finished is already
    // true.
    EXPECT_TRUE(finished.load());
    deliverer.join();
    deliverAll(*queue);
    EXPECT_EQ(calls.load(), 1);
}

// The client thread keeps entries it has yet to act on (a registration
// command, a delivery): a purge must not free them under it.
TEST(NotificationQueue, APurgedEntryStaysValidForWhoeverStillHoldsIt) {
    auto queue = std::make_shared<Queue>();
    int calls = 0;
    auto handle = queue->add([&] { ++calls; });
    // This extra reference keeps the entry alive after the handle is gone and the purge has
    // removed it.
    std::shared_ptr<Queue::Entry> held = handle.entry;
    { auto gone = std::move(handle); }
    std::shared_ptr<Queue::Entry> removed;
    EXPECT_EQ(queue->purge([&](std::shared_ptr<Queue::Entry> const& e) { removed = e; }), 1u);
    EXPECT_EQ(removed, held);
    EXPECT_TRUE(held->cancelled.load());
    // deliver returns false for a cancelled entry and does not run its callback.
    EXPECT_FALSE(Queue::deliver(*held, [](std::function<void()>& f) { f(); }));
    EXPECT_EQ(calls, 0);
}

// A slow callback holds its entry's mutex for as long as it runs; the client
// thread purging meanwhile must not wait for it.
TEST(NotificationQueue, APurgeDoesNotWaitForARunningCallback) {
    auto queue = std::make_shared<Queue>();
    std::atomic<bool> inside{false};
    std::atomic<bool> release{false};
    auto slow = queue->add([&] {
        inside = true;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    auto other = queue->add([] {});
    // The slow callback runs on this thread, inside deliver, for the entry of the handle named
    // slow.
    std::thread deliverer([&] { Queue::deliver(*slow.entry, [](std::function<void()>& f) { f(); }); });
    while (!inside) std::this_thread::yield();
    { auto gone = std::move(other); }
    EXPECT_EQ(queue->purge([](auto const&) {}), 1u);  // returns while the slow callback still runs
    EXPECT_FALSE(release.load());
    release = true;
    deliverer.join();
}

TEST(NotificationQueue, TheQueueLivesWhileAHandleDoes) {
    std::weak_ptr<Queue> weak;
    Queue::Handle handle;
    {
        auto queue = std::make_shared<Queue>();
        weak = queue;
        handle = queue->add([] {});
    }
    // The handle keeps the queue alive after the last shared_ptr leaves scope; destroying the
    // handle releases it.
    EXPECT_FALSE(weak.expired());
    { auto gone = std::move(handle); }
    EXPECT_TRUE(weak.expired());
}

}  // namespace
