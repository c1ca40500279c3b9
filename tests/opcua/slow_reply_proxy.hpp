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
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <loopback_proxy.hpp>

namespace m2test {

class SlowReplyProxy {
public:
    /// Listens on a free loopback port and forwards to 127.0.0.1:`port`,
    /// holding the server's chunks back by `delay`. Reads whose request
    /// names `watchedNode` (the text of its string id) are counted.
    SlowReplyProxy(std::uint16_t port, std::chrono::milliseconds delay, std::string watchedNode)
        : delay_(delay),
          watched_(std::move(watchedNode)),
          proxy_(port, [this](int client, int server) -> std::vector<std::function<void()>> {
              auto queue = std::make_shared<std::deque<Chunk>>();
              auto ended = std::make_shared<bool>(false);
              return {[this, client, server] { requests(client, server); },
                      [this, server, queue, ended] { replies(server, *queue, *ended); },
                      [this, client, queue, ended] { holdBack(client, *queue, *ended); }};
          }) {}
    ~SlowReplyProxy() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        held_.notify_all();
        // proxy_, the last member, goes first: it shuts the sockets down
        // and joins the pumps while what they use is still here.
    }
    SlowReplyProxy(SlowReplyProxy const&) = delete;
    SlowReplyProxy& operator=(SlowReplyProxy const&) = delete;

    std::string endpoint() const { return proxy_.endpoint(); }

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
    static constexpr std::size_t bodyOffset = 24;  // header, channel, token, sequence number, request id

    struct Chunk {
        std::chrono::steady_clock::time_point due;
        std::vector<char> bytes;
    };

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
        while (LoopbackProxy::readChunk(from, chunk)) {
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
            if (!LoopbackProxy::writeAll(to, chunk.data(), chunk.size())) break;
        }
        ::shutdown(to, SHUT_WR);
    }

    // Server to client: each chunk is due `delay` after it came.
    void replies(int from, std::deque<Chunk>& queue, bool& ended) {
        std::vector<char> chunk;
        while (LoopbackProxy::readChunk(from, chunk)) {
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
            if (held_.wait_until(lock, due, [&] { return stopping_; })) break;
            Chunk chunk = std::move(queue.front());
            queue.pop_front();
            if (isMessage(chunk.bytes) && chunk.bytes[3] != 'C') reads_.erase(requestId(chunk.bytes));
            lock.unlock();
            bool const passed = LoopbackProxy::writeAll(to, chunk.bytes.data(), chunk.bytes.size());
            lock.lock();
            if (!passed) break;
        }
        lock.unlock();
        ::shutdown(to, SHUT_WR);
    }

    std::chrono::milliseconds const delay_;
    std::string const watched_;
    bool stopping_ = false;
    mutable std::mutex mutex_;
    std::condition_variable held_;
    std::set<std::uint32_t> reads_;
    int most_ = 0;
    int sent_ = 0;
    LoopbackProxy proxy_;
};

}  // namespace m2test
