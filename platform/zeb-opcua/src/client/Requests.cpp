// Requests: admission into the bounded backlog, the sender's role and
// sending in submission order, waiting for a connection.

#include "ClientImpl.hpp"

#include <algorithm>
#include <limits>

#include <log4cplus/loggingmacros.h>

#include <zeb/exceptions.hpp>

namespace orv::zeb::opcua::detail {

namespace {

// Requests without a deadline of their own that cannot be sent for want of a
// connection fail after this long, so that nothing waits for ever unseen
// (a call waits for its own submit deadline instead).
constexpr milliseconds unsentExpiry{5000};
// The client thread hands others' requests over in batches of at most this
// many bytes, or a larger request alone, and lets each batch's callers go
// before it takes the next: a caller whose wait ends while its request is
// being handed over waits for no more than this of others' encoding.
constexpr std::size_t batchBytes = 256 * 1024;
// The number of requests refused for want of room is logged at most this
// often.
constexpr std::chrono::seconds dropLogInterval{1};

std::string closedMessage(std::string const& endpoint) {
    return "OPC UA client of " + endpoint + " closed";
}

std::string mebibytes(std::size_t bytes) {
    return std::to_string((bytes + (std::size_t{1} << 19)) >> 20) + " MiB";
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

// ---------------------------------------------------------------- submission

void OpcUaClient::Impl::submit(std::shared_ptr<Pending> const& pending, void* request, Submission const& how,
                               Waiter* announced) {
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
    bool const out = enqueue(pending, request, how, !waits, waits ? announced : nullptr);
    if (how.mustSend && !out) waitUntilSent(pending, how);
}

EncodedRequest OpcUaClient::Impl::encode(void const* request, UA_DataType const* type) const {
    return EncodedRequest::of(request, type, copies_);
}

std::size_t OpcUaClient::Impl::keptBytes() const {
    return copies_->held.load(std::memory_order_relaxed) + outbox_.waiting();
}

bool OpcUaClient::Impl::full() const {
    // Nothing kept: the request goes, whatever its size.
    return outstanding() >= options_.maxOutstanding || keptBytes() >= options_.maxKeptBytes;
}

void OpcUaClient::Impl::updateRoom() {
    noRoom_.store(full() || waitingForRoom_ > 0, std::memory_order_relaxed);
}

void OpcUaClient::Impl::bytesDrained() {
    // Cheap unless room is short: only then may the bytes gone give some.
    if (!noRoom_.load(std::memory_order_relaxed)) return;
    std::lock_guard<std::mutex> lock(mutex_);
    updateRoom();
    if (!full()) roomFreed();
}

std::string OpcUaClient::Impl::noRoomMessage() const {
    return "no room among the " + std::to_string(options_.maxOutstanding) + " requests and " +
           mebibytes(options_.maxKeptBytes) + " allowed outstanding";
}

void OpcUaClient::Impl::drop(Pending& pending) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    reportDropped();
    pending.fail(asBoostException(std::runtime_error(std::string("OPC UA ") + pending.what + " on " + endpoint_ +
                                                     " dropped: " + noRoomMessage())));
}

void OpcUaClient::Impl::refuse(std::shared_ptr<Pending> const& pending, Submission const& how,
                               std::exception const& error) {
    std::string const message = std::string("OPC UA ") + pending->what + " on " + endpoint_ +
                                " could not be submitted: " + error.what();
    if (how.mustSend) throw std::runtime_error(message);
    pending->fail(asBoostException(std::runtime_error(message)));
}

bool OpcUaClient::Impl::waitForRoom(std::shared_ptr<Pending> const& pending, Submission const& how) {
    // Room, and no caller before this one waiting for it: enqueue() takes
    // the client's lock once for all (and finds out whether it closed).
    if (!noRoom_.load(std::memory_order_relaxed)) return true;
    std::unique_lock<std::mutex> lock(mutex_);
    if (!stopping_ && full()) {
        // Waiting callers go first: requests nobody waits for are refused
        // while one waits, so floods of them cannot starve it.
        ++waitingForRoom_;
        updateRoom();
        Clock::time_point const until = how.mustSend ? how.sendDeadline : how.deadline.value_or(Clock::time_point::max());
        checkBeforeWaiting(Holder::caller, nullptr);
        waitUntil(room_, lock, until, [&] { return stopping_ || !full(); });
        perturb();
        --waitingForRoom_;
        updateRoom();
        // Room for more than this one: the next caller waiting for it goes too.
        if (!full()) roomFreed();
        if (!stopping_ && full()) {
            TimeoutException const error(std::string("OPC UA ") + pending->what + " on " + endpoint_ +
                                         " could not be submitted before its deadline: " +
                                         std::to_string(outstanding()) + " requests and " + mebibytes(keptBytes()) +
                                         " outstanding");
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
    enqueue(pending, request, how, false, &waiter, true);
    std::unique_lock<std::mutex> lock(mutex_);
    // The first stretch of the wait only, on a thread that checks for
    // interruptions between stretches: the rest is the caller's awaitReply,
    // which makes the check with no lock held.
    if (waiter.pending) awaitReplyOf(lock, pending, waiter, interruption::sliceEnd(deadline));
}

bool OpcUaClient::Impl::enqueue(std::shared_ptr<Pending> const& pending, void* request, Submission const& how,
                                bool checkRoom, Waiter* waiter, bool itemsStay) {
    // A request this thread cannot hand over at once (another thread sends,
    // or there is no connection) needs a copy of its own: made outside the
    // lock, here when that looks likely and below when it turns out so. A
    // request handed over from its caller's items is checked the same way:
    // open62541 closes the connection, everyone's, on a request it cannot
    // encode. Nothing is registered before the request is complete, so a
    // copy that fails leaves nothing behind.
    // A request bound to the connection is refused, not kept, when there is
    // none (but before the first).
    bool const connectedNow = connectedHint_.load(std::memory_order_relaxed);
    bool const likelyCopy =
        (!connectedNow && !how.connectionBound) ||
        (!itemsStay && (sendingHint_.load(std::memory_order_relaxed) || loopHeldHint_.load(std::memory_order_relaxed)));
    try {
        if (likelyCopy) {
            pending->encoded = encode(request, pending->requestType);
            pending->bytes = pending->encoded.size();
        } else {
            pending->bytes = EncodedRequest::check(request, pending->requestType);
        }
    } catch (std::exception const& e) {
        refuse(pending, how, e);
        return false;
    }
    perturb();
    std::unique_lock<std::mutex> lock(mutex_);
    bool sendNow = false;
    for (;;) {
        if (stopping_) {
            lock.unlock();
            if (how.mustSend) throw std::runtime_error(closedMessage(endpoint_));
            pending->fail(asBoostException(std::runtime_error(closedMessage(endpoint_))));
            return false;
        }
        if (checkRoom && (full() || waitingForRoom_ > 0)) {
            lock.unlock();
            drop(*pending);
            return false;
        }
        if (how.connectionBound && !connected_ && everConnected_) {
            std::string const reason = notConnectedReason();
            lock.unlock();
            pending->fail(asBoostException(std::runtime_error(std::string("OPC UA ") + pending->what + " on " +
                                                              endpoint_ + " could not be sent: " + reason)));
            return false;
        }
        // Handed over by this thread now, as the sender, when nothing is
        // queued before it; else left to the client thread, or to the
        // connection. While the client thread waits in the loop, a request
        // whose reply comes to that thread anyway is left to it too: it
        // hands it over as its wait ends.
        sendNow = connected_ && !sending_ && sendQueue_.empty() && holder_ == Holder::none &&
                  nextDriver() != Holder::thread;
        if (sendNow || pending->encoded || (itemsStay && connected_)) break;
        lock.unlock();
        try {
            pending->encoded = encode(request, pending->requestType);
        } catch (std::exception const& e) {
            refuse(pending, how, e);
            return false;
        }
        lock.lock();
    }

    // Registered, in id order; what fails for want of memory on the way is
    // undone, and the request refused.
    pending->deadline = how.deadline;
    pending->connectionBound = how.connectionBound;
    // Kept by the keeper at its own deadline, whoever waits for it; one
    // without waits so long for a connection, a call until its submit
    // deadline (its caller waits until then, and gives it up after).
    pending->expiry = how.deadline;
    if (!connected_ && !pending->expiry && !how.mustSend) pending->expiry = Clock::now() + unsentExpiry;
    std::uint64_t const id = nextId_++;
    bool wakeKeeperNow = false;
    bool added = false;
    try {
        requests_.add(pending, id);
        added = true;
        if (pending->lazy) ++lazyOut_;
        if (pending->expiry) wakeKeeperNow = addDeadline(*pending->expiry, id);
        if (connected_ && !sendNow) sendQueue_.push_back(pending);
    } catch (std::bad_alloc const& e) {
        if (added) takeRequest(id);
        if (pending->expiry) deadlines_.erase({*pending->expiry, id});
        pending->expiry.reset();
        lock.unlock();
        refuse(pending, how, e);
        return false;
    }
    pending->id = id;
    watchIdle_ = false;
    if (waiter) startAwaiting(*pending, *waiter);
    updateRoom();
    if (!connected_) {
        // It waits for the connection, behind everything submitted before.
        pending->stage = Pending::Stage::waiting;
        lock.unlock();
        if (wakeKeeperNow) wakeKeeper();
        return false;
    }
    if (!sendNow) {
        // The client thread hands it over: named to drive once nobody
        // sends, or, holding the loop, as its wait ends (woken for it once
        // per wait).
        pending->stage = Pending::Stage::queued;
        if (!pending->encoded) pending->view = request;
        bool const kick = nudge();
        lock.unlock();
        if (wakeKeeperNow) wakeKeeper();
        if (kick) waker_.wake();
        return true;
    }
    // As the sender, of this request only: nothing is queued before it, and
    // what others queue meanwhile is the client thread's to hand over.
    takeSender();
    pending->stage = Pending::Stage::handing;
    if (!pending->encoded) pending->view = request;
    lock.unlock();
    if (wakeKeeperNow) wakeKeeper();
    perturb();
    std::shared_ptr<Pending> own = pending;
    dispatch(&own, 1, lock);
    releaseSender();
    bool const kick = nudge();
    lock.unlock();
    if (kick) waker_.wake();
    return true;
}

void OpcUaClient::Impl::handOverQueued(std::unique_lock<std::mutex>& lock) {
    if (sendQueue_.empty() || !takeSender()) return;
    sendQueued(lock);
    releaseSender();
}

bool OpcUaClient::Impl::takeSender() {
    if (sending_ || stopping_) return false;
    perturb();
    sending_ = true;
    sendingHint_.store(true, std::memory_order_relaxed);
    return true;
}

void OpcUaClient::Impl::releaseSender() {
    perturb();
    sending_ = false;
    sendingHint_.store(false, std::memory_order_relaxed);
    if (senderWanted_) senderFree_.notify_all();
}

void OpcUaClient::Impl::sendQueued(std::unique_lock<std::mutex>& lock) {
#ifdef ZEB_OPCUA_PERTURB
    if (!onClientThread()) handOverViolated("a caller hands over requests of others");
#endif
    // One round: what is queued now. What callers queue meanwhile goes in
    // the next, once the loop has turned, so that replies are read between.
    std::size_t left = sendQueue_.size();
    std::vector<std::shared_ptr<Pending>> batch;
    batch.reserve(left);
    while (left != 0 && !sendQueue_.empty()) {
        if (stopping_ || !connected_) {
            // Closing: nothing is sent, the requests fail with the rest of
            // what is open. Not connected: they wait for the connection,
            // still in id order (they are older than any that waits), but
            // those bound to the connection that went.
            batch.swap(sendQueue_);
            std::vector<std::shared_ptr<Pending>> failed;
            for (auto const& p : batch) {
                if (!p->done && !stopping_ && !waitOrEnd(*p, UA_STATUSCODE_BADNOTCONNECTED, failed)) continue;
                wakeWaiter(*p);
            }
            batch.clear();
            if (!failed.empty()) {
                lock.unlock();
                settleFailed(failed, "");
                lock.lock();
            }
            return;
        }
        // The next batch: what ended before its turn (its deadline) is not
        // sent; the rest is the sender's to hand over.
        std::size_t taken = 0;
        std::size_t bytes = 0;
        while (taken < left && taken < sendQueue_.size()) {
            Pending& p = *sendQueue_[taken];
            if (!p.done && !batch.empty() && bytes + p.bytes > batchBytes) break;
            ++taken;
            if (p.done) {
                p.view = nullptr;
                forget(p);
                wakeWaiter(p);
                continue;
            }
            bytes += p.bytes;
            p.stage = Pending::Stage::handing;
            batch.push_back(sendQueue_[taken - 1]);
        }
        sendQueue_.erase(sendQueue_.begin(), sendQueue_.begin() + static_cast<std::ptrdiff_t>(taken));
        left -= taken;
        if (batch.empty()) continue;
        lock.unlock();
        perturb();
        dispatch(batch.data(), batch.size(), lock);
        batch.clear();
    }
}

bool OpcUaClient::Impl::waitOrEnd(Pending& pending, UA_StatusCode status,
                                  std::vector<std::shared_ptr<Pending>>& failed) {
    if (!pending.connectionBound && waitForConnection(pending)) return true;
    pending.view = nullptr;
    failDecided(pending, pending.connectionBound ? status : UA_STATUSCODE_BADOUTOFMEMORY, failed);
    return false;
}

bool OpcUaClient::Impl::waitForConnection(Pending& pending) {
    if (!pending.encoded && pending.view) {
        // Its caller's items are about to go: a copy of its own.
        try {
            pending.encoded = encode(pending.view, pending.requestType);
        } catch (std::exception const&) {
            pending.view = nullptr;
            return false;
        }
    }
    pending.view = nullptr;
    pending.stage = Pending::Stage::waiting;
    if (!pending.expiry) {
        try {
            auto const expiry = Clock::now() + unsentExpiry;
            if (addDeadline(expiry, pending.id)) wakeKeeper();
            pending.expiry = expiry;
        } catch (std::bad_alloc const&) {
            // Without a deadline of its own: it waits for the connection or
            // the client's close.
        }
    }
    updateRoom();
    return true;
}

void OpcUaClient::Impl::failDecided(Pending& pending, UA_StatusCode status,
                                    std::vector<std::shared_ptr<Pending>>& failed) {
    // The list of outstanding requests may hold its last reference.
    std::shared_ptr<Pending> const self = pending.shared_from_this();
    forget(pending);
    if (pending.done) {
        wakeWaiter(pending);
        return;
    }
    pending.done = true;
    pending.sendStatus = status;
    if (pending.awaited) {
        // Its caller completes it, with what it finds here.
        pending.failure = status;
        pending.answered = true;
        wakeWaiter(pending);
        return;
    }
    wakeWaiter(pending);
    try {
        failed.push_back(self);
    } catch (std::bad_alloc const&) {
        // Settled here and now instead: nothing of ours is locked but mutex_,
        // which a future's completion never takes.
        settle(self, asBoostException(std::bad_alloc()));
    }
}

void OpcUaClient::Impl::settleFailed(std::vector<std::shared_ptr<Pending>>& failed, char const* why) {
    for (auto& p : failed) {
        // The request of another caller, perhaps: settled where completions are.
        auto const error = asBoostException(std::runtime_error(std::string("OPC UA ") + p->what + " on " + endpoint_ +
                                                               " could not be sent: " + why +
                                                               statusName(p->sendStatus)));
        settleLater({std::move(p)}, error);
    }
    failed.clear();
}

void OpcUaClient::Impl::waitUntilSent(std::shared_ptr<Pending> const& pending, Submission const& how) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Queued, it is the client thread's to hand over, which waits for nothing.
    auto const sent = [&] { return pending->stage != Pending::Stage::waiting; };
    if (!sent() && !pending->done && !onClientThread()) {
        Waiter waiter;
        waiter.pending = pending.get();
        Waiter* const listed = pending->waiter;
        if (!listed) pending->waiter = &waiter;
        checkBeforeWaiting(Holder::caller, nullptr);
        waitUntil(pending->wake, lock, how.sendDeadline, [&] { return sent() || pending->done || stopping_; });
        perturb();
        if (!listed) pending->waiter = nullptr;
    }
    if (sent()) return;
    // Its caller waits no more, whichever way it ends: a caller listed as
    // waiting for the reply (an announced wait) leaves the list here.
    if (pending->waiter && pending->awaited) {
        delist(*pending->waiter);
        pending->awaited = false;
    }
    bool const closing = stopping_;
    std::string const reason = notConnectedReason();
    if (pending->done) {
        // It ended unsent: at its own deadline, or refused with the
        // connection. Its future fails with the same.
        UA_StatusCode const status = pending->sendStatus;
        lock.unlock();
        std::string const prefix = std::string("OPC UA ") + pending->what + " on " + endpoint_;
        if (status != UA_STATUSCODE_GOOD) throw std::runtime_error(prefix + " could not be sent: " + statusName(status));
        throw TimeoutException(prefix + " timed out before it could be sent: " + reason);
    }
    // Not sent in time: it never will be.
    forget(*pending);
    pending->done = true;
    lock.unlock();
    if (closing) throw std::runtime_error(closedMessage(endpoint_));
    throw TimeoutException(std::string("OPC UA ") + pending->what + " on " + endpoint_ +
                           " could not be sent before its deadline: " + reason);
}

std::optional<std::string> OpcUaClient::Impl::unsentReason(Pending const& pending) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (pending.stage != Pending::Stage::waiting) return std::nullopt;
    return notConnectedReason();
}

bool OpcUaClient::Impl::dispatch(std::shared_ptr<Pending>* batch, std::size_t count,
                                 std::unique_lock<std::mutex>& lock) {
    // The batch's requests are `handing`: their items or copy and their
    // send status are the sender's alone until it takes the lock again.
    // One whose deadline passes meanwhile goes out all the same, and its
    // reply is dropped. A request kept encoded is decoded here, by the
    // thread that hands it over, which frees it too.
    alignas(std::max_align_t) unsigned char storage[512];
    bool gone = false;  // open62541 has no connection: the rest wait for the next one
    for (std::size_t i = 0; i < count; ++i) {
        Pending& p = *batch[i];
        if (gone) {
            p.sendStatus = UA_STATUSCODE_BADSERVERNOTCONNECTED;
            continue;
        }
#ifdef ZEB_OPCUA_PERTURB
        if (p.id <= lastHandedId_) handOverViolated("a request leaves after a later one");
        lastHandedId_ = p.id;
#endif
        void* request = p.view;
        bool const decoded = request == nullptr;
        if (decoded) {
            request = p.requestType->memSize <= sizeof storage ? static_cast<void*>(storage) : UA_new(p.requestType);
            p.sendStatus = request ? p.encoded.decodeInto(request, p.requestType) : UA_STATUSCODE_BADOUTOFMEMORY;
            if (p.sendStatus != UA_STATUSCODE_GOOD) {
                if (request != storage) UA_free(request);
                continue;
            }
        }
        static_cast<UA_RequestHeader*>(request)->timeoutHint = noTimeoutHint;  // every request starts with its header
        p.sendStatus = __UA_Client_AsyncService(client_, request, p.requestType, &Impl::onResponse, p.responseType,
                                                keyToPointer(p.id), nullptr);
        perturb();
        if (decoded) {
            UA_clear(request, p.requestType);
            if (request != storage) UA_free(request);
        }
        if (p.sendStatus == UA_STATUSCODE_GOOD) {
            p.encoded.release();
        } else if (forWantOfConnection(p.sendStatus)) {
            gone = true;
        }
    }
    std::vector<std::shared_ptr<Pending>> failed;
    lock.lock();
    for (std::size_t i = 0; i < count; ++i) {
        Pending& p = *batch[i];
        if (p.sendStatus == UA_STATUSCODE_GOOD) {
            p.stage = Pending::Stage::sent;
            p.view = nullptr;
            // A caller waiting for its reply has nothing to do now unless
            // it is named to drive the loop, or waits for the hand-over.
            if (!p.awaited || loneWaiter() == p.waiter) wakeWaiter(p);
            continue;
        }
        if (forWantOfConnection(p.sendStatus)) {
            // The connection is gone, whatever the client thread has seen
            // of it yet: this request and every later one wait for the
            // next, and go out first then; one bound to this connection
            // ends here.
            connected_ = false;
            connectedHint_.store(false, std::memory_order_relaxed);
            if (!p.done) {
                if (waitOrEnd(p, p.sendStatus, failed)) wakeWaiter(p);
                continue;
            }
        }
        // open62541 will not call back: the request ends here.
        p.view = nullptr;
        failDecided(p, p.sendStatus, failed);
    }
    // Copies handed over are let go of: room for more, perhaps.
    updateRoom();
    if (!full()) roomFreed();
    if (failed.empty()) return gone;
    lock.unlock();
    settleFailed(failed, "");
    lock.lock();
    return gone;
}

void OpcUaClient::Impl::flushBacklog() {
    std::unique_lock<std::mutex> lock(mutex_);
    // The sender of the session before may still be at it, with its own
    // request: that goes first, or waits for this connection with the rest.
    senderWanted_ = true;
    senderFree_.wait(lock, [this] { return !sending_ || stopping_; });
    senderWanted_ = false;
    if (stopping_ || !takeSender()) return;
#ifdef ZEB_OPCUA_PERTURB
    lastHandedId_ = 0;  // a new connection: what waited goes first again
#endif
    // What waited for the connection goes out first, in id order, in
    // batches as the send queue does; requests submitted meanwhile wait too
    // and go in the next round. Only then may callers hand requests over
    // themselves.
    std::vector<std::shared_ptr<Pending>> toSend;
    for (;;) {
        if (stopping_) break;
        std::size_t bytes = 0;
        bool more = false;
        requests_.forEach([&](std::shared_ptr<Pending> const& p) {
            if (p->stage != Pending::Stage::waiting || p->done || more) return;
            if (!toSend.empty() && bytes + p->bytes > batchBytes) {
                more = true;
                return;
            }
            if (!p->deadline && p->expiry) {
                // The expiry only guarded the wait for a connection.
                deadlines_.erase({*p->expiry, p->id});
                p->expiry.reset();
            }
            p->stage = Pending::Stage::handing;
            bytes += p->bytes;
            toSend.push_back(p);
        });
        if (toSend.empty()) {
            connected_ = true;
            everConnected_ = true;
            connectedHint_.store(true, std::memory_order_relaxed);
            lastAttempt_ = UA_STATUSCODE_GOOD;
            break;
        }
        lock.unlock();
        perturb();
        bool const gone = dispatch(toSend.data(), toSend.size(), lock);
        toSend.clear();
        if (gone) break;  // they wait for the next session
    }
    releaseSender();
    // A caller waiting for its reply may be named to drive once this
    // thread lets go of the loop; one waiting for its request to be sent
    // was woken as it went.
}

void OpcUaClient::Impl::failWaiting(UA_StatusCode status) {
    std::vector<std::shared_ptr<Pending>> failed;
    std::unique_lock<std::mutex> lock(mutex_);
    std::vector<std::shared_ptr<Pending>> waiting;
    requests_.forEach([&](std::shared_ptr<Pending> const& p) {
        if (p->stage == Pending::Stage::waiting && !p->done) waiting.push_back(p);
    });
    for (auto const& p : waiting) failDecided(*p, status, failed);
    lock.unlock();
    settleFailed(failed, "the server refused the connection: ");
}

std::shared_ptr<Pending> OpcUaClient::Impl::takeRequest(std::uint64_t id) {
    std::shared_ptr<Pending> taken = requests_.take(id);
    if (!taken) return taken;
    if (taken->lazy) --lazyOut_;
    // Its copy is let go of now, unless the sender has it in hand.
    if (taken->stage != Pending::Stage::handing) taken->encoded.release();
    return taken;
}

void OpcUaClient::Impl::forget(Pending& pending) {
    if (pending.expiry) deadlines_.erase({*pending.expiry, pending.id});
    if (takeRequest(pending.id)) roomFreed();
    updateRoom();
}

void OpcUaClient::Impl::enlist(Waiter& waiter, Pending& pending) {
    waiter.pending = &pending;
    waiter.prev = lastWaiter_;
    waiter.next = nullptr;
    (lastWaiter_ ? lastWaiter_->next : firstWaiter_) = &waiter;
    lastWaiter_ = &waiter;
    pending.waiter = &waiter;
    ++awaiting_;
}

void OpcUaClient::Impl::delist(Waiter& waiter) {
    (waiter.prev ? waiter.prev->next : firstWaiter_) = waiter.next;
    (waiter.next ? waiter.next->prev : lastWaiter_) = waiter.prev;
    if (waiter.pending->waiter == &waiter) waiter.pending->waiter = nullptr;
    waiter.prev = waiter.next = nullptr;
    --awaiting_;
}

void OpcUaClient::Impl::wakeEveryone() {
    room_.notify_all();
    senderFree_.notify_all();
    for (Waiter* w = firstWaiter_; w; w = w->next) w->pending->wake.notify_one();
    requests_.forEach([](std::shared_ptr<Pending> const& p) { wakeWaiter(*p); });
}

std::string OpcUaClient::Impl::notConnectedReason() const {
    if (lastAttempt_ == UA_STATUSCODE_GOOD) return "not connected";
    return "not connected (the last connection attempt: " + statusName(lastAttempt_) + ")";
}

void OpcUaClient::Impl::reportDropped() {
    std::int64_t const now = Clock::now().time_since_epoch().count();
    std::int64_t last = droppedLoggedAt_.load(std::memory_order_relaxed);
    if (last != 0 && now - last < std::chrono::nanoseconds(dropLogInterval).count()) return;
    if (!droppedLoggedAt_.compare_exchange_strong(last, now)) return;  // another thread logs
    std::size_t const count = dropped_.exchange(0);
    if (count != 0)
        LOG4CPLUS_WARN(transportLogger(), count << " request(s) to " << endpoint_ << " dropped: " << noRoomMessage());
}

}  // namespace orv::zeb::opcua::detail
