#pragma once

// Takes the CPU away from one thread at moments it cannot foresee, as a busy
// machine's scheduler does: the thread is held to one CPU, where a thread of
// real-time priority runs for 120-200 µs at a time with pauses of 20-70 µs,
// so that the held thread is stopped at arbitrary points of its work, for
// longer than a short timer of its own.
//
// Real-time priority needs the privilege to set it; without it the
// preempting thread runs at normal priority and the held thread is preempted
// far less often.

#include <pthread.h>
#include <sched.h>
#include <sys/types.h>

#include <dirent.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <set>
#include <thread>

namespace m2test {

/// The ids of this process's threads.
inline std::set<pid_t> threadIds() {
    std::set<pid_t> ids;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent const* entry = readdir(dir))
            if (pid_t const id = static_cast<pid_t>(std::atoi(entry->d_name)); id > 0) ids.insert(id);
        closedir(dir);
    }
    return ids;
}

class Preemption {
public:
    /// Preempts the thread `threadId` of this process until destroyed.
    explicit Preemption(pid_t threadId) {
        cpu_set_t allowed;
        CPU_ZERO(&allowed);
        sched_getaffinity(0, sizeof allowed, &allowed);
        int cpu = 0;
        while (cpu < CPU_SETSIZE - 1 && !CPU_ISSET(cpu, &allowed)) ++cpu;
        CPU_ZERO(&cpu_);
        CPU_SET(cpu, &cpu_);
        sched_setaffinity(threadId, sizeof cpu_, &cpu_);
        std::atomic<bool> started{false};
        thread_ = std::thread([this, &started] {
            pthread_setaffinity_np(pthread_self(), sizeof cpu_, &cpu_);
            sched_param priority{};
            priority.sched_priority = 1;
            realTime_ = pthread_setschedparam(pthread_self(), SCHED_FIFO, &priority) == 0;
            started = true;
            run();
        });
        while (!started) std::this_thread::yield();
    }
    ~Preemption() {
        stop_ = true;
        thread_.join();
    }
    Preemption(Preemption const&) = delete;
    Preemption& operator=(Preemption const&) = delete;

    /// Whether the preempting thread got real-time priority.
    bool realTime() const { return realTime_; }

private:
    static std::int64_t now() {
        timespec t{};
        clock_gettime(CLOCK_MONOTONIC, &t);
        return std::int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
    }

    void run() {
        unsigned seed = 1;
        while (!stop_) {
            std::int64_t const busyUntil = now() + (120 + rand_r(&seed) % 80) * 1000;
            while (now() < busyUntil) {
            }
            timespec const pause{0, static_cast<long>((20 + rand_r(&seed) % 50) * 1000)};
            clock_nanosleep(CLOCK_MONOTONIC, 0, &pause, nullptr);
        }
    }

    cpu_set_t cpu_{};
    std::atomic<bool> stop_{false};
    bool realTime_ = false;
    std::thread thread_;
};

}  // namespace m2test
