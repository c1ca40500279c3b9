#pragma once

// A TCP proxy on a free loopback port in front of a server on another
// loopback port: it accepts, connects to the server for each client and
// hands the pair of sockets to its owner, which says what threads pump
// between them. It owns the sockets and the threads: destroying it shuts
// every socket down and joins every pump. Also the reads and writes the
// pumps share, and the reading of one OPC UA binary chunk (an 8-byte
// header: type, chunk kind, size; little endian, as the machine).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace m2test {

class LoopbackProxy {
public:
    /// The pumps of one connection: `client` is the accepted socket,
    /// `server` the one connected to the server.
    using Pumps = std::function<std::vector<std::function<void()>>(int client, int server)>;

    /// Listens on a free loopback port and forwards to 127.0.0.1:`port`.
    LoopbackProxy(std::uint16_t port, Pumps pumps) : target_(port), pumpsFor_(std::move(pumps)) {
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
    ~LoopbackProxy() {
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        acceptor_.join();
        ::close(listener_);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (int fd : sockets_) ::shutdown(fd, SHUT_RDWR);
        }
        for (auto& t : pumps_) t.join();
        for (int fd : sockets_) ::close(fd);
    }
    LoopbackProxy(LoopbackProxy const&) = delete;
    LoopbackProxy& operator=(LoopbackProxy const&) = delete;

    std::uint16_t port() const { return port_; }
    std::string endpoint() const { return "opc.tcp://127.0.0.1:" + std::to_string(port_); }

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
    static constexpr std::size_t chunkHeaderSize = 8;
    /// One whole chunk into `chunk`; false at the end of the stream or on
    /// a size smaller than the header.
    static bool readChunk(int fd, std::vector<char>& chunk) {
        chunk.resize(chunkHeaderSize);
        if (!readAll(fd, chunk.data(), chunkHeaderSize)) return false;
        std::uint32_t size = 0;
        std::memcpy(&size, chunk.data() + 4, 4);
        if (size < chunkHeaderSize) return false;
        chunk.resize(size);
        return readAll(fd, chunk.data() + chunkHeaderSize, size - chunkHeaderSize);
    }

private:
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
            std::lock_guard<std::mutex> lock(mutex_);
            sockets_.push_back(client);
            sockets_.push_back(server);
            for (auto& pump : pumpsFor_(client, server)) pumps_.emplace_back(std::move(pump));
        }
    }

    std::uint16_t const target_;
    Pumps const pumpsFor_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<int> sockets_;
    std::vector<std::thread> pumps_;
};

}  // namespace m2test
