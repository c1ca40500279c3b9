#include <zeb/util.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>

#include <network/uri.hpp>

namespace orv::zeb::util {

long currentTimeMillis() {
    using namespace std::chrono;
    return static_cast<long>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

long timestampFromDouble(double seconds) {
    if (std::isnan(seconds)) return 0;
    double const millis = std::nearbyint(seconds * 1000.0);
    // 2^63 is exactly representable; anything at or beyond it saturates.
    constexpr double limit = 9223372036854775808.0;
    if (millis >= limit) return std::numeric_limits<long>::max();
    if (millis < -limit) return std::numeric_limits<long>::min();
    return static_cast<long>(millis);
}

double timestampToDouble(long milliseconds) {
    return static_cast<double>(milliseconds) / 1000.0;
}

namespace {

// The identifier's ordering part: milliseconds since the epoch shifted left
// by 16 bits, plus a sequence number. Every call takes a value above the
// previous one, even when the clock stands still or goes back.
std::uint64_t nextTick() {
    static std::atomic<std::uint64_t> last{0};
    auto const now = static_cast<std::uint64_t>(currentTimeMillis()) << 16;
    std::uint64_t previous = last.load(std::memory_order_relaxed);
    std::uint64_t next;
    do {
        next = now > previous ? now : previous + 1;
    } while (!last.compare_exchange_weak(previous, next, std::memory_order_relaxed));
    return next;
}

std::uint64_t randomBits() {
    thread_local std::mt19937_64 engine{[] {
        std::random_device device;
        std::seed_seq seed{device(), device(), device(), device()};
        return std::mt19937_64(seed);
    }()};
    return engine();
}

}  // namespace

std::string newUUID() {
    // Laid out like a version 7 UUID: 48 bits of milliseconds, the version,
    // then the 16-bit sequence (12 bits before the variant, 4 after it), then
    // 58 random bits that keep identifiers of different processes apart.
    std::uint64_t const tick = nextTick();
    std::uint64_t const millis = tick >> 16;
    std::uint64_t const sequence = tick & 0xffff;
    std::uint64_t const high = (millis << 16) | (0x7ull << 12) | (sequence >> 4);
    std::uint64_t const low = (0x2ull << 62) | ((sequence & 0xf) << 58) | (randomBits() >> 6);

    std::array<char, 36> text{};
    static constexpr char digits[] = "0123456789abcdef";
    std::size_t pos = 0;
    auto put = [&](std::uint64_t value, int nibbles) {
        for (int shift = (nibbles - 1) * 4; shift >= 0; shift -= 4) {
            if (pos == 8 || pos == 13 || pos == 18 || pos == 23) text[pos++] = '-';
            text[pos++] = digits[(value >> shift) & 0xf];
        }
    };
    put(high, 16);
    put(low, 16);
    return std::string(text.data(), text.size());
}

void checkUri(std::string const& text, bool allowQuery, bool requireFragment) {
    network::uri const uri(text);  // throws network::uri_syntax_error
    if (!uri.has_authority() || uri.host().empty())
        throw std::invalid_argument("URI has no host: " + text);
    if (uri.has_query() && !allowQuery)
        throw std::invalid_argument("URI must not have a query: " + text);
    if (requireFragment && uri.fragment().empty())
        throw std::invalid_argument("URI has no fragment: " + text);
}

long getReplyTimeQoS(std::vector<std::shared_ptr<rr::qos::QoS>> const& qos) {
    long result = noReplyTime;
    for (auto const& entry : qos) {
        if (auto const* replyTime = dynamic_cast<rr::qos::ReplyTime const*>(entry.get()))
            result = static_cast<long>(replyTime->getDuration().count());
    }
    return result;
}

}  // namespace orv::zeb::util
