// The event loop's holder: taking and releasing the loop, which thread
// drives it next and how that thread is woken, one iteration of it, and
// callers that drive it while they wait for their own reply.

#include "ClientImpl.hpp"

namespace orv::zeb::opcua::detail {

namespace {

// A caller named to drive the loop waits in it at most this long at a time,
// so that closing the client never waits longer for it.
constexpr milliseconds driveSlice{10};

}  // namespace

// ---------------------------------------------------------------- the loop

void OpcUaClient::Impl::takeLoop(Holder who) {
    perturb();
    holder_ = who;
    loopTaken_.store(true, std::memory_order_relaxed);
}

void OpcUaClient::Impl::releaseLoop(std::unique_lock<std::mutex>& lock) {
    sendQueued(lock);
    perturb();
    holder_ = Holder::none;
    loopTaken_.store(false, std::memory_order_relaxed);
    wakeNextDriver();
}

OpcUaClient::Impl::Holder OpcUaClient::Impl::nextDriver() const {
    if (threadHasWork()) return Holder::thread;
    if (loneWaiter()) return Holder::caller;
    if (!idle()) return Holder::thread;
    return Holder::none;
}

Waiter* OpcUaClient::Impl::loneWaiter() const {
    if (awaiting_ != 1) return nullptr;
    Pending const& p = *firstWaiter_->pending;
    return p.stage == Pending::Stage::sent && !p.done ? firstWaiter_ : nullptr;
}

bool OpcUaClient::Impl::nudge() {
    perturb();
    if (holder_ != Holder::none) {
        if (!parked_ || kicked_) return false;
        kicked_ = true;
        return true;
    }
    wakeNextDriver();
    return false;
}

void OpcUaClient::Impl::wakeNextDriver() {
    switch (nextDriver()) {
    case Holder::thread:
        if (!onClientThread()) wakeThread();
        break;
    case Holder::caller:
        loneWaiter()->pending->wake.notify_one();
        break;
    case Holder::none:
        break;
    }
}

bool OpcUaClient::Impl::wakeThreadFor(Clock::time_point due) {
    if (onClientThread()) return false;  // it looks at what is due before it waits again
    if (threadWaitsOff_) {
        if (due < threadWaitsUntil_) wakeThread();
        return false;
    }
    if (holder_ == Holder::thread && parked_ && !kicked_ && due < parkedUntil_) {
        kicked_ = true;
        return true;
    }
    return false;
}

namespace {

// open62541 waits for the network in whole milliseconds, rounded down: with
// one of its timers under a millisecond away it does not wait at all, and
// an iteration returns at once, again and again until the timer is due.
// Such an iteration is run with the loop's clock set ahead to the timer
// instead: the timer runs at once, up to a millisecond early. The clock is
// the driving thread's own, back in step once the iteration is over.
thread_local UA_DateTime clockAhead = 0;

}  // namespace

UA_DateTime loopClock(UA_EventLoop*) {
    return UA_DateTime_nowMonotonic() + clockAhead;
}

void OpcUaClient::Impl::iterateLoop(std::unique_lock<std::mutex>& lock, milliseconds wait) {
    sendQueued(lock);
    parked_ = true;
    kicked_ = false;
    parkedUntil_ = Clock::now() + wait;
    lock.unlock();
    perturb();
    UA_EventLoop* const loop = UA_Client_getConfig(client_)->eventLoop;
    UA_DateTime const left = loop->nextCyclicTime(loop) - UA_DateTime_nowMonotonic();
    clockAhead = left > 0 && left < UA_DATETIME_MSEC ? left : 0;
    UA_Client_run_iterate(client_, static_cast<UA_UInt32>(wait.count()));
    clockAhead = 0;
    perturb();
    lock.lock();
    parked_ = false;
}

void OpcUaClient::Impl::wakeReplied(SettledList& replied, Pending const* self) {
    while (!replied.empty()) {
        auto const p = replied.take();
        if (p.get() != self) p->wake.notify_one();
    }
}

// ---------------------------------------------------------------- waiting callers

void OpcUaClient::Impl::startAwaiting(Pending& pending, Waiter& waiter) {
    pending.awaited = true;
    enlist(waiter, pending);
}

void OpcUaClient::Impl::await(std::shared_ptr<Pending> const& pending, Clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (pending->done || pending->awaited || pending->waiter || stopping_) return;
    Waiter waiter;
    startAwaiting(*pending, waiter);
    // With the loop free, whoever is now to drive it is woken; a holder
    // hands the loop on by the same rule when it releases it.
    if (holder_ == Holder::none) (void)nudge();
    awaitReplyOf(lock, pending, waiter, deadline);
}

void OpcUaClient::Impl::awaitReplyOf(std::unique_lock<std::mutex>& lock, std::shared_ptr<Pending> const& pending,
                                     Waiter& waiter, Clock::time_point deadline) {
    // open62541 waits in whole milliseconds: the last one before the
    // deadline is waited out here instead, never past it.
    auto const mayDrive = [&] {
        return holder_ == Holder::none && nextDriver() == Holder::caller && loneWaiter() == &waiter &&
               Clock::now() + milliseconds(1) <= deadline;
    };
    while (!pending->done && !stopping_) {
        auto const now = Clock::now();
        if (now >= deadline) break;
        if (mayDrive()) {
            // Named to drive: this caller's reply reaches it with no
            // hand-over; what came for others is handed on at release.
            takeLoop(Holder::caller);
            auto const left = std::chrono::floor<milliseconds>(deadline - now);
            iterateLoop(lock, std::min(left, driveSlice));
            SettledList replied = std::move(replied_);
            releaseLoop(lock);
            if (!replied.empty()) {
                lock.unlock();
                wakeReplied(replied, pending.get());
                lock.lock();
            }
            continue;
        }
        // Woken by the reply, by being named to drive, or by the deadline
        // (its last millisecond it waits out: it no longer drives then).
        if (Clock::now() + milliseconds(1) <= deadline) checkBeforeWaiting(Holder::caller, &waiter);
        waitUntil(pending->wake, lock, deadline, [&] { return pending->done || stopping_ || mayDrive(); });
        perturb();
    }
    delist(waiter);
    pending->awaited = false;
    // Its request may still wait for the holder to hand it over from this
    // caller's items.
    if (pending->view) waitUntilHanded(lock, *pending);
    // One caller fewer waiting: another may be named to drive now.
    bool const kick = holder_ == Holder::none && nudge();
    if (pending->answered) {
        // The reply came while this thread waited: it is this thread's to
        // hand over (failures were handed over where they happened).
        lock.unlock();
        if (kick) waker_.wake();
        try {
            pending->complete();
        } catch (...) {
            // Nothing can be attached to a future its caller waits on.
        }
        return;
    }
    // Given up: the client thread takes the request back, to time out a
    // little later unless the reply comes first; not at once, so that this
    // caller's own wait has surely ended by then.
    bool wake = false;
    if (!pending->done && pending->deadline && !pending->expiry) {
        pending->expiry = Clock::now() + waitedGrace;
        deadlines_.emplace(*pending->expiry, pending->id);
        wake = wakeThreadFor(*pending->expiry);
    }
    lock.unlock();
    if (kick || wake) waker_.wake();
}

}  // namespace orv::zeb::opcua::detail
