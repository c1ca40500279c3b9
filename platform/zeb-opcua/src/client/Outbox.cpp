// The client's bytes its socket has not taken yet, written out as the
// server reads: the connection manager's send never waits.

#include "Outbox.hpp"

#include "Perturb.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <algorithm>
#include <climits>
#include <utility>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

namespace orv::zeb::opcua::detail {

log4cplus::Logger& transportLogger();

namespace {

// The outboxes installed, by connection manager. Looked at by every call of
// an installed manager; never freed, so that a call during the process's
// exit still finds it.
struct Installed {
    UA_ConnectionManager* manager;
    Outbox* outbox;
};
std::mutex& registryMutex() {
    static auto* mutex = new std::mutex;
    return *mutex;
}
std::vector<Installed>& registry() {
    static auto* installed = new std::vector<Installed>;
    return *installed;
}
// The TCP connection manager's own functions, as the first outbox found
// them: every TCP manager has the same.
Outbox::Originals& fallback() {
    static Outbox::Originals originals;
    return originals;
}

std::uint16_t portOf(UA_KeyValueMap const* params) {
    if (!params) return 0;
    auto const* port = static_cast<UA_UInt16 const*>(
        UA_KeyValueMap_getScalar(params, UA_QUALIFIEDNAME(0, const_cast<char*>("port")), &UA_TYPES[UA_TYPES_UINT16]));
    return port ? *port : 0;
}

// Whether `id`, the connection manager's name for a connection it says is
// established to `port`, is that connection's socket.
bool isSocketTo(std::uintptr_t id, std::uint16_t port) {
    if (id > static_cast<std::uintptr_t>(INT_MAX) || port == 0) return false;
    int const fd = static_cast<int>(id);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
    int type = 0;
    socklen_t length = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM) return false;
    sockaddr_storage peer{};
    length = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return false;
    if (peer.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in const&>(peer).sin_port) == port;
    if (peer.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6 const&>(peer).sin6_port) == port;
    return false;
}

}  // namespace

UA_ConnectionManager* Outbox::tcpManager(UA_EventLoop* loop) {
    UA_String const tcp = UA_STRING_STATIC("tcp");
    for (UA_EventSource* source = loop ? loop->eventSources : nullptr; source; source = source->next) {
        if (source->eventSourceType != UA_EVENTSOURCETYPE_CONNECTIONMANAGER) continue;
        auto* manager = reinterpret_cast<UA_ConnectionManager*>(source);
        if (UA_String_equal(&manager->protocol, &tcp)) return manager;
    }
    return nullptr;
}

Outbox::~Outbox() {
    uninstall();
}

void Outbox::install(UA_ConnectionManager* manager, void const* client, std::function<void()> blocked,
                     std::function<void()> drained, std::string endpoint) {
    manager_ = manager;
    client_ = client;
    blocked_ = std::move(blocked);
    drained_ = std::move(drained);
    endpoint_ = std::move(endpoint);
    originals_ = {manager->openConnection, manager->sendWithConnection, manager->closeConnection};
    {
        std::lock_guard<std::mutex> lock(registryMutex());
        if (!fallback().send) fallback() = originals_;
        auto& installed = registry();
        // A manager at this address before was freed with its client.
        installed.erase(std::remove_if(installed.begin(), installed.end(),
                                       [&](Installed const& i) { return i.manager == manager; }),
                        installed.end());
        installed.push_back({manager, this});
    }
    manager->openConnection = &Outbox::openConnection;
    manager->sendWithConnection = &Outbox::sendWithConnection;
    manager->closeConnection = &Outbox::closeConnection;
}

void Outbox::uninstall() {
    if (!manager_) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& c : connections_) drop(c);
        connections_.clear();
    }
    // Whatever open62541 still does with the manager goes to its own
    // functions again.
    manager_->openConnection = originals_.open;
    manager_->sendWithConnection = originals_.send;
    manager_->closeConnection = originals_.close;
    {
        std::lock_guard<std::mutex> lock(registryMutex());
        auto& installed = registry();
        installed.erase(std::remove_if(installed.begin(), installed.end(),
                                       [&](Installed const& i) { return i.outbox == this; }),
                        installed.end());
    }
    std::lock_guard<std::mutex> lock(mutex_);
    manager_ = nullptr;
}

