// Requests: admission into the bounded backlog, sending in submission order,
// deadlines, and callers that wait for their own reply.

#include "ClientImpl.hpp"

#include <limits>

#include <log4cplus/loggingmacros.h>

#include <zeb/exceptions.hpp>

namespace orv::zeb::opcua::detail {

namespace {

// Requests without a deadline of their own that cannot be sent for want of a
// connection fail after this long, so that nothing waits for ever unseen.
constexpr milliseconds unsentExpiry{5000};
// A waiting caller drives the event loop in slices of at most this long, so
// that closing the client never waits longer for it.
constexpr milliseconds driveSlice{10};
// A request whose caller waits for it is timed out by the client only this
// long after its deadline: the caller's own wait always ends first, so the
// timeout it reports is its own.
constexpr milliseconds waitedGrace{250};
// The number of requests refused for want of room is logged at most this
// often.
constexpr std::chrono::seconds dropLogInterval{1};
// open62541 gives up on a request after its timeoutHint and then treats the
// late reply as a protocol error that closes the connection; deadlines are
// kept here instead, so open62541 is told to wait as long as it can.
constexpr UA_UInt32 noTimeoutHint = std::numeric_limits<UA_UInt32>::max();

// Waits on `cv` until `ready()` or `deadline`; a deadline too far for the
// condition variable's arithmetic is no limit.
template <class Predicate>
bool waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Clock::time_point deadline,
               Predicate ready) {
    if (deadline - Clock::now() > std::chrono::hours(24 * 365 * 100)) {
        cv.wait(lock, ready);
        return true;
    }
    return cv.wait_until(lock, deadline, ready);
}

std::string closedMessage(std::string const& endpoint) {
    return "OPC UA client of " + endpoint + " closed";
}

}  // namespace

std::chrono::steady_clock::time_point deadlineAfter(std::chrono::nanoseconds timeout) {
    auto const now = Clock::now();
    // The clock counts from boot, so only a positive timeout can leave its
    // range.
    if (timeout > Clock::time_point::max() - now) return Clock::time_point::max();
    return now + std::chrono::duration_cast<Clock::duration>(timeout);
}

namespace waiting {
std::optional<std::chrono::steady_clock::time_point>& currentDeadline() {
    thread_local std::optional<std::chrono::steady_clock::time_point> deadline;
    return deadline;
}
}  // namespace waiting

void OpcUaClient::Impl::submit(std::shared_ptr<Pending> const& pending, void* request, Submission const& how) {
    // The client thread never waits for room or a connection: it is the one
    // that makes them.
    bool const waits = (how.waited || how.mustSend) && !onClientThread();
    if (waits) {
        if (!waitForRoom(pending, how)) return;
    } else if (noRoom_.load(std::memory_order_relaxed)) {
        // A flood of requests nobody waits for is refused without a lock.
        drop(*pending);
        return;
    }
    bool const out = enqueue(pending, request, how, !waits);
    if (how.mustSend && !out) waitUntilSent(pending, how);
}

void OpcUaClient::Impl::updateRoom() {
    noRoom_.store(outstanding() >= options_.maxOutstanding || waitingForRoom_ > 0, std::memory_order_relaxed);
}

void OpcUaClient::Impl::drop(Pending& pending) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    reportDropped();
    pending.fail(asBoostException(std::runtime_error(std::string("OPC UA ") + pending.what + " on " + endpoint_ +
                                                     " dropped: no room among the " +
                                                     std::to_string(options_.maxOutstanding) +
                                                     " requests allowed outstanding")));
}

