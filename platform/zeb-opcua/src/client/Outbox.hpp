#pragma once

// What a client sends to its server and the socket has not taken yet: put
// between open62541 and its TCP connection manager, so that no open62541
// call waits for the server to read.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <poll.h>

#include <open62541/plugin/eventloop.h>

namespace orv::zeb::opcua::detail {

/// open62541's TCP send waits, polling, until the socket has taken the whole
/// message; a server that stops reading (frozen, hung, a network that drops
/// everything) keeps whoever sends inside open62541, with its locks held,
/// for as long as it stalls. The connection manager's interface says that
/// sending is asynchronous, so the outbox takes its place for the client's
/// connections: what the socket takes at once is written at once, the rest
/// waits here, in order, and the keeper thread writes it out as the socket
/// has room (watch() and flush()). The server sees the same bytes in the
/// same order; open62541 never waits for it.
///
/// A connection is the outbox's to write only once its socket is known for
/// sure: the connection manager identifies a connection by its socket, which
/// is checked (a connected stream socket whose peer has the port connected
/// to) before anything is written to it directly. Any other connection is
/// left to open62541's own send.
///
/// Locks: the outbox's mutex is taken inside open62541's calls (with its
/// locks held) and by the keeper; it is held for non-blocking writes only,
/// and nothing else is taken while it is held.
class Outbox {
public:
    Outbox() = default;
    ~Outbox();
    Outbox(Outbox const&) = delete;
    Outbox& operator=(Outbox const&) = delete;

    /// The TCP connection manager of `loop`, if it has one.
    static UA_ConnectionManager* tcpManager(UA_EventLoop* loop);

    /// Puts itself between `client` and `manager`, the TCP connection
    /// manager of the client's own event loop, before the first connection.
    /// `blocked` is called (no lock held) when a connection first has bytes
    /// waiting: the keeper must watch() again; `drained` when bytes that
    /// waited are gone (written or dropped), so that room they took may be
    /// given again. `endpoint` names the server in the log.
    void install(UA_ConnectionManager* manager, void const* client, std::function<void()> blocked,
                 std::function<void()> drained, std::string endpoint);
    /// Lets go of the connection manager (about to be freed): what waits is
    /// dropped, and open62541's calls no longer reach this outbox.
    void uninstall();

    /// Adds the sockets that have bytes waiting, to be polled for room.
    void watch(std::vector<pollfd>& fds) const;
    /// Writes what the socket `fd` takes now of what waits for it. A socket
    /// that fails is shut down: the event loop then sees its connection end.
    void flush(int fd);

    /// Bytes waiting, on all connections (read without a lock).
    std::size_t waiting() const { return waiting_.load(std::memory_order_relaxed); }

    /// A connection manager's own functions.
    struct Originals {
        decltype(UA_ConnectionManager::openConnection) open = nullptr;
        decltype(UA_ConnectionManager::sendWithConnection) send = nullptr;
        decltype(UA_ConnectionManager::closeConnection) close = nullptr;
        UA_ConnectionManager_connectionCallback clientCallback = nullptr;
    };

private:
    struct Chunk {
        UA_ByteString bytes;
        std::size_t written;
    };
    struct Connection {
        std::uintptr_t id = 0;
        int fd = -1;  // -1 until the socket is known: open62541's own send then
        std::uint16_t port = 0;  // the port asked for
        bool checked = false;
        std::deque<Chunk> chunks;
        std::size_t bytes = 0;
    };
    static UA_StatusCode openConnection(UA_ConnectionManager* cm, UA_KeyValueMap const* params, void* application,
                                        void* context, UA_ConnectionManager_connectionCallback callback);
    static UA_StatusCode sendWithConnection(UA_ConnectionManager* cm, std::uintptr_t id, UA_KeyValueMap const* params,
                                            UA_ByteString* buf);
    static UA_StatusCode closeConnection(UA_ConnectionManager* cm, std::uintptr_t id);
    static void onConnection(UA_ConnectionManager* cm, std::uintptr_t id, void* application, void** context,
                             UA_ConnectionState state, UA_KeyValueMap const* params, UA_ByteString message);
    /// The outbox installed on `cm`, and its manager's own functions.
    static Outbox* find(UA_ConnectionManager* cm, Originals* originals = nullptr);

    UA_StatusCode send(std::uintptr_t id, UA_KeyValueMap const* params, UA_ByteString* buf);
    void noteState(std::uintptr_t id, UA_ConnectionState state);
    Connection* connection(std::uintptr_t id);
    Connection* connectionOf(int fd);
    /// Writes from the front of `c` until the socket is full; false when
    /// the socket failed (mutex_ held).
    bool writeOut(Connection& c);
    void drop(Connection& c);   // frees what waits (mutex_ held)
    /// Whether drained_ is to be called, once mutex_ is let go of, for
    /// `bytes` that no longer wait.
    bool gone(std::size_t bytes);
    void release(UA_ByteString& bytes, std::uintptr_t id);

    UA_ConnectionManager* manager_ = nullptr;
    void const* client_ = nullptr;
    Originals originals_;
    std::function<void()> blocked_;
    std::function<void()> drained_;
    std::string endpoint_;
    // Set by openConnection() for the connection it opens, on the thread
    // that opens it, and taken by its first event there; the client's own
    // callback is in originals_.
    std::uint16_t openingPort_ = 0;

    mutable std::mutex mutex_;
    std::vector<Connection> connections_;
    std::atomic<std::size_t> waiting_{0};  // written under mutex_
    bool uncheckedLogged_ = false;  // a connection left to open62541's own send was logged
};

}  // namespace orv::zeb::opcua::detail