Outbox* Outbox::find(UA_ConnectionManager* cm, Originals* originals) {
    std::lock_guard<std::mutex> lock(registryMutex());
    for (auto const& i : registry()) {
        if (i.manager != cm) continue;
        if (originals) *originals = i.outbox->originals_;
        return i.outbox;
    }
    if (originals) *originals = fallback();
    return nullptr;
}

// ---------------------------------------------------------------- open62541's calls

UA_StatusCode Outbox::openConnection(UA_ConnectionManager* cm, UA_KeyValueMap const* params, void* application,
                                     void* context, UA_ConnectionManager_connectionCallback callback) {
    Originals originals;
    Outbox* const outbox = find(cm, &originals);
    if (!outbox) return originals.open(cm, params, application, context, callback);
    if (application != outbox->client_) return originals.open(cm, params, application, context, callback);
    // The connection's first event comes from within this call.
    {
        // Read by its events under the same lock.
        std::lock_guard<std::mutex> lock(registryMutex());
        outbox->originals_.clientCallback = callback;
        if (!fallback().clientCallback) fallback().clientCallback = callback;
    }
    outbox->openingPort_ = portOf(params);
    return originals.open(cm, params, application, context, &Outbox::onConnection);
}

void Outbox::onConnection(UA_ConnectionManager* cm, std::uintptr_t id, void* application, void** context,
                          UA_ConnectionState state, UA_KeyValueMap const* params, UA_ByteString message) {
    Originals originals;
    Outbox* const outbox = find(cm, &originals);
    // A message changes nothing here; every other event may. A connection
    // still open when its outbox was let go of is the client's alone.
    if (outbox && (state != UA_CONNECTIONSTATE_ESTABLISHED || message.length == 0)) outbox->noteState(id, state);
    if (originals.clientCallback) originals.clientCallback(cm, id, application, context, state, params, message);
}

UA_StatusCode Outbox::sendWithConnection(UA_ConnectionManager* cm, std::uintptr_t id, UA_KeyValueMap const* params,
                                         UA_ByteString* buf) {
    Originals originals;
    Outbox* const outbox = find(cm, &originals);
    if (!outbox) return originals.send(cm, id, params, buf);
    return outbox->send(id, params, buf);
}

UA_StatusCode Outbox::closeConnection(UA_ConnectionManager* cm, std::uintptr_t id) {
    Originals originals;
    Outbox* const outbox = find(cm, &originals);
    if (!outbox) return originals.close(cm, id);
    bool drained = false;
    {
        // What the socket takes now still goes (the last words of a close);
        // the rest is dropped with the connection.
        std::lock_guard<std::mutex> lock(outbox->mutex_);
        if (Connection* c = outbox->connection(id)) {
            std::size_t const before = c->bytes;
            (void)outbox->writeOut(*c);
            outbox->drop(*c);
            drained = outbox->gone(before);
        }
    }
    if (drained) outbox->drained_();
    return originals.close(cm, id);
}

// ---------------------------------------------------------------- the outbox

UA_StatusCode Outbox::send(std::uintptr_t id, UA_KeyValueMap const* params, UA_ByteString* buf) {
    perturb();
    std::unique_lock<std::mutex> lock(mutex_);
    Connection* const c = connection(id);
    if (!c || c->fd < 0) {
        lock.unlock();
        return originals_.send(manager_, id, params, buf);
    }
    std::size_t written = 0;
    if (c->chunks.empty()) {
        // Nothing waits: as much as the socket takes goes at once.
        while (written < buf->length) {
            ssize_t const n =
                ::send(c->fd, buf->data + written, buf->length - written, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n >= 0) {
                written += static_cast<std::size_t>(n);
                continue;
            }
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            // The connection failed: it is closed, as open62541's own send
            // would (its close takes the event loop's lock, which whoever
            // sends holds already).
            std::size_t const before = c->bytes;
            drop(*c);
            bool const drained = gone(before);
            lock.unlock();
            release(*buf, id);
            if (drained) drained_();
            originals_.close(manager_, id);
            return UA_STATUSCODE_BADCONNECTIONCLOSED;
        }
        if (written == buf->length) {
            lock.unlock();
            release(*buf, id);
            return UA_STATUSCODE_GOOD;
        }
    }
    bool const first = c->chunks.empty();
    try {
        c->chunks.push_back({*buf, written});
    } catch (...) {
        // Part of a message is lost for want of memory: the connection
        // cannot go on.
        drop(*c);
        ::shutdown(c->fd, SHUT_RDWR);
        lock.unlock();
        release(*buf, id);
        return UA_STATUSCODE_BADOUTOFMEMORY;
    }
    UA_ByteString_init(buf);  // ours now
    std::size_t const rest = c->chunks.back().bytes.length - written;
    c->bytes += rest;
    waiting_.fetch_add(rest, std::memory_order_relaxed);
    lock.unlock();
    perturb();
    if (first && blocked_) blocked_();
    return UA_STATUSCODE_GOOD;
}