bool OpcUaClient::Impl::waitForRoom(std::shared_ptr<Pending> const& pending, Submission const& how) {
    // Room, and no caller before this one waiting for it: enqueue() takes
    // the client's lock once for all (and finds out whether it closed).
    if (!noRoom_.load(std::memory_order_relaxed)) return true;
    std::unique_lock<std::mutex> lock(mutex_);
    auto const full = [this] { return outstanding() >= options_.maxOutstanding; };
    if (!stopping_ && full()) {
        // Waiting callers go first: requests nobody waits for are refused
        // while one waits, so floods of them cannot starve it.
        ++waitingForRoom_;
        updateRoom();
        Clock::time_point const until = how.mustSend ? how.sendDeadline : how.deadline.value_or(Clock::time_point::max());
        waitUntil(room_, lock, until, [&] { return stopping_ || !full(); });
        --waitingForRoom_;
        updateRoom();
        // Room for more than this one: the next caller waiting for it goes too.
        if (!full()) roomFreed();
        if (!stopping_ && full()) {
            TimeoutException const error(std::string("OPC UA ") + pending->what + " on " + endpoint_ +
                                         " could not be submitted before its deadline: " +
                                         std::to_string(outstanding()) + " requests outstanding");
            lock.unlock();
            if (how.mustSend) throw error;
            pending->fail(asBoostException(error));
            return false;
        }
    }
    if (stopping_) {
        lock.unlock();
        if (how.mustSend) throw std::runtime_error(closedMessage(endpoint_));
        pending->fail(asBoostException(std::runtime_error(closedMessage(endpoint_))));
        return false;
    }
    return true;
}

void OpcUaClient::Impl::submitAndAwait(std::shared_ptr<Pending> const& pending, void* request, Submission const& how,
                                       Clock::time_point deadline) {
    bool const waits = how.waited && !onClientThread();
    if (!waits) {
        submit(pending, request, how);
        return;
    }
    if (!waitForRoom(pending, how)) return;
    Waiter waiter;
    enqueue(pending, request, how, false, &waiter);
    std::unique_lock<std::mutex> lock(mutex_);
    if (waiter.pending) awaitReplyOf(lock, pending, waiter, deadline);
}

bool OpcUaClient::Impl::enqueue(std::shared_ptr<Pending> const& pending, void* request, Submission const& how,
                                bool checkRoom, Waiter* waiter) {
    // A caller that does not wait for its request leaves a copy when the
    // loop is taken: made here, outside the lock, when that looks likely.
    if (!waiter && loopTaken_.load(std::memory_order_relaxed))
        pending->encoded = EncodedRequest::of(request, pending->requestType, buffers_);
    std::unique_lock<std::mutex> lock(mutex_);
    if (stopping_) {
        lock.unlock();
        if (how.mustSend) throw std::runtime_error(closedMessage(endpoint_));
        pending->fail(asBoostException(std::runtime_error(closedMessage(endpoint_))));
        return false;
    }
    if (checkRoom && (outstanding() >= options_.maxOutstanding || waitingForRoom_ > 0)) {
        lock.unlock();
        drop(*pending);
        return false;
    }
    pending->id = nextId_++;
    if (waiter) startAwaiting(*pending, *waiter);
    pending->deadline = how.deadline;
    pending->expiry = how.deadline;
    if (how.waited && pending->expiry)
        pending->expiry = *pending->expiry > Clock::time_point::max() - waitedGrace ? Clock::time_point::max()
                                                                                    : *pending->expiry + waitedGrace;
    if (!connected_) {
        // It waits for the connection, behind everything submitted before:
        // keep a copy of its own, the caller's items may go as soon as this
        // returns.
        if (!pending->encoded) pending->encoded = EncodedRequest::of(request, pending->requestType, buffers_);
        if (!pending->expiry) pending->expiry = Clock::now() + unsentExpiry;
        requests_.add(pending, pending->id);
        ++unsent_;
        updateRoom();
        deadlines_.emplace(*pending->expiry, pending->id);
        bool const wake = mustWake(*pending->expiry);
        lock.unlock();
        if (wake) waker_.wake();
        return false;
    }
    // Connected and nothing waiting for the connection: out at once, in
    // order. When no thread holds the loop this one hands the request to
    // open62541 now, from the caller's items; otherwise the loop's holder
    // does when it comes out of its wait, from the copy, or from the
    // caller's items while the caller waits for its reply.
    pending->sent = true;
    requests_.add(pending, pending->id);
    updateRoom();
    bool wake = false;
    if (pending->expiry) {
        deadlines_.emplace(*pending->expiry, pending->id);
        wake = mustWake(*pending->expiry);
    }
    if (!pending->encoded) {
        if (driving_ && !waiter) {
            // The loop was free a moment ago: the copy is made now.
            pending->encoded = EncodedRequest::of(request, pending->requestType, buffers_);
        } else {
            pending->view = request;
            pending->handed = false;
        }
    }
    sendQueue_.push_back(pending);
    if (!driving_) {
        takeLoop();
        sendQueued(lock);
        leaveAfterSending();
    } else if (!kicked_) {
        kicked_ = true;
        wake = true;
    }
    lock.unlock();
    if (wake) waker_.wake();
    return true;
}

