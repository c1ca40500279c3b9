// The event loop's holder: taking and releasing the loop, which thread
// drives it next and how that thread is woken, one iteration of it, and
// callers that wait for their own reply.

#include "ClientImpl.hpp"

namespace orv::zeb::opcua::detail {

namespace {

// A caller named to drive the loop waits in it at most this long at a time,
// so that it looks at its own deadline and the protocol's rule again.
constexpr milliseconds driveSlice{10};

}  // namespace

// ---------------------------------------------------------------- the loop

void OpcUaClient::Impl::takeLoop(Holder who) {
    perturb();
#ifdef ZEB_OPCUA_PERTURB
    if (holder_ != Holder::none) handOverViolated("the loop is taken while another thread holds it");
    if (who == Holder::caller && nextDriver() != Holder::caller)
        handOverViolated("a caller takes the loop without being named to drive it");
#endif
    holder_ = who;
    loopHeldHint_.store(true, std::memory_order_relaxed);
}

void OpcUaClient::Impl::releaseLoop() {
    perturb();
    // Requests still queued (a caller held the loop, or more came during the
    // client thread's round) name the client thread to hand them over.
    holder_ = Holder::none;
    loopHeldHint_.store(false, std::memory_order_relaxed);
    handOn();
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
    return p.stage != Pending::Stage::waiting && !p.done ? firstWaiter_ : nullptr;
}

bool OpcUaClient::Impl::nudge() {
    perturb();
    if (holder_ != Holder::none) {
        // What else the holder waits for comes from the network.
        if (!threadHasWork() || !parked_ || kicked_) return false;
        kicked_ = true;
        return true;
    }
    handOn();
    return false;
}

void OpcUaClient::Impl::handOn() {
    switch (nextDriver()) {
    case Holder::thread:
        if (!onClientThread()) wakeThread();
        break;
    case Holder::caller:
        loneWaiter()->pending->wake.notify_one();
        break;
    case Holder::none:
        if (threadWaitsOff_ && threadDue() < threadWaitsUntil_) wakeThread();
        break;
    }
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
    parked_ = true;
    kicked_ = false;
    lock.unlock();
    perturb();
    UA_EventLoop* const loop = UA_Client_getConfig(client_)->eventLoop;
    UA_DateTime const next = loop->nextCyclicTime(loop);
    UA_DateTime const left = next - UA_DateTime_nowMonotonic();
    clockAhead = left > 0 && left < UA_DATETIME_MSEC ? left : 0;
    // Read by the holder, which alone runs open62541's timers: while
    // nobody holds the loop, the client thread runs them by then. Read
    // before the iteration, it is never later than the timer is due.
    auto const timer = next >= UA_INT64_MAX / 2
                           ? Clock::time_point::max()
                           : Clock::now() + std::chrono::nanoseconds(std::max<UA_DateTime>(left, 0) * 100);
    UA_Client_run_iterate(client_, static_cast<UA_UInt32>(wait.count()));
    clockAhead = 0;
    perturb();
    lock.lock();
    parked_ = false;
    loopTimerAt_ = timer;
}

void OpcUaClient::Impl::wakeReplied(SettledList& replied, Pending const* self) {
    while (!replied.empty()) {
        auto const p = replied.take();
        if (p.get() != self) p->wake.notify_one();
    }
}

void OpcUaClient::Impl::checkBeforeWaiting([[maybe_unused]] Holder me,
                                           [[maybe_unused]] Waiter const* waiter) const {
#ifdef ZEB_OPCUA_PERTURB
    if (stopping_) return;
    // Every deadline is the keeper's to keep, at its own time, whoever waits.
    requests_.forEach([](std::shared_ptr<Pending> const& p) {
        if (!p->done && p->deadline && p->expiry != p->deadline) handOverViolated("a deadline is kept late");
    });
    if (!sendQueue_.empty() && !sending_ && holder_ == Holder::none && nextDriver() != Holder::thread)
        handOverViolated("a request is queued and nobody is to send it");
    if (holder_ != Holder::none) return;
    Holder const next = nextDriver();
    if (next == me && (me == Holder::thread || loneWaiter() == waiter))
        handOverViolated("a thread named to drive the loop waits off it");
    // Nobody named: the client thread must look again by its own due time,
    // the look at an idle connection among them, so that no connection
    // goes unwatched.
    if (next != Holder::none || !connected_ || watchIdle_) return;
    if (me == Holder::thread && !idleLookAt_) handOverViolated("an idle connection is left unwatched");
    if (me == Holder::caller && threadWaitsOff_ && (!idleLookAt_ || threadWaitsUntil_ > *idleLookAt_))
        handOverViolated("an idle connection is left unwatched");
#endif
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
    // One more caller waiting: who drives the loop next may change.
    bool const kick = nudge();
    if (kick) {
        lock.unlock();
        waker_.wake();
        lock.lock();
    }
    awaitReplyOf(lock, pending, waiter, deadline);
}

void OpcUaClient::Impl::awaitAnnounced(std::shared_ptr<Pending> const& pending, Waiter& waiter,
                                       Clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (waiter.pending != pending.get() || pending->waiter != &waiter) return;  // not listed (refused)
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
            // Requests others queue meanwhile are the client thread's, named
            // at release (and this wait ended for them).
            takeLoop(Holder::caller);
            auto const left = std::chrono::floor<milliseconds>(deadline - now);
            iterateLoop(lock, std::min(left, driveSlice));
            SettledList replied = std::move(replied_);
            releaseLoop();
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
    bool const kick = stopAwaiting(lock, *pending, waiter);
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
    lock.unlock();
    if (kick) waker_.wake();
}

bool OpcUaClient::Impl::stopAwaiting(std::unique_lock<std::mutex>& lock, Pending& pending, Waiter& waiter) {
    delist(waiter);
    pending.awaited = false;
    // Its request may still be a view of this caller's items, which go
    // when it returns. Ended (its deadline), it is not sent: the sender
    // skips it. Still queued, it gets a copy of its own. Being handed over,
    // the sender is waited for, which hands over a batch of bounded size.
    if (pending.view && pending.stage == Pending::Stage::queued) {
        if (!pending.done) {
            try {
                pending.encoded = encode(pending.view, pending.requestType);
            } catch (std::exception const&) {
                // Not to be had for want of memory: it is not sent.
                std::vector<std::shared_ptr<Pending>> failed;
                pending.view = nullptr;
                failDecided(pending, UA_STATUSCODE_BADOUTOFMEMORY, failed);
                lock.unlock();
                settleFailed(failed, "");
                lock.lock();
            }
        }
        pending.view = nullptr;
    }
    if (pending.view) {
        Waiter handed;
        handed.pending = &pending;
        pending.waiter = &handed;
        pending.wake.wait(lock, [&] { return pending.view == nullptr; });
        perturb();
        pending.waiter = nullptr;
    }
    // Its deadline stays with the keeper, which fails it then unless the
    // reply comes first.
    // One caller fewer waiting: another may be named to drive now.
    return nudge();
}

}  // namespace orv::zeb::opcua::detail