void Outbox::noteState(std::uintptr_t id, UA_ConnectionState state) {
    std::unique_lock<std::mutex> lock(mutex_);
    Connection* c = connection(id);
    if (state == UA_CONNECTIONSTATE_CLOSING || state == UA_CONNECTIONSTATE_CLOSED) {
        // Before the socket is closed: nothing is written to it from now on.
        if (!c) return;
        std::size_t const before = c->bytes;
        drop(*c);
        connections_.erase(connections_.begin() + (c - connections_.data()));
        bool const drained = gone(before);
        lock.unlock();
        if (drained) drained_();
        return;
    }
    if (!c) {
        try {
            connections_.push_back(Connection{});
        } catch (...) {
            return;  // left to open62541's own send
        }
        c = &connections_.back();
        c->id = id;
        c->port = openingPort_;
    }
    if (state != UA_CONNECTIONSTATE_ESTABLISHED || c->checked) return;
    c->checked = true;
    if (isSocketTo(id, c->port)) {
        c->fd = static_cast<int>(id);
        return;
    }
    // Said once: every later connection of this client would say the same.
    if (std::exchange(uncheckedLogged_, true)) return;
    std::uint16_t const port = c->port;
    lock.unlock();
    LOG4CPLUS_WARN(transportLogger(),
                   "the connection to " << endpoint_ << " could not be told for sure to be a socket to port " << port
                                        << ": its sends go through open62541's own, which waits until the server "
                                           "has read them (said once)");
}

void Outbox::watch(std::vector<pollfd>& fds) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto const& c : connections_)
        if (!c.chunks.empty()) fds.push_back(pollfd{c.fd, POLLOUT, 0});
}

void Outbox::flush(int fd) {
    perturb();
    std::unique_lock<std::mutex> lock(mutex_);
    Connection* const c = connectionOf(fd);
    if (!c || c->chunks.empty()) return;
    std::size_t const before = c->bytes;
    if (!writeOut(*c)) {
        // The socket failed: the event loop sees its connection end and
        // closes it. The socket is still open: its connection has not ended
        // yet.
        drop(*c);
        ::shutdown(fd, SHUT_RDWR);
    }
    bool const drained = gone(before - c->bytes);
    lock.unlock();
    if (drained) drained_();
}

bool Outbox::gone(std::size_t bytes) {
    return bytes != 0 && drained_;
}

bool Outbox::writeOut(Connection& c) {
    while (!c.chunks.empty()) {
        Chunk& chunk = c.chunks.front();
        ssize_t const n = ::send(c.fd, chunk.bytes.data + chunk.written, chunk.bytes.length - chunk.written,
                                 MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno == EAGAIN || errno == EWOULDBLOCK;
        }
        chunk.written += static_cast<std::size_t>(n);
        c.bytes -= static_cast<std::size_t>(n);
        waiting_.fetch_sub(static_cast<std::size_t>(n), std::memory_order_relaxed);
        if (chunk.written < chunk.bytes.length) continue;
        release(chunk.bytes, c.id);
        c.chunks.pop_front();
    }
    return true;
}

void Outbox::drop(Connection& c) {
    for (auto& chunk : c.chunks) release(chunk.bytes, c.id);
    c.chunks.clear();
    waiting_.fetch_sub(c.bytes, std::memory_order_relaxed);
    c.bytes = 0;
}

void Outbox::release(UA_ByteString& bytes, std::uintptr_t id) {
    if (manager_ && manager_->freeNetworkBuffer)
        manager_->freeNetworkBuffer(manager_, id, &bytes);
    else
        UA_ByteString_clear(&bytes);
}

Outbox::Connection* Outbox::connection(std::uintptr_t id) {
    for (auto& c : connections_)
        if (c.id == id) return &c;
    return nullptr;
}

Outbox::Connection* Outbox::connectionOf(int fd) {
    for (auto& c : connections_)
        if (c.fd == fd && fd >= 0) return &c;
    return nullptr;
}

}  // namespace orv::zeb::opcua::detail