void OpcUaClient::Impl::leaveAfterSending() {
    leaveLoop();
    // Whoever waits for the loop takes it: a caller waiting alone for its
    // reply, or the client thread unless the loop is left to callers for
    // now anyway.
    handOverLoop();
    if (threadWaitsForLoop_ && (stopping_ || awaiting_ > 1 || Clock::now() >= callerSeenAt_ + callersTurn))
        wake_.notify_all();
}

void OpcUaClient::Impl::waitUntilHanded(std::unique_lock<std::mutex>& lock, Pending& pending) {
    pending.waitsForHand = true;
    pending.wake.wait(lock, [&] { return pending.handed; });
    pending.waitsForHand = false;
}

void OpcUaClient::Impl::sendQueued(std::unique_lock<std::mutex>& lock) {
    std::vector<std::shared_ptr<Pending>> batch;
    while (!sendQueue_.empty()) {
        batch.swap(sendQueue_);
        kicked_ = false;
        if (stopping_) {
            // Nothing is sent once the client closes: the requests fail with
            // the rest of what is open.
            for (auto const& p : batch) {
                p->handed = true;
                p->view = nullptr;
                if (p->waitsForHand) p->wake.notify_one();
            }
            batch.clear();
            break;
        }
        lock.unlock();
        std::lock_guard<std::mutex> sending(sendMutex_);
        dispatch(batch, lock);
    }
}

void OpcUaClient::Impl::waitUntilSent(std::shared_ptr<Pending> const& pending, Submission const& how) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (pending->sent || pending->done) return;
    if (!onClientThread()) {
        Waiter waiter;
        enlist(waiter, *pending, false);
        waitUntil(pending->wake, lock, how.sendDeadline, [&] { return pending->sent || pending->done || stopping_; });
        delist(waiter);
    }
    if (pending->sent || pending->done) return;
    bool const closing = stopping_;
    // Not sent in time: it never will be.
    forget(*pending);
    pending->done = true;
    lock.unlock();
    if (closing) throw std::runtime_error(closedMessage(endpoint_));
    throw TimeoutException(std::string("OPC UA ") + pending->what + " on " + endpoint_ +
                           " could not be sent before its deadline: not connected");
}

void OpcUaClient::Impl::dispatch(std::vector<std::shared_ptr<Pending>>& batch, std::unique_lock<std::mutex>& lock) {
    // A request kept encoded is decoded here, by the thread that hands it
    // over, which frees it too.
    alignas(std::max_align_t) unsigned char storage[512];
    for (auto const& p : batch) {
        void* request = p->view;
        if (!request) {
            request = p->requestType->memSize <= sizeof storage ? static_cast<void*>(storage) : UA_new(p->requestType);
            p->sendStatus = request ? p->encoded.decodeInto(request, p->requestType) : UA_STATUSCODE_BADOUTOFMEMORY;
            if (p->sendStatus != UA_STATUSCODE_GOOD) {
                if (request != storage) UA_free(request);
                continue;
            }
        }
        static_cast<UA_RequestHeader*>(request)->timeoutHint = noTimeoutHint;  // every request starts with its header
        p->sendStatus = __UA_Client_AsyncService(client_, request, p->requestType, &Impl::onResponse, p->responseType,
                                                 keyToPointer(p->id), nullptr);
        if (request != p->view) {
            UA_clear(request, p->requestType);
            if (request != storage) UA_free(request);
        }
        p->encoded.release();
    }
    std::vector<std::shared_ptr<Pending>> failed;
    lock.lock();
    for (auto& p : batch) {
        p->view = nullptr;
        p->handed = true;
        if (p->waitsForHand) p->wake.notify_one();
        if (p->sendStatus == UA_STATUSCODE_GOOD) continue;
        // open62541 will not call back: the request ends here.
        forget(*p);
        if (!p->done) {
            p->done = true;
            wakeWaiter(*p);
            failed.push_back(std::move(p));
        }
    }
    batch.clear();
    if (failed.empty()) return;
    lock.unlock();
    for (auto& p : failed) {
        // The request of another caller, perhaps: settled where completions are.
        auto const error = asBoostException(std::runtime_error(std::string("OPC UA ") + p->what + " on " + endpoint_ +
                                                               " could not be sent: " + statusName(p->sendStatus)));
        settleLater({std::move(p)}, error);
    }
    lock.lock();
}

