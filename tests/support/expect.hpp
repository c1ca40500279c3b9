#pragma once

// Small helpers for tests that wait for something to happen or look at
// what was thrown.

#include <chrono>
#include <exception>
#include <string>
#include <thread>

namespace m2test {

/// Whether `condition` holds within `bound`; it is tried every 5 ms.
template <class F>
bool eventually(F condition, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    auto const until = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < until) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
}

/// The message of the E that `f` throws, or a text saying what happened
/// instead.
template <class E, class F>
std::string messageOf(F f) {
    try {
        f();
    } catch (E const& e) {
        return e.what();
    } catch (std::exception const& e) {
        return std::string("(other exception) ") + e.what();
    }
    return "(no exception)";
}

}  // namespace m2test
