#pragma once

// A server that names another host than the one connected to, as many real
// servers do: the package's server behind a loopback proxy that rewrites
// "//127.0.0.1:" into "//otherhost:" in everything the server sends, so
// that the endpoint and discovery URLs it answers with name a host the
// client did not connect to. OPC UA's binary messages are sent in chunks
// with their size in an 8-byte header; the rewrite keeps every size.

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace m2test {

class RewritingProxy {
public:
    /// Listens on a free loopback port and forwards to 127.0.0.1:`port`.
    explicit RewritingProxy(std::uint16_t port) : target_(port) {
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
    ~RewritingProxy() {
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        acceptor_.join();
        ::close(listener_);
        std::lock_guard<std::mutex> lock(mutex_);
        for (int fd : sockets_) ::shutdown(fd, SHUT_RDWR);
        for (auto& t : pumps_) t.join();
        for (int fd : sockets_) ::close(fd);
    }
    RewritingProxy(RewritingProxy const&) = delete;
    RewritingProxy& operator=(RewritingProxy const&) = delete;

    std::string endpoint() const { return "opc.tcp://127.0.0.1:" + std::to_string(port_); }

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
            pumps_.emplace_back([client, server] { copy(client, server); });
            pumps_.emplace_back([client, server] { rewrite(server, client); });
        }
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
    static void copy(int from, int to) {
        char buffer[65536];
        for (;;) {
            ssize_t const n = ::recv(from, buffer, sizeof buffer, 0);
            if (n <= 0 || !writeAll(to, buffer, static_cast<std::size_t>(n))) break;
        }
        ::shutdown(to, SHUT_WR);
    }
    static void rewrite(int from, int to) {
        static constexpr char seen[] = "//127.0.0.1:";
        static constexpr char said[] = "//otherhost:";
        static_assert(sizeof seen == sizeof said);
        std::vector<char> chunk;
        for (;;) {
            char header[8];
            if (!readAll(from, header, sizeof header)) break;
            std::uint32_t size = 0;
            std::memcpy(&size, header + 4, 4);  // little endian, as the machine
            if (size < sizeof header) break;
            chunk.assign(header, header + sizeof header);
            chunk.resize(size);
            if (!readAll(from, chunk.data() + sizeof header, size - sizeof header)) break;
            for (std::size_t i = 0; i + sizeof seen - 1 <= chunk.size(); ++i)
                if (std::memcmp(chunk.data() + i, seen, sizeof seen - 1) == 0)
                    std::memcpy(chunk.data() + i, said, sizeof said - 1);
            if (!writeAll(to, chunk.data(), chunk.size())) break;
        }
        ::shutdown(to, SHUT_WR);
    }

    std::uint16_t const target_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<int> sockets_;
    std::vector<std::thread> pumps_;
};

}  // namespace m2test