void OpcUaClient::Impl::flushBacklog() {
    std::lock_guard<std::mutex> sending(sendMutex_);
    std::unique_lock<std::mutex> lock(mutex_);
    // Requests queued for sending before the connection was lost are older
    // than any that waited for it: they go first. No request is queued
    // while the client is not connected.
    std::vector<std::shared_ptr<Pending>> toSend;
    toSend.swap(sendQueue_);
    while (unsent_ > 0 || !toSend.empty()) {
        toSend.reserve(toSend.size() + unsent_);
        requests_.forEach([&](std::shared_ptr<Pending> const& pending) {
            if (pending->sent) return;
            pending->sent = true;
            if (!pending->deadline) {
                // The expiry only guarded the wait for a connection.
                deadlines_.erase({*pending->expiry, pending->id});
                pending->expiry.reset();
            }
            toSend.push_back(pending);
        });
        unsent_ = 0;
        lock.unlock();
        dispatch(toSend, lock);
        // Requests submitted meanwhile waited for the connection too: they
        // go in the next round.
    }
    // Only now may callers send directly: nothing submitted before them is
    // left behind.
    connected_ = true;
    // Every waiting caller's request is out now: some may drive the loop.
    for (Waiter* w = firstWaiter_; w; w = w->next) w->pending->wake.notify_one();
}

void OpcUaClient::Impl::forget(Pending& pending) {
    if (pending.expiry) deadlines_.erase({*pending.expiry, pending.id});
    if (requests_.take(pending.id)) {
        if (!pending.sent) --unsent_;
        roomFreed();
    }
    updateRoom();
}

void OpcUaClient::Impl::enlist(Waiter& waiter, Pending& pending, bool forReply) {
    waiter.pending = &pending;
    waiter.forReply = forReply;
    waiter.prev = lastWaiter_;
    waiter.next = nullptr;
    (lastWaiter_ ? lastWaiter_->next : firstWaiter_) = &waiter;
    lastWaiter_ = &waiter;
    pending.waiter = &waiter;
}

void OpcUaClient::Impl::delist(Waiter& waiter) {
    (waiter.prev ? waiter.prev->next : firstWaiter_) = waiter.next;
    (waiter.next ? waiter.next->prev : lastWaiter_) = waiter.prev;
    if (waiter.pending->waiter == &waiter) waiter.pending->waiter = nullptr;
}

void OpcUaClient::Impl::handOverLoop() {
    if (driving_) return;
    if (awaiting_ > 1) {
        // The client thread's to drive for them all.
        wake_.notify_all();
        return;
    }
    for (Waiter* w = firstWaiter_; w; w = w->next) {
        if (w->forReply && w->pending->sent && !w->pending->done) {
            w->pending->wake.notify_one();
            return;
        }
    }
}

void OpcUaClient::Impl::wakeEveryone() {
    room_.notify_all();
    for (Waiter* w = firstWaiter_; w; w = w->next) w->pending->wake.notify_one();
}

void OpcUaClient::Impl::processDeadlines(Clock::time_point now) {
    std::vector<std::shared_ptr<Pending>> expired;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
            auto const id = deadlines_.begin()->second;
            deadlines_.erase(deadlines_.begin());
            Pending* const found = requests_.find(id);
            if (!found || found->done) continue;
            Pending& pending = *found;
            pending.expiry.reset();
            // Its caller is still waiting and reports the timeout itself; the
            // deadline is indexed again when it stops waiting.
            if (pending.awaited) continue;
            pending.done = true;
            // A request never sent ends here; one sent stays outstanding
            // until open62541 calls back, and its reply is then dropped.
            if (!pending.sent) {
                --unsent_;
                expired.push_back(requests_.take(id));
                updateRoom();
                roomFreed();
            } else {
                expired.push_back(pending.shared_from_this());
            }
            wakeWaiter(pending);
        }
    }
    for (auto& pending : expired) {
        std::string message = std::string("OPC UA ") + pending->what + " on " + endpoint_ + " timed out";
        if (!pending->sent) message += " before it could be sent: not connected";
        settleLater({std::move(pending)}, asBoostException(TimeoutException(message)));
    }
}

