#pragma once

// A bound on a stretch of a test that could hang, such as one that a
// deadlock would stop: when the stretch has not ended in time, the test is
// failed and the process ends at once, instead of waiting for CTest's
// timeout.

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace m2test {

class Watchdog {
public:
    /// Watches from now on; the stretch ends when this object is destroyed.
    Watchdog(std::chrono::milliseconds bound, std::string what)
        : thread_([this, bound, what = std::move(what)] {
              std::unique_lock<std::mutex> lock(mutex_);
              if (ended_.wait_for(lock, bound, [this] { return done_; })) return;
              ADD_FAILURE() << what << ": not done within " << bound.count() << " ms";
              std::fflush(stdout);
              std::fflush(stderr);
              std::_Exit(EXIT_FAILURE);
          }) {}

    ~Watchdog() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        ended_.notify_one();
        thread_.join();
    }

    Watchdog(Watchdog const&) = delete;
    Watchdog& operator=(Watchdog const&) = delete;

private:
    std::mutex mutex_;
    std::condition_variable ended_;
    bool done_ = false;
    std::thread thread_;  // last: it uses the members above
};

}  // namespace m2test
