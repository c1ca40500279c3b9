// The reply channel: answers waiting for the server thread, and the
// loopback connection through which the channel wakes the thread's event
// loop.

#include "ReplyChannel.hpp"

#include "ServerImpl.hpp"

#include <open62541/plugin/eventloop.h>

#include <cerrno>
#include <new>
#include <stdexcept>
#include <system_error>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace m2server {

using detail::check;
using detail::loopback;

void ReplyChannel::post(Answer const& answer) noexcept {
    std::lock_guard lock(mutex_);
    // Dropping on a run mismatch keeps stale answers out: after open(3, fd), only answers with run
    // 3 are kept, and after close() run_ is 0 and wakeFd_ is -1, so every answer is dropped.
    if (answer.run != run_ || wakeFd_ < 0)
        return;  // the run it belongs to is over
    try {
        answers_.push_back(answer);
    } catch (std::bad_alloc const&) {
        return;  // left to open62541's timeout
    }
    // The byte is sent only after the answer is queued, so the take that follows this wake finds
    // it.
    wakeLocked();
}

void ReplyChannel::wake() noexcept {
    std::lock_guard lock(mutex_);
    wakeLocked();
}

void ReplyChannel::open(std::uint64_t run, int wakeFd) {
    std::lock_guard lock(mutex_);
    run_ = run;
    wakeFd_ = wakeFd;
    // Clearing the flag left from a previous run lets the first post of this run send a byte.
    wakePending_ = false;
}

void ReplyChannel::close() noexcept {
    std::lock_guard lock(mutex_);
    run_ = 0;
    if (wakeFd_ >= 0)
        ::close(wakeFd_);
    wakeFd_ = -1;
    answers_.clear();
}

std::vector<ReplyChannel::Answer> ReplyChannel::take() {
    std::vector<Answer> taken;
    std::lock_guard lock(mutex_);
    // The flag is reset under the same lock as the swap. An answer posted before this point is in
    // the returned batch, and one posted after it finds the flag clear and sends a fresh byte.
    wakePending_ = false;
    taken.swap(answers_);
    return taken;
}

void ReplyChannel::wakeLocked() noexcept {
    // Posts between two takes send at most one byte, because the flag stays set until take()
    // clears it.
    if (wakePending_ || wakeFd_ < 0)
        return;
    wakePending_ = true;
    char const byte = 0;
    // Non-blocking; if the connection's buffer is full, the loop has a
    // wake-up waiting already.
    (void)::send(wakeFd_, &byte, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
}

namespace {

void received(UA_ConnectionManager*, uintptr_t, void*, void**, UA_ConnectionState, UA_KeyValueMap const*,
              UA_ByteString) {
    // The byte has done its work by waking the loop.
}

}  // namespace

int ReplyChannel::openWakeLink(UA_Server* server) {
    UA_EventLoop* loop = UA_Server_getConfig(server)->eventLoop;
    UA_String const tcp = UA_STRING_STATIC("tcp");
    UA_ConnectionManager* manager = nullptr;
    // The TCP connection manager is found among the loop's event sources, so that the wake
    // connection is watched by the same loop the server thread iterates.
    for (UA_EventSource* source = loop->eventSources; source; source = source->next) {
        if (source->eventSourceType != UA_EVENTSOURCETYPE_CONNECTIONMANAGER)
            continue;
        auto* cm = reinterpret_cast<UA_ConnectionManager*>(source);
        if (UA_String_equal(&cm->protocol, &tcp)) {
            manager = cm;
            break;
        }
    }
    if (!manager)
        throw std::runtime_error("m2server: the event loop has no TCP connection manager");

    int const listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0)
        throw std::system_error(errno, std::generic_category(), "m2server: socket");
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closeListener{listener};
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Port 0 lets the kernel pick a free port, which getsockname reads back below.
    address.sin_port = 0;
    inet_pton(AF_INET, loopback, &address.sin_addr);
    socklen_t length = sizeof address;
    if (bind(listener, reinterpret_cast<sockaddr const*>(&address), sizeof address) != 0 ||
        listen(listener, 1) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::system_error(errno, std::generic_category(), "m2server: wake-up listener");

    UA_String host = UA_STRING(const_cast<char*>(loopback));
    UA_UInt16 wakePort = ntohs(address.sin_port);
    UA_KeyValuePair params[2];
    params[0].key = UA_QUALIFIEDNAME(0, const_cast<char*>("address"));
    UA_Variant_setScalar(&params[0].value, &host, &UA_TYPES[UA_TYPES_STRING]);
    params[1].key = UA_QUALIFIEDNAME(0, const_cast<char*>("port"));
    UA_Variant_setScalar(&params[1].value, &wakePort, &UA_TYPES[UA_TYPES_UINT16]);
    UA_KeyValueMap map{2, params};
    // The event loop connects as a client to the listener, and every byte that arrives is passed
    // to received, which ignores it.
    check(manager->openConnection(manager, &map, server, nullptr, &received), "opening the wake-up link");

    pollfd waiting{listener, POLLIN, 0};
    // Waits up to 5000 ms for the loop's pending connection, so accept4 below finds one ready.
    if (::poll(&waiting, 1, 5000) != 1)
        throw std::runtime_error("m2server: the wake-up link did not connect");
    // The far end is non-blocking, and wakeLocked sends to it with MSG_DONTWAIT.
    int const far = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (far < 0)
        throw std::system_error(errno, std::generic_category(), "m2server: accepting the wake-up link");
    return far;
}

}  // namespace m2server
