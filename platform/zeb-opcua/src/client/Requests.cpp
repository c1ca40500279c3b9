// Requests: admission into the bounded backlog, sending in submission
// order, waiting for a connection, and deadlines.

#include "ClientImpl.hpp"

#include <algorithm>
#include <limits>

#include <log4cplus/loggingmacros.h>

#include <zeb/exceptions.hpp>

namespace orv::zeb::opcua::detail {

namespace {

// Requests without a deadline of their own that cannot be sent for want of a
// connection fail after this long, so that nothing waits for ever unseen.
constexpr milliseconds unsentExpiry{5000};
// The number of requests refused for want of room is logged at most this
// often.
constexpr std::chrono::seconds dropLogInterval{1};
// open62541 gives up on a request after its timeoutHint and then treats the
// late reply as a protocol error that closes the connection; deadlines are
// kept here instead, so open62541 is told to wait as long as it can.
constexpr UA_UInt32 noTimeoutHint = std::numeric_limits<UA_UInt32>::max();

std::string closedMessage(std::string const& endpoint) {
    return "OPC UA client of " + endpoint + " closed";
}

// Whether open62541 refused a request because it has no connection to send
// it on, rather than for anything of the request's own: such a request
// waits for the next connection.
bool wantsConnection(UA_StatusCode status) {
    switch (status) {
    case UA_STATUSCODE_BADSERVERNOTCONNECTED:
    case UA_STATUSCODE_BADNOTCONNECTED:
    case UA_STATUSCODE_BADCONNECTIONCLOSED:
    case UA_STATUSCODE_BADSECURECHANNELCLOSED:
    case UA_STATUSCODE_BADSECURECHANNELIDINVALID:
    case UA_STATUSCODE_BADSESSIONCLOSED:
    case UA_STATUSCODE_BADSESSIONIDINVALID:
    case UA_STATUSCODE_BADSESSIONNOTACTIVATED:
    case UA_STATUSCODE_BADCONNECTIONREJECTED:
    case UA_STATUSCODE_BADDISCONNECT:
        return true;
    default:
        return false;
    }
}

// The encoded copy of `request`; what it throws, open62541 could not encode.
EncodedRequest encode(void const* request, UA_DataType const* type, std::shared_ptr<RecordPool> const& buffers) {
    return EncodedRequest::of(request, type, buffers);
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
    // The first stretch of the wait only, on a thread that checks for
    // interruptions between stretches: the rest is the caller's awaitReply,
    // which makes the check with no lock held.
    if (waiter.pending) awaitReplyOf(lock, pending, waiter, interruption::sliceEnd(deadline));
}

bool OpcUaClient::Impl::enqueue(std::shared_ptr<Pending> const& pending, void* request, Submission const& how,
                                bool checkRoom, Waiter* waiter) {
    // A request that cannot be handed to open62541 at once needs a copy of
    // its own (unless its caller waits until it is handed over): made here,
    // outside the lock, when that looks likely. Nothing is registered before
    // the request is complete, so a copy that fails leaves nothing behind.
    // A request handed over from its caller's items is checked the same
    // way: open62541 closes the connection, everyone's, on a request it
    // cannot encode.
    bool const likelyCopy = !connectedHint_.load(std::memory_order_relaxed) ||
                            (!waiter && loopTaken_.load(std::memory_order_relaxed));
    try {
        if (likelyCopy)
            pending->encoded = encode(request, pending->requestType, buffers_);
        else
            EncodedRequest::check(request, pending->requestType);
    } catch (std::exception const& e) {
        refuse(pending, how, e);
        return false;
    }
    perturb();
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
    // Handed over by this thread now, with the loop free and nobody else
    // due to drive it; else left for the holder, or for the connection.
    bool const sendNow = connected_ && holder_ == Holder::none && !threadHasWork();
    if (!pending->encoded && (!connected_ || (!sendNow && !waiter))) {
        // The hint was wrong: the copy is made here after all.
        try {
            pending->encoded = encode(request, pending->requestType, buffers_);
        } catch (std::exception const& e) {
            lock.unlock();
            refuse(pending, how, e);
            return false;
        }
    }

    // From here on nothing fails: the request is registered, in id order.
    pending->id = nextId_++;
    requests_.add(pending, pending->id);
    watchIdle_ = false;
    if (waiter) startAwaiting(*pending, *waiter);
    pending->deadline = how.deadline;
    pending->expiry = how.deadline;
    if (how.waited && pending->expiry)
        pending->expiry = *pending->expiry > Clock::time_point::max() - waitedGrace ? Clock::time_point::max()
                                                                                    : *pending->expiry + waitedGrace;
    bool kick = false;
    if (!connected_) {
        // It waits for the connection, behind everything submitted before.
        pending->stage = Pending::Stage::waiting;
        if (!pending->expiry) pending->expiry = Clock::now() + unsentExpiry;
        updateRoom();
        deadlines_.emplace(*pending->expiry, pending->id);
        kick = wakeThreadFor(*pending->expiry);
        lock.unlock();
        if (kick) waker_.wake();
        return false;
    }
    pending->stage = Pending::Stage::queued;
    if (!pending->encoded) pending->view = request;  // handed over now, or before its caller stops waiting
    sendQueue_.push_back(pending);
    updateRoom();
    if (pending->expiry) {
        deadlines_.emplace(*pending->expiry, pending->id);
        kick = wakeThreadFor(*pending->expiry);
    }
    if (sendNow) {
        takeLoop(Holder::caller);
        releaseLoop(lock);
    } else {
        kick = nudge() || kick;
    }
    lock.unlock();
    if (kick) waker_.wake();
    return true;
}

void OpcUaClient::Impl::waitUntilHanded(std::unique_lock<std::mutex>& lock, Pending& pending) {
    Waiter waiter;
    waiter.pending = &pending;
    pending.waiter = &waiter;
    pending.wake.wait(lock, [&] { return pending.view == nullptr; });
    pending.waiter = nullptr;
}

void OpcUaClient::Impl::sendQueued(std::unique_lock<std::mutex>& lock) {
    std::vector<std::shared_ptr<Pending>> batch;
    while (!sendQueue_.empty()) {
        batch.swap(sendQueue_);
        if (stopping_ || !connected_) {
            // Closing: nothing is sent, the requests fail with the rest of
            // what is open. Not connected: they wait for the connection,
            // still in id order (they are older than any that waits).
            for (auto const& p : batch) {
                if (p->done || stopping_) {
                    p->view = nullptr;
                } else {
                    waitForConnection(*p);
                }
                wakeWaiter(*p);
            }
            batch.clear();
            continue;
        }
        // What ended before its turn (its deadline, its caller gave up) is
        // not sent; the rest is this thread's to hand over.
        auto const ended = std::partition(batch.begin(), batch.end(), [](auto const& p) { return !p->done; });
        for (auto it = ended; it != batch.end(); ++it) {
            (*it)->view = nullptr;
            forget(**it);
            wakeWaiter(**it);
        }
        batch.erase(ended, batch.end());
        if (batch.empty()) continue;
        for (auto const& p : batch) p->stage = Pending::Stage::handing;
        lock.unlock();
        perturb();
        dispatch(batch, lock);
    }
}

void OpcUaClient::Impl::waitForConnection(Pending& pending) {
    if (!pending.encoded && pending.view) {
        try {
            pending.encoded = encode(pending.view, pending.requestType, buffers_);
        } catch (std::exception const&) {
            // Its caller waits until the view is let go of, and then
            // completes the request with what it finds here.
            pending.view = nullptr;
            forget(pending);
            if (!pending.done) {
                pending.done = true;
                pending.failure = UA_STATUSCODE_BADENCODINGERROR;
                pending.answered = true;
            }
            return;
        }
    }
    pending.view = nullptr;
    pending.stage = Pending::Stage::waiting;
    if (!pending.expiry) {
        pending.expiry = Clock::now() + unsentExpiry;
        deadlines_.emplace(*pending.expiry, pending.id);
    }
    updateRoom();
}

void OpcUaClient::Impl::waitUntilSent(std::shared_ptr<Pending> const& pending, Submission const& how) {
    std::unique_lock<std::mutex> lock(mutex_);
    auto const sent = [&] { return pending->stage != Pending::Stage::waiting || pending->done; };
    if (sent()) return;
    if (!onClientThread()) {
        Waiter waiter;
        waiter.pending = pending.get();
        pending->waiter = &waiter;
        waitUntil(pending->wake, lock, how.sendDeadline, [&] { return sent() || stopping_; });
        pending->waiter = nullptr;
    }
    if (sent()) return;
    bool const closing = stopping_;
    // Not sent in time: it never will be.
    forget(*pending);
    pending->done = true;
    lock.unlock();
    if (closing) throw std::runtime_error(closedMessage(endpoint_));
    throw TimeoutException(std::string("OPC UA ") + pending->what + " on " + endpoint_ +
                           " could not be sent before its deadline: not connected");
}

bool OpcUaClient::Impl::dispatch(std::vector<std::shared_ptr<Pending>>& batch, std::unique_lock<std::mutex>& lock) {
    // The batch's requests are `handing`: their request, copy and send
    // status are this thread's alone until it takes the lock again. One
    // that ends meanwhile (its deadline) goes out all the same, and its
    // reply is dropped. A request kept encoded is decoded here, by the
    // thread that hands it over, which frees it too.
    alignas(std::max_align_t) unsigned char storage[512];
    bool gone = false;  // open62541 has no connection: the rest wait for the next one
    for (auto const& p : batch) {
        if (gone) {
            p->sendStatus = UA_STATUSCODE_BADSERVERNOTCONNECTED;
            continue;
        }
        void* request = p->view;
        bool const decoded = request == nullptr;
        if (decoded) {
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
        perturb();
        if (decoded) {
            UA_clear(request, p->requestType);
            if (request != storage) UA_free(request);
        }
        if (p->sendStatus == UA_STATUSCODE_GOOD) {
            p->encoded.release();
        } else if (wantsConnection(p->sendStatus)) {
            gone = true;
        }
    }
    std::vector<std::shared_ptr<Pending>> failed;
    lock.lock();
    for (auto& p : batch) {
        if (p->sendStatus == UA_STATUSCODE_GOOD) {
            p->stage = Pending::Stage::sent;
            p->view = nullptr;
            wakeWaiter(*p);
            continue;
        }
        if (wantsConnection(p->sendStatus)) {
            // The connection is gone, whatever the client thread has seen
            // of it yet: this request and every later one wait for the
            // next, and go out first then.
            connected_ = false;
            connectedHint_.store(false, std::memory_order_relaxed);
            if (!p->done) {
                waitForConnection(*p);
                wakeWaiter(*p);
                continue;
            }
        }
        // open62541 will not call back: the request ends here.
        p->view = nullptr;
        forget(*p);
        if (!p->done) {
            p->done = true;
            wakeWaiter(*p);
            failed.push_back(std::move(p));
        } else {
            wakeWaiter(*p);
        }
    }
    batch.clear();
    if (failed.empty()) return gone;
    lock.unlock();
    for (auto& p : failed) {
        // The request of another caller, perhaps: settled where completions are.
        auto const error = asBoostException(std::runtime_error(std::string("OPC UA ") + p->what + " on " + endpoint_ +
                                                               " could not be sent: " + statusName(p->sendStatus)));
        settleLater({std::move(p)}, error);
    }
    lock.lock();
    return gone;
}

void OpcUaClient::Impl::flushBacklog() {
    std::unique_lock<std::mutex> lock(mutex_);
    // What waited for the connection, and what was queued before it was
    // lost, goes out first, in id order; requests submitted meanwhile wait
    // too and go in the next round. Only then may callers hand requests
    // over themselves.
    std::vector<std::shared_ptr<Pending>> toSend;
    for (;;) {
        if (stopping_) return;
        for (auto const& p : sendQueue_)
            if (p->done) p->view = nullptr;
        sendQueue_.clear();
        requests_.forEach([&](std::shared_ptr<Pending> const& p) {
            if (p->stage == Pending::Stage::sent || p->done) return;
            if (p->stage == Pending::Stage::waiting && !p->deadline) {
                // The expiry only guarded the wait for a connection.
                deadlines_.erase({*p->expiry, p->id});
                p->expiry.reset();
            }
            p->stage = Pending::Stage::handing;
            toSend.push_back(p);
        });
        if (toSend.empty()) break;
        lock.unlock();
        if (dispatch(toSend, lock)) return;  // gone again: they wait for the next session
        toSend.clear();
    }
    connected_ = true;
    connectedHint_.store(true, std::memory_order_relaxed);
    // Every waiting caller's request is out now: one may drive the loop.
    for (Waiter* w = firstWaiter_; w; w = w->next) w->pending->wake.notify_one();
}

void OpcUaClient::Impl::forget(Pending& pending) {
    if (pending.expiry) deadlines_.erase({*pending.expiry, pending.id});
    if (requests_.take(pending.id)) roomFreed();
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
    --awaiting_;
}

void OpcUaClient::Impl::wakeEveryone() {
    room_.notify_all();
    for (Waiter* w = firstWaiter_; w; w = w->next) w->pending->wake.notify_one();
    requests_.forEach([](std::shared_ptr<Pending> const& p) { wakeWaiter(*p); });
}

void OpcUaClient::Impl::processDeadlines(std::unique_lock<std::mutex>& lock, Clock::time_point now) {
    if (deadlines_.empty() || deadlines_.begin()->first > now) return;
    std::vector<std::pair<std::shared_ptr<Pending>, bool>> expired;  // and whether it was never sent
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
        // A request not yet taken to be handed over ends here; one being
        // handed over or handed over stays outstanding until open62541
        // calls back (its request is the holder's meanwhile), and its reply
        // is then dropped.
        bool const unsent = pending.stage == Pending::Stage::waiting || pending.stage == Pending::Stage::queued;
        if (unsent) {
            pending.view = nullptr;
            expired.emplace_back(requests_.take(id), true);
            updateRoom();
            roomFreed();
            wakeWaiter(pending);
        } else {
            expired.emplace_back(pending.shared_from_this(), false);
        }
    }
    lock.unlock();
    for (auto& [pending, unsent] : expired) {
        std::string message = std::string("OPC UA ") + pending->what + " on " + endpoint_ + " timed out";
        if (unsent) message += " before it could be sent: not connected";
        settleLater({std::move(pending)}, asBoostException(TimeoutException(message)));
    }
    lock.lock();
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

}  // namespace orv::zeb::opcua::detail
