#pragma once

// A server that answers more slowly than its clients poll: the package's
// server behind a loopback proxy that passes every request on at once and
// holds back everything the server sends by a fixed delay, in order. It
// counts the Read requests of one node that are out (passed to the server,
// their reply not yet passed back), and the most that ever were.
//
// OPC UA's binary messages come in chunks with an 8-byte header (type,
// chunk kind, size); a MSG chunk then has the channel id, the token id,
// the sequence number and the request id, and the first chunk of a message
// starts its body with the NodeId of the message's type.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace m2test {

class SlowReplyProxy {
public:
    /// Listens on a free loopback port and forwards to 127.0.0.1:`port`,
    /// holding the server's chunks back by `delay`. Reads whose request
    /// names `watchedNode` (the text of its string id) are counted.
    SlowReplyProxy(std::uint16_t port, std::chrono::milliseconds delay, std::string watchedNode)
        : target_(port), delay_(delay), watched_(std::move(watchedNode)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 16) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("cannot listen for the proxy");
        port_ = ntohs(address.sin_port);
        acceptor_ = std::thread([this] { accept(); });
    }
    ~SlowReplyProxy() {
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        acceptor_.join();
        ::close(listener_);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (int fd : sockets_) ::shutdown(fd, SHUT_RDWR);
        }
        held_.notify_all();
        for (auto& t : pumps_) t.join();
        for (int fd : sockets_) ::close(fd);
    }
    SlowReplyProxy(SlowReplyProxy const&) = delete;
    SlowReplyProxy& operator=(SlowReplyProxy const&) = delete;

    std::string endpoint() const { return "opc.tcp://127.0.0.1:" + std::to_string(port_); }

    /// Reads of the watched node passed to the server and not yet answered.
    int readsOut() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return static_cast<int>(reads_.size());
    }
    /// The most reads of the watched node that were ever out at once.
    int mostReadsOut() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return most_;
    }
    /// Reads of the watched node passed to the server so far.
    int readsSent() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return sent_;
    }

private:
    // The binary encoding of a ReadRequest's type: a four-byte NodeId in
    // namespace 0, id 631.
    static constexpr unsigned char readRequestType[] = {0x01, 0x00, 0x77, 0x02};
    static constexpr std::size_t headerSize = 8;
    static constexpr std::size_t bodyOffset = 24;  // header, channel, token, sequence number, request id

    struct Chunk {
        std::chrono::steady_clock::time_point due;
        std::vector<char> bytes;
    };

    void accept() {
        for (;;) {
            int const client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0 || stopping_) {
                if (client >= 0) ::close(client);
                return;
            }
            int const server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address.sin_port = htons(target_);
            if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
                ::close(client);
                if (server >= 0) ::close(server);
                continue;
            }
            auto queue = std::make_shared<std::deque<Chunk>>();
            auto ended = std::make_shared<bool>(false);
            std::lock_guard<std::mutex> lock(mutex_);
            sockets_.push_back(client);
            sockets_.push_back(server);
            pumps_.emplace_back([this, client, server] { requests(client, server); });
            pumps_.emplace_back([this, server, queue, ended] { replies(server, *queue, *ended); });
            pumps_.emplace_back([this, client, queue, ended] { holdBack(client, *queue, *ended); });
        }
    }

    static bool readChunk(int fd, std::vector<char>& chunk) {
        chunk.resize(headerSize);
        if (!readAll(fd, chunk.data(), headerSize)) return false;
        std::uint32_t size = 0;
        std::memcpy(&size, chunk.data() + 4, 4);  // little endian, as the machine
        if (size < headerSize) return false;
        chunk.resize(size);
        return readAll(fd, chunk.data() + headerSize, size - headerSize);
    }
    static bool readAll(int fd, char* data, std::size_t size) {
        while (size > 0) {
            ssize_t const n = ::recv(fd, data, size, 0);
            if (n <= 0) return false;
            data += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }
    static bool writeAll(int fd, char const* data, std::size_t size) {
        while (size > 0) {
            ssize_t const n = ::send(fd, data, size, MSG_NOSIGNAL);
            if (n <= 0) return false;
            data += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }
    static bool isMessage(std::vector<char> const& chunk) {
        return chunk.size() >= bodyOffset && std::memcmp(chunk.data(), "MSG", 3) == 0;
    }
    static std::uint32_t requestId(std::vector<char> const& chunk) {
        std::uint32_t id = 0;
        std::memcpy(&id, chunk.data() + 20, 4);
        return id;
    }

    // Client to server, at once; a read of the watched node is counted out
    // before it goes.
    void requests(int from, int to) {
        std::vector<char> chunk;
        std::set<std::uint32_t> continued;  // requests whose first chunk has passed
        while (readChunk(from, chunk)) {
            if (isMessage(chunk)) {
                std::uint32_t const id = requestId(chunk);
                bool const first = continued.count(id) == 0;
                if (chunk[3] == 'C') {
                    continued.insert(id);
                } else {
                    continued.erase(id);
                }
                if (first && chunk.size() >= bodyOffset + sizeof readRequestType &&
                    std::memcmp(chunk.data() + bodyOffset, readRequestType, sizeof readRequestType) == 0 &&
                    std::search(chunk.begin(), chunk.end(), watched_.begin(), watched_.end()) != chunk.end()) {
                    std::lock_guard<std::mutex> lock(mutex_);
                    reads_.insert(id);
                    ++sent_;
                    most_ = std::max(most_, static_cast<int>(reads_.size()));
                }
            }
            if (!writeAll(to, chunk.data(), chunk.size())) break;
        }
        ::shutdown(to, SHUT_WR);
    }

    // Server to client: each chunk is due `delay` after it came.
    void replies(int from, std::deque<Chunk>& queue, bool& ended) {
        std::vector<char> chunk;
        while (readChunk(from, chunk)) {
            std::lock_guard<std::mutex> lock(mutex_);
            queue.push_back(Chunk{std::chrono::steady_clock::now() + delay_, std::move(chunk)});
            held_.notify_all();
        }
        std::lock_guard<std::mutex> lock(mutex_);
        ended = true;
        held_.notify_all();
    }

    // Passes the held chunks on when due, in order. The last chunk of a
    // read's reply counts the read answered before it goes, so that the
    // client cannot send its next read before that.
    void holdBack(int to, std::deque<Chunk>& queue, bool& ended) {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            held_.wait(lock, [&] { return stopping_ || ended || !queue.empty(); });
            if (stopping_ || queue.empty()) break;
            auto const due = queue.front().due;
            if (held_.wait_until(lock, due, [&] { return stopping_.load(); })) break;
            Chunk chunk = std::move(queue.front());
            queue.pop_front();
            if (isMessage(chunk.bytes) && chunk.bytes[3] != 'C') reads_.erase(requestId(chunk.bytes));
            lock.unlock();
            bool const passed = writeAll(to, chunk.bytes.data(), chunk.bytes.size());
            lock.lock();
            if (!passed) break;
        }
        lock.unlock();
        ::shutdown(to, SHUT_WR);
    }

    std::uint16_t const target_;
    std::chrono::milliseconds const delay_;
    std::string const watched_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    mutable std::mutex mutex_;
    std::condition_variable held_;
    std::vector<int> sockets_;
    std::vector<std::thread> pumps_;
    std::set<std::uint32_t> reads_;
    int most_ = 0;
    int sent_ = 0;
};

}  // namespace m2test
