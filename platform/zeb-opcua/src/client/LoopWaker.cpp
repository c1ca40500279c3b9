// The loopback connection that wakes a client's event loop.

#include "LoopWaker.hpp"
#include "Outbox.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <random>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

namespace orv::zeb::opcua::detail {

log4cplus::Logger& transportLogger();

namespace {

constexpr std::size_t tokenSize = 16;

bool hasKey(UA_KeyValueMap const* params, char const* name) {
    return params && UA_KeyValueMap_contains(params, UA_QUALIFIEDNAME(0, const_cast<char*>(name)));
}

}  // namespace

// The descriptor is swapped out for -1 before closing, so it is closed at most once and a racing
// wake() sees -1 rather than a closed number.
LoopWaker::~LoopWaker() {
    int const fd = fd_.exchange(-1);
    if (fd >= 0) ::close(fd);
}

bool LoopWaker::open(UA_EventLoop* loop) {
    // Opening again after success does nothing; open() fails, rather than throws, while the loop
    // is missing or not started, or has no TCP connection manager.
    if (fd_.load() >= 0) return true;
    if (!loop || loop->state != UA_EVENTLOOPSTATE_STARTED) return false;
    UA_ConnectionManager* const manager = Outbox::tcpManager(loop);
    if (!manager) {
        LOG4CPLUS_WARN(transportLogger(), "the event loop has no TCP connection manager: the client thread polls");
        return false;
    }
    // Each random_device value is cut to a char; the 16 bytes are what tells this object's own
    // connection apart from any other that reaches the loopback port.
    std::random_device random;
    token_.clear();
    while (token_.size() < tokenSize) token_.push_back(static_cast<char>(random()));

    // The listening end, on a port of the system's choosing.
    UA_UInt16 port = 0;
    // Port 0 asks the system for a free port; the one chosen comes back through onEvent as
    // "listen-port".
    UA_Boolean listen = true;
    UA_String address = UA_STRING_STATIC("127.0.0.1");
    UA_KeyValuePair pairs[3];
    pairs[0].key = UA_QUALIFIEDNAME(0, const_cast<char*>("port"));
    UA_Variant_setScalar(&pairs[0].value, &port, &UA_TYPES[UA_TYPES_UINT16]);
    pairs[1].key = UA_QUALIFIEDNAME(0, const_cast<char*>("listen"));
    UA_Variant_setScalar(&pairs[1].value, &listen, &UA_TYPES[UA_TYPES_BOOLEAN]);
    pairs[2].key = UA_QUALIFIEDNAME(0, const_cast<char*>("address"));
    UA_Variant_setScalar(&pairs[2].value, &address, &UA_TYPES[UA_TYPES_STRING]);
    UA_KeyValueMap params{3, pairs};
    // The loop's lock is held across openConnection because the listening socket is reported to
    // onEvent from within that call, which sets port_; port_ is read before unlocking.
    loop->lock(loop);
    UA_StatusCode const status = manager->openConnection(manager, &params, this, this, &LoopWaker::onConnection);
    std::uint16_t const listenPort = port_;
    loop->unlock(loop);
    // A zero port means no listening socket was ever reported, even if the status is good.
    if (status != UA_STATUSCODE_GOOD || listenPort == 0) {
        LOG4CPLUS_WARN(transportLogger(), "cannot listen on loopback to wake the event loop ("
                                              << UA_StatusCode_name(status) << "): the client thread polls");
        return false;
    }

    // Our end: connected at once (the kernel completes a loopback
    // connection before it is accepted), the token queued behind it.
    int const fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(listenPort);
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int const one = 1;
    // The calls run in order and stop at the first failure, so errno in the warning is that
    // call's. The token goes out while the socket still blocks, so all of it is sent; only then
    // does the socket become non-blocking.
    bool const connected =
        fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) == 0 &&
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0 &&
        ::send(fd, token_.data(), token_.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(token_.size()) &&
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) == 0;
    if (!connected) {
        LOG4CPLUS_WARN(transportLogger(),
                       "cannot connect on loopback to wake the event loop (" << std::strerror(errno) << "): the client thread polls");
        if (fd >= 0) ::close(fd);
        loop->lock(loop);
        // On failure the listener is closed again, so no port is left open for a connection that
        // will never come.
        if (listening_) manager->closeConnection(manager, listenId_);
        loop->unlock(loop);
        return false;
    }
    // The release store pairs with the acquire load in wake(), so a thread that sees the
    // descriptor sees the connected socket.
    fd_.store(fd, std::memory_order_release);
    return true;
}

