#pragma once

// The reply channel: where answers of bound methods wait for the server
// thread, which alone hands them to open62541, and the loopback connection
// that wakes that thread. Posting takes the mutex only briefly and never
// blocks: the server thread is woken through a connection that its event
// loop watches, since it may sit in the loop waiting for the network (up to
// half a second, or until open62541's next timer). The same connection
// wakes it for the test controls and stop().

#include <open62541/server.h>

#include <cstdint>
#include <mutex>
#include <vector>

namespace m2server {

class ReplyChannel {
public:
    struct Answer {
        void* operation;
        std::uint64_t run;
        std::int64_t expires;
        UA_StatusCode status;
        bool result;
    };

    ReplyChannel() = default;
    ReplyChannel(ReplyChannel const&) = delete;
    ReplyChannel& operator=(ReplyChannel const&) = delete;
    ~ReplyChannel() { close(); }

    /// Keeps an answer for the server thread and wakes it; drops the answer
    /// if its run is over.
    void post(Answer const& answer) noexcept;

    /// Wakes the server thread from its wait in the event loop, so that it
    /// looks at what it was given to do. Never blocks; does nothing while no
    /// run is open.
    void wake() noexcept;

    // --- the server thread ---

    /// Opens a loopback connection of the event loop's own TCP connection
    /// manager, whose far end (returned) the channel writes to: the byte
    /// wakes the loop and is dropped.
    static int openWakeLink(UA_Server* server);

    /// Takes answers of the run `run`, waking the loop through `wakeFd`
    /// (the far end of its wake link, owned from now on).
    void open(std::uint64_t run, int wakeFd);
    /// Drops the run: later answers go nowhere.
    void close() noexcept;
    /// The answers posted since the last take. Called after each iteration
    /// of the event loop, before the thread looks at its other work: a wake
    /// for anything given after this call sends a byte again.
    std::vector<Answer> take();

private:
    void wakeLocked() noexcept;

    std::mutex mutex_;
    std::uint64_t run_ = 0;
    int wakeFd_ = -1;
    bool wakePending_ = false;
    std::vector<Answer> answers_;
};

}  // namespace m2server
