#pragma once

// A link between the client and the server that a test controls: a loopback
// proxy whose client-to-server direction carries at most a given number of
// bytes a second and can be held (what the client sends waits in the proxy,
// in order, and goes on when released), while the server's direction passes
// everything at once. A held link is a server that gets no request while it
// runs on; a slow one is a busy network.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>

#include <loopback_proxy.hpp>

namespace m2test {

class LinkProxy {
public:
    /// Forwards to 127.0.0.1:`port`; `bytesPerSecond` 0 sets no limit.
    LinkProxy(std::uint16_t port, std::size_t bytesPerSecond = 0)
        : rate_(bytesPerSecond), proxy_(port, [this](int client, int server) -> std::vector<std::function<void()>> {
              return {[this, client, server] { requests(client, server); },
                      [client, server] { pass(server, client); }};
          }) {}
    ~LinkProxy() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        // proxy_, the last member, goes first: it shuts the sockets down and
        // joins the pumps while what they use is still here.
    }
    LinkProxy(LinkProxy const&) = delete;
    LinkProxy& operator=(LinkProxy const&) = delete;

    std::string endpoint() const { return proxy_.endpoint(); }

    /// From now on nothing the client sends reaches the server.
    void hold() {
        std::lock_guard<std::mutex> lock(mutex_);
        held_ = true;
    }
    /// What was held goes on, in order.
    void release() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            held_ = false;
        }
        changed_.notify_all();
    }
    /// Bytes the client sent that have reached the server.
    std::size_t forwarded() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return forwarded_;
    }

private:
    static void pass(int from, int to) {
        std::vector<char> buffer(64 * 1024);
        for (;;) {
            ssize_t const n = ::recv(from, buffer.data(), buffer.size(), 0);
            if (n <= 0 || !LoopbackProxy::writeAll(to, buffer.data(), static_cast<std::size_t>(n))) break;
        }
        ::shutdown(to, SHUT_WR);
    }

    void requests(int client, int server) {
        // Slices small enough that a slow link goes at an even pace.
        std::vector<char> buffer(rate_ == 0 ? 64 * 1024 : std::clamp<std::size_t>(rate_ / 50, 1024, 64 * 1024));
        auto next = std::chrono::steady_clock::now();
        for (;;) {
            ssize_t const n = ::recv(client, buffer.data(), buffer.size(), 0);
            if (n <= 0) break;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                changed_.wait(lock, [this] { return !held_ || stopping_; });
                if (stopping_) break;
            }
            if (rate_ != 0) {
                next = std::max(next, std::chrono::steady_clock::now());
                std::this_thread::sleep_until(next);
                next += std::chrono::microseconds(static_cast<std::int64_t>(n) * 1000000 /
                                                  static_cast<std::int64_t>(rate_));
            }
            if (!LoopbackProxy::writeAll(server, buffer.data(), static_cast<std::size_t>(n))) break;
            std::lock_guard<std::mutex> lock(mutex_);
            forwarded_ += static_cast<std::size_t>(n);
        }
        ::shutdown(server, SHUT_WR);
    }

    std::size_t const rate_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    bool stopping_ = false;
    std::size_t forwarded_ = 0;
    LoopbackProxy proxy_;
};

}  // namespace m2test