void OpcUaClient::Impl::reportDropped() {
    std::int64_t const now = Clock::now().time_since_epoch().count();
    std::int64_t last = droppedLoggedAt_.load(std::memory_order_relaxed);
    if (last != 0 && now - last < std::chrono::nanoseconds(dropLogInterval).count()) return;
    if (!droppedLoggedAt_.compare_exchange_strong(last, now)) return;  // another thread logs
    std::size_t const count = dropped_.exchange(0);
    if (count != 0)
        LOG4CPLUS_WARN(transportLogger(), count << " request(s) to " << endpoint_ << " dropped: no room among the "
                                                << options_.maxOutstanding << " requests allowed outstanding");
}

void OpcUaClient::Impl::startAwaiting(Pending& pending, Waiter& waiter) {
    pending.awaited = true;
    // From a second caller waiting on, the client thread drives the loop.
    if (++awaiting_ == 2 && !driving_) wake_.notify_all();
    enlist(waiter, pending, true);
    // The client thread leaves the loop to callers for a while from now,
    // also when it holds the loop at this moment and this caller's reply
    // reaches it first.
    callerSeenAt_ = Clock::now();
}

void OpcUaClient::Impl::await(std::shared_ptr<Pending> const& pending, Clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (pending->done || pending->awaited || pending->waiter || stopping_) return;
    Waiter waiter;
    startAwaiting(*pending, waiter);
    awaitReplyOf(lock, pending, waiter, deadline);
}

void OpcUaClient::Impl::awaitReplyOf(std::unique_lock<std::mutex>& lock, std::shared_ptr<Pending> const& pending,
                                     Waiter& waiter, Clock::time_point deadline) {
    std::vector<std::shared_ptr<Pending>> replied;
    while (!pending->done && !stopping_) {
        auto const now = Clock::now();
        if (now >= deadline) break;
        // open62541 waits in whole milliseconds: the last one before the
        // deadline is waited out here instead, never past it.
        auto const left = std::chrono::floor<milliseconds>(deadline - now);
        if (pending->sent && !driving_ && left.count() > 0 && awaiting_ == 1) {
            // Nobody drives the connection and no other caller waits: do
            // it here, so the reply wakes this thread and no other.
            takeLoop();
            sendQueued(lock);
            lock.unlock();
            auto const slice = std::min(left, driveSlice);
            UA_Client_run_iterate(client_, static_cast<UA_UInt32>(slice.count()));
            lock.lock();
            sendQueued(lock);
            leaveLoop();
            callerSeenAt_ = Clock::now();
            // What came for others is the client thread's to deliver.
            if (!inbox_.empty() || stopping_) wake_.notify_all();
            if (!replied_.empty()) {
                replied.swap(replied_);
                lock.unlock();
                wakeReplied(replied);
                lock.lock();
            }
            continue;
        }
        // Woken by the reply, by the loop coming free (while there is time
        // to drive it), or by the deadline.
        waitUntil(pending->wake, lock, deadline, [&] {
            return pending->done || stopping_ || (left.count() > 0 && pending->sent && !driving_ && awaiting_ == 1);
        });
    }
    delist(waiter);
    pending->awaited = false;
    --awaiting_;
    // Its request may still wait for the thread that sends to encode it
    // from this caller's items.
    if (!pending->handed) waitUntilHanded(lock, *pending);
    // The loop is free now unless another caller drives it: the next
    // waiting caller whose request is out may take it.
    handOverLoop();
    if (pending->done) {
        // The reply came while this thread waited: it is this thread's to
        // hand over (failures were handed over where they happened).
        if (pending->response) {
            lock.unlock();
            try {
                pending->complete();
            } catch (...) {
                // Nothing can be attached to a future its caller waits on.
            }
        }
        return;
    }
    // Given up: the client thread takes the request back, to time out a
    // little later unless the reply comes first; not at once, so that this
    // caller's own wait has surely ended by then.
    if (pending->deadline && !pending->expiry) {
        pending->expiry = Clock::now() + waitedGrace;
        deadlines_.emplace(*pending->expiry, pending->id);
        if (mustWake(*pending->expiry)) {
            lock.unlock();
            waker_.wake();
        }
    }
}

}  // namespace orv::zeb::opcua::detail
