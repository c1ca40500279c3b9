#pragma once

// Ends the wait of a thread blocked in open62541's event loop of a client,
// from any other thread.

#include <atomic>
#include <cstdint>
#include <string>
#include <unordered_map>

#include <open62541/plugin/eventloop.h>

namespace orv::zeb::opcua::detail {

/// open62541's event loop waits for network events only: a timer or a
/// delayed callback added meanwhile is seen once that wait has ended. So
/// that a thread may wait there until something is due, however far off,
/// and still be woken at once by other threads, the loop gets a connection
/// of our own over loopback TCP, through its "tcp" connection manager: a
/// byte written into our end wakes it.
///
/// The loop's end listens on 127.0.0.1 just long enough for our own end to
/// connect. Our end first sends a random token: the first connection that
/// presents it is taken and the listening socket is closed; a connection
/// that presents anything else is closed.
class LoopWaker {
public:
    LoopWaker() = default;
    ~LoopWaker();
    LoopWaker(LoopWaker const&) = delete;
    LoopWaker& operator=(LoopWaker const&) = delete;

    /// Connects to `loop`, which must have started. Returns whether it
    /// could; wake() does nothing otherwise. Called by one thread, before
    /// any wake(), and at most once successfully.
    bool open(UA_EventLoop* loop);

    /// Whether a wake() ends the loop's wait: open, and the loop's end not
    /// closed since.
    bool works() const { return fd_.load(std::memory_order_acquire) >= 0 && !lost_.load(std::memory_order_acquire); }

    /// Ends the loop's current wait, or the next one. Never blocks.
    void wake() const;

private:
    static void onConnection(UA_ConnectionManager* manager, std::uintptr_t id, void* application, void** context,
                             UA_ConnectionState state, UA_KeyValueMap const* params, UA_ByteString message) noexcept;
    void onEvent(UA_ConnectionManager* manager, std::uintptr_t id, UA_ConnectionState state,
                 UA_KeyValueMap const* params, UA_ByteString message);

    std::atomic<int> fd_{-1};          // our end
    std::atomic<bool> lost_{false};  // the loop's end is closed
    std::string token_;

    // The loop's side: touched in its callbacks (under the loop's lock) and
    // by open() before our end connects.
    bool listening_ = false;
    std::uintptr_t listenId_ = 0;
    std::uint16_t port_ = 0;
    bool taken_ = false;
    std::uintptr_t takenId_ = 0;
    std::unordered_map<std::uintptr_t, std::string> candidates_;  // accepted, token not complete yet
};

}  // namespace orv::zeb::opcua::detail