void LoopWaker::wake() const {
    int const fd = fd_.load(std::memory_order_acquire);
    if (fd < 0) return;
    char const byte = 1;
    // A full buffer wakes the loop as well; a closed end is noted by the
    // loop's side.
    [[maybe_unused]] ssize_t const sent = ::send(fd, &byte, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
}

// Nothing may leave this callback: if handling throws, for example while storing a candidate's
// bytes, that connection is closed unless it is already closing.
void LoopWaker::onConnection(UA_ConnectionManager* manager, std::uintptr_t id, void* application, void**,
                             UA_ConnectionState state, UA_KeyValueMap const* params, UA_ByteString message) noexcept {
    try {
        static_cast<LoopWaker*>(application)->onEvent(manager, id, state, params, message);
    } catch (...) {
        // No memory to note a stranger's bytes: it is not ours, then.
        if (state != UA_CONNECTIONSTATE_CLOSING && state != UA_CONNECTIONSTATE_CLOSED)
            manager->closeConnection(manager, id);
    }
}

void LoopWaker::onEvent(UA_ConnectionManager* manager, std::uintptr_t id, UA_ConnectionState state,
                        UA_KeyValueMap const* params, UA_ByteString message) {
    bool const closing = state == UA_CONNECTIONSTATE_CLOSING || state == UA_CONNECTIONSTATE_CLOSED;
    // For the listener only its closing matters; the failure path in open() checks listening_
    // first.
    if (listening_ && id == listenId_) {
        if (closing) listening_ = false;
        return;
    }
    if (taken_ && id == takenId_) {
        // A wake: what was written is dropped.
        if (closing) {
            taken_ = false;
            // lost_ records that the taken connection is gone, so later wakes no longer reach the
            // loop.
            lost_.store(true, std::memory_order_release);
        }
        return;
    }
    if (!listening_ && !taken_ && !closing && hasKey(params, "listen-port")) {
        // The listening socket, reported from within openConnection.
        listening_ = true;
        listenId_ = id;
        auto const* port = static_cast<UA_UInt16 const*>(
            UA_KeyValueMap_getScalar(params, UA_QUALIFIEDNAME(0, const_cast<char*>("listen-port")),
                                     &UA_TYPES[UA_TYPES_UINT16]));
        port_ = port ? *port : 0;
        return;
    }
    // A candidate that closes before sending the whole token loses its collected bytes.
    if (closing) {
        candidates_.erase(id);
        return;
    }
    if (taken_) {
        manager->closeConnection(manager, id);  // a stranger, after ours
        return;
    }
    std::string& seen = candidates_[id];
    // At most the rest of the token is kept: with 10 bytes seen, 6 are wanted, so a 20-byte
    // message adds 6, and wake bytes sent behind the token are ignored.
    std::size_t const wanted = tokenSize - seen.size();
    seen.append(reinterpret_cast<char const*>(message.data), std::min(wanted, message.length));
    // The bytes so far are checked against the start of the token, so a stranger is closed at its
    // first wrong byte, not after all 16.
    if (token_.compare(0, seen.size(), seen) != 0) {
        candidates_.erase(id);
        manager->closeConnection(manager, id);
        return;
    }
    if (seen.size() < tokenSize) return;
    // Ours: no other connection is taken from here on.
    candidates_.erase(id);
    taken_ = true;
    takenId_ = id;
    // Once the token matches, the listener and every other candidate are closed, so no further
    // connection is taken.
    if (listening_) manager->closeConnection(manager, listenId_);
    for (auto const& [other, bytes] : candidates_) manager->closeConnection(manager, other);
    candidates_.clear();
}

}  // namespace orv::zeb::opcua::detail
