// The keeper: a thread of the client's that never waits for open62541, so
// that what it does holds whatever a thread inside open62541 does. It fails
// requests whose deadline has passed and writes out what the socket could
// not take at once (Outbox.cpp; of open62541 it calls only the connection
// manager's freeNetworkBuffer, for what it has written, which takes no lock).

#include "ClientImpl.hpp"

#include <pthread.h>

#include <ctime>

#include <zeb/exceptions.hpp>

namespace orv::zeb::opcua::detail {

void OpcUaClient::Impl::keep() {
    pthread_setname_np(pthread_self(), "zeb-opcua-keep");
    std::vector<pollfd> fds;
    std::unique_lock<std::mutex> lock(mutex_);
    while (!keeperStops_) {
        processDeadlines(lock, Clock::now());
        if (keeperStops_) break;
        Clock::time_point const until = deadlines_.empty() ? Clock::time_point::max() : deadlines_.begin()->first;
        // A deadline added before this one wakes it (addDeadline()).
        keeperWaitsUntil_ = until;
        lock.unlock();
        fds.clear();
        fds.push_back(pollfd{keeperWake_.fd(), POLLIN, 0});
        outbox_.watch(fds);
        timespec wait{};
        timespec const* timeout = nullptr;
        if (until != Clock::time_point::max()) {
            auto const left = std::max(until - Clock::now(), Clock::duration::zero());
            auto const seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
            wait.tv_sec = static_cast<time_t>(std::min<std::int64_t>(seconds.count(), 365LL * 24 * 3600));
            wait.tv_nsec = static_cast<long>(std::chrono::nanoseconds(left - seconds).count());
            timeout = &wait;
        }
        int const ready = ::ppoll(fds.data(), fds.size(), timeout, nullptr);
        if (ready > 0) {
            if (fds[0].revents != 0) keeperWake_.drain();
            for (std::size_t i = 1; i < fds.size(); ++i)
                if (fds[i].revents != 0) outbox_.flush(fds[i].fd);
        }
        perturb();
        lock.lock();
    }
}

bool OpcUaClient::Impl::addDeadline(Clock::time_point due, std::uint64_t id) {
    deadlines_.emplace(due, id);
    if (due >= keeperWaitsUntil_) return false;
    keeperWaitsUntil_ = due;
    return true;
}

void OpcUaClient::Impl::wakeKeeper() const {
    keeperWake_.wake();
}

void OpcUaClient::Impl::stopKeeper() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        keeperStops_ = true;
    }
    wakeKeeper();
    if (keeper_.joinable()) keeper_.join();
}

void OpcUaClient::Impl::processDeadlines(std::unique_lock<std::mutex>& lock, Clock::time_point now) {
    if (deadlines_.empty() || deadlines_.begin()->first > now) return;
    // Each with what it failed of: its reply, or a connection to be sent on.
    std::vector<std::pair<std::shared_ptr<Pending>, std::string>> expired;
    while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
        auto const id = deadlines_.begin()->second;
        deadlines_.erase(deadlines_.begin());
        Pending* const found = requests_.find(id);
        if (!found || found->done) continue;
        Pending& pending = *found;
        pending.expiry.reset();
        // Whoever waits for it: a caller waiting for its reply is woken and
        // finds it ended; its future fails here, at its own deadline.
        pending.done = true;
        // A request not yet taken to be handed over ends here; one being
        // handed over or handed over stays outstanding until open62541
        // calls back (its request is the sender's meanwhile), and its reply
        // is then dropped.
        switch (pending.stage) {
        case Pending::Stage::waiting:
        case Pending::Stage::queued: {
            std::string why = pending.stage == Pending::Stage::waiting ? " before it could be sent: " + notConnectedReason()
                                                                       : " before it could be sent";
            expired.emplace_back(takeRequest(id), std::move(why));
            updateRoom();
            roomFreed();
            wakeWaiter(pending);
            break;
        }
        case Pending::Stage::handing:
        case Pending::Stage::sent:
            expired.emplace_back(pending.shared_from_this(), std::string());
            wakeWaiter(pending);
            break;
        }
    }
    lock.unlock();
    for (auto& [pending, why] : expired) {
        std::string const message = std::string("OPC UA ") + pending->what + " on " + endpoint_ + " timed out" + why;
        settleLater({std::move(pending)}, asBoostException(TimeoutException(message)));
    }
    lock.lock();
}

}  // namespace orv::zeb::opcua::detail
