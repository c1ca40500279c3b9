// The protocol's test build: random pauses at the hand-over points, and the
// record of any breach of the protocol, for the tests to read.

#include "ClientImpl.hpp"

#include <random>

namespace orv::zeb::opcua::detail {

namespace {
std::atomic<std::uint64_t> violationCount{0};
std::mutex firstMutex;
std::string first;
}  // namespace

void perturb() noexcept {
    thread_local std::minstd_rand random{std::random_device{}()};
    unsigned const roll = random() % 100;
    if (roll < 50) return;
    if (roll < 85) {
        std::this_thread::yield();
        return;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 200));
}

void handOverViolated(char const* what) noexcept {
    if (violationCount.fetch_add(1) == 0) {
        std::lock_guard<std::mutex> lock(firstMutex);
        first = what;
    }
}

namespace handover {
ZEB_API std::uint64_t violations() { return violationCount.load(); }
ZEB_API std::string firstViolation() {
    std::lock_guard<std::mutex> lock(firstMutex);
    return first;
}
}  // namespace handover

}  // namespace orv::zeb::opcua::detail
