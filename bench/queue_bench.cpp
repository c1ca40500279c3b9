// The queued subscriber against the plainest code doing the same job, side
// by side in one run, on one core:
//
//   intake          newData through the facade, in batches of 1000 samples,
//                   against a std::mutex + std::deque<std::shared_ptr<T>>
//                   taking the same samples, each stamped with the clock;
//   intake+listener the same with one asynchronous listener taking every
//                   event, against the mutex + one std::function call;
//   read(0), read(1) x1000, readDataEvents
//                   taking 1000 queued samples, against draining the deque;
//   hand-over       a new sample reaching a reader blocked in
//                   readDataEvents(n=1), against a condition variable and
//                   the deque; p50 and p99 of the time from the hand-in to
//                   the reader's return.
//
// and, on a large queue, against the same deque:
//
//   read(0) 100k, readDataEvents 100k
//                   taking 100,000 queued samples at once;
//   intake at depth 10k, 100k, 1M
//                   handing in that many samples that nobody reads, timed
//                   on memory fresh from the system and again on the heap
//                   that pass grew, with the page faults each pass took per
//                   1000 samples; at 1M also the heap the queue holds per
//                   sample (glibc's count of bytes in use, before and
//                   after), ours against the deque's, and the difference.
//
// Each deep intake runs in a process of its own (this program, started
// again with --deep-intake), which does nothing else and gives nothing back
// to the system between its two passes. In a process that has run other
// things the heap has a history: blocks freed earlier, some of them given
// back to the system inside the heap and some not, a top that glibc gives
// back or keeps by a threshold that moves with the larger blocks freed
// before. Which pages a pass finds warm then depends on what ran before it,
// and differs between the two sides and from one depth to the next; and a
// page fresh from the system costs a page fault at its first touch, some
// microseconds on a virtual machine and tens under load, several times what
// the intake of the 16 to 80 samples on that page costs. A pass on fresh
// pages set beside one on warm pages gives page faults over a warm heap,
// some ten times the intakes' ratio, not the intakes. The fresh rows' ratio
// follows the pages each side touches, so its heap per sample; the grown
// rows, with no page faults on either side, are the intakes themselves.
//
// A timed window (a batch, a large read) that the scheduler interrupted is
// taken again, up to 20 times: on a loaded machine one time slice given to
// another process, some milliseconds, is more than a whole window costs, and
// falling in some windows of one side and not in the other's it would set
// the ratio by chance, several times over for the large reads. The hand-over
// times are the wait a reader sees, and are kept as they come; the deep
// intakes' passes are too long to go uninterrupted under load, and share
// the CPU with the load alike on both sides.
//
// Each figure is the median of repeated runs, ours and plain alternating;
// the table gives the time per sample, our samples per second and our time
// over the plain code's.

#include <generated/M2Queue.hpp>

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <zeb/typeTraits.hpp>
#include <zeb/util.hpp>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int batch = 1000;
constexpr int batchesPerRun = 20;
constexpr int repetitions = 15;
constexpr int handOverRounds = 2000;

double nanos(Clock::duration d) { return std::chrono::duration<double, std::nano>(d).count(); }

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(p * values.size()))];
}

/// A sample of the package's size for the structure.
template <class ST>
std::unique_ptr<typename ST::Interface> makeSample() {
    auto data = std::make_unique<ST>();
    using V = std::decay_t<decltype(data->getValue0())>;
    if constexpr (std::is_arithmetic_v<V>) {
        data->setValue0(static_cast<V>(3));
    } else {
        using E = std::remove_const_t<typename V::value_type>;
        static V const shared = [] {
            std::vector<E> elements(62, static_cast<E>(3));
            return V(elements.begin(), elements.end());
        }();
        data->setValue0(shared);
    }
    return data;
}

template <class ST>
std::vector<std::unique_ptr<typename ST::Interface>> makeBatch() {
    std::vector<std::unique_ptr<typename ST::Interface>> samples;
    samples.reserve(batch);
    for (int i = 0; i < batch; ++i) samples.push_back(makeSample<ST>());
    return samples;
}

/// The plain code: a locked deque.
template <class T>
struct Plain {
    std::mutex mutex;
    std::deque<std::shared_ptr<T>> samples;

    void take(std::unique_ptr<T> sample) {
        long const now = orv::zeb::util::currentTimeMillis();
        benchmark::DoNotOptimize(now);
        std::shared_ptr<T> shared(std::move(sample));
        std::lock_guard<std::mutex> lock(mutex);
        samples.push_back(std::move(shared));
    }
    std::vector<std::shared_ptr<T>> drain() {
        std::vector<std::shared_ptr<T>> out;
        std::lock_guard<std::mutex> lock(mutex);
        out.reserve(samples.size());
        for (auto& s : samples) out.push_back(std::move(s));
        samples.clear();
        return out;
    }
    std::vector<std::shared_ptr<T>> popOne() {
        std::vector<std::shared_ptr<T>> out;
        std::lock_guard<std::mutex> lock(mutex);
        if (!samples.empty()) {
            out.reserve(1);
            out.push_back(std::move(samples.front()));
            samples.pop_front();
        }
        return out;
    }
};

struct Figure {
    std::string name;
    double ours;   // ns per sample, or us for the hand-over
    double plain;
    double target;  // largest ratio aimed at
    bool perSample;
};

/// Involuntary context switches of the calling thread so far: the times
/// the scheduler gave its CPU to another.
long involuntarySwitches() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_nivcsw;
}

constexpr int windowAttempts = 20;
/// Timed windows kept although the scheduler interrupted every attempt.
int interruptedKept = 0;

/// Times `run` once, with `prepare` before it and `finish` after it
/// untimed; a window the scheduler interrupted is taken again, `finish`
/// and `prepare` around it, up to windowAttempts times.
template <class Prepare, class Run, class Finish>
Clock::duration timedWindow(Prepare& prepare, Run& run, Finish& finish) {
    for (int attempt = 1;; ++attempt) {
        prepare();
        long const switches = involuntarySwitches();
        auto const start = Clock::now();
        run();
        auto const elapsed = Clock::now() - start;
        bool const interrupted = involuntarySwitches() != switches;
        finish();
        if (!interrupted) return elapsed;
        if (attempt == windowAttempts) {
            ++interruptedKept;
            return elapsed;
        }
    }
}

/// Times `run` (which handles one batch) over a run of batches; `prepare`
/// and `finish` run untimed around each batch. Returns ns per sample.
template <class Prepare, class Run, class Finish>
double perSample(Prepare prepare, Run run, Finish finish) {
    Clock::duration total{};
    for (int b = 0; b < batchesPerRun; ++b) total += timedWindow(prepare, run, finish);
    return nanos(total) / (batchesPerRun * batch);
}

template <class ST>
std::vector<Figure> measure() {
    using T = typename ST::Interface;
    using Facade = orv::zeb::ps::queue::QueuedSubscriber<T, ST>;
    double const source = orv::zeb::util::timestampToDouble(orv::zeb::util::currentTimeMillis());
    orv::zeb::ps::DataEventFilter<T> const everything;

    std::vector<double> intakeOurs, intakePlain, listenerOurs, listenerPlain, read0Ours, read0Plain, read1Ours,
        read1Plain, eventsOurs, eventsPlain;
    for (int r = 0; r < repetitions; ++r) {
        std::vector<std::unique_ptr<T>> samples;
        auto const refill = [&] { samples = makeBatch<ST>(); };
        {
            Facade facade({});
            intakeOurs.push_back(perSample(
                refill, [&] { for (auto& s : samples) facade.newData(std::move(s), source, 1); },
                [&] { facade.read(0); }));
        }
        {
            Plain<T> plain;
            intakePlain.push_back(perSample(
                refill, [&] { for (auto& s : samples) plain.take(std::move(s)); }, [&] { plain.drain(); }));
        }
        {
            Facade facade({});
            std::size_t seen = 0;
            auto const listener = facade.subscribeAsync(
                everything, [&](orv::zeb::ps::Subscriber<T>&, orv::zeb::ps::DataEvent<T> const&) { ++seen; });
            listenerOurs.push_back(perSample(
                refill, [&] { for (auto& s : samples) facade.newData(std::move(s), source, 1); }, [] {}));
            benchmark::DoNotOptimize(seen);
        }
        {
            std::mutex mutex;
            std::size_t seen = 0;
            std::function<void(T const&)> const callback = [&](T const&) { ++seen; };
            listenerPlain.push_back(perSample(
                refill,
                [&] {
                    for (auto& s : samples) {
                        long const now = orv::zeb::util::currentTimeMillis();
                        benchmark::DoNotOptimize(now);
                        std::shared_ptr<T> const shared(std::move(s));
                        std::lock_guard<std::mutex> lock(mutex);
                        callback(*shared);
                    }
                },
                [] {}));
            benchmark::DoNotOptimize(seen);
        }
        {
            Facade facade({});
            std::vector<std::shared_ptr<T>> out;
            auto const fill = [&] {
                refill();
                for (auto& s : samples) facade.newData(std::move(s), source, 1);
            };
            read0Ours.push_back(perSample(fill, [&] { out = facade.read(0); }, [&] { out.clear(); }));
            read1Ours.push_back(perSample(
                fill,
                [&] {
                    for (int i = 0; i < batch; ++i) {
                        auto one = facade.read(1);
                        benchmark::DoNotOptimize(one);
                    }
                },
                [] {}));
            std::vector<std::shared_ptr<orv::zeb::ps::DataEvent<T>>> events;
            eventsOurs.push_back(perSample(
                fill, [&] { facade.readDataEvents(everything, events, 0, 0ms); }, [&] { events.clear(); }));
        }
        {
            Plain<T> plain;
            std::vector<std::shared_ptr<T>> out;
            auto const fill = [&] {
                refill();
                for (auto& s : samples) plain.take(std::move(s));
            };
            read0Plain.push_back(perSample(fill, [&] { out = plain.drain(); }, [&] { out.clear(); }));
            read1Plain.push_back(perSample(
                fill,
                [&] {
                    for (int i = 0; i < batch; ++i) {
                        auto one = plain.popOne();
                        benchmark::DoNotOptimize(one);
                    }
                },
                [] {}));
            eventsPlain.push_back(perSample(fill, [&] { out = plain.drain(); }, [&] { out.clear(); }));
        }
    }

    // Hand-over: the producer hands in one sample once the reader waits,
    // then waits for the round to end.
    std::vector<double> handOverOurs, handOverPlain;
    {
        Facade facade({});
        auto& queue = *facade.impl;
        for (int round = 0; round < handOverRounds; ++round) {
            Clock::time_point returned;
            std::thread reader([&] {
                std::vector<std::shared_ptr<orv::zeb::ps::DataEvent<T>>> events;
                facade.readDataEvents(everything, events, 1, 10s);
                returned = Clock::now();
            });
            for (;;) {
                {
                    std::lock_guard<std::mutex> lock(queue.dataMutex);
                    if (!queue.predicates.empty()) break;
                }
                std::this_thread::sleep_for(20us);
            }
            std::this_thread::sleep_for(20us);  // let it go to sleep
            auto sample = makeSample<ST>();
            auto const start = Clock::now();
            facade.newData(std::move(sample), source, 1);
            reader.join();
            handOverOurs.push_back(nanos(returned - start) / 1000);
        }
    }
    {
        std::mutex mutex;
        std::condition_variable condition;
        std::deque<std::shared_ptr<T>> samples;
        bool waiting = false;
        for (int round = 0; round < handOverRounds; ++round) {
            Clock::time_point returned;
            std::thread reader([&] {
                std::unique_lock<std::mutex> lock(mutex);
                waiting = true;
                condition.wait(lock, [&] { return !samples.empty(); });
                auto taken = std::move(samples.front());
                samples.pop_front();
                waiting = false;
                lock.unlock();
                returned = Clock::now();
                benchmark::DoNotOptimize(taken);
            });
            for (;;) {
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    if (waiting) break;
                }
                std::this_thread::sleep_for(20us);
            }
            std::this_thread::sleep_for(20us);
            auto sample = makeSample<ST>();
            auto const start = Clock::now();
            {
                long const now = orv::zeb::util::currentTimeMillis();
                benchmark::DoNotOptimize(now);
                std::shared_ptr<T> shared(std::move(sample));
                std::lock_guard<std::mutex> lock(mutex);
                samples.push_back(std::move(shared));
            }
            condition.notify_one();
            reader.join();
            handOverPlain.push_back(nanos(returned - start) / 1000);
        }
    }

    return {
        {"intake, no subscription", median(intakeOurs), median(intakePlain), 1.5, true},
        {"intake, one listener", median(listenerOurs), median(listenerPlain), 2.0, true},
        {"read(0)", median(read0Ours), median(read0Plain), 2.0, true},
        {"read(1) x1000", median(read1Ours), median(read1Plain), 2.0, true},
        {"readDataEvents", median(eventsOurs), median(eventsPlain), 2.0, true},
        {"hand-over p50 (us)", percentile(handOverOurs, 0.50), percentile(handOverPlain, 0.50), 2.0, false},
        {"hand-over p99 (us)", percentile(handOverOurs, 0.99), percentile(handOverPlain, 0.99), 0, false},
    };
}

constexpr int largeRead = 100'000;
constexpr int intakeDepths[] = {10'000, 100'000, 1'000'000};
constexpr int largeRepetitions = 5;

/// Bytes of the heap in use.
std::size_t heapInUse() { return mallinfo2().uordblks; }

/// Page faults the calling thread has taken so far.
long pageFaults() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_minflt + usage.ru_majflt;
}

std::string depthName(int depth) {
    return depth % 1'000'000 == 0 ? std::to_string(depth / 1'000'000) + "M" : std::to_string(depth / 1000) + "k";
}

template <class ST>
std::vector<std::unique_ptr<typename ST::Interface>> makeMany(int n) {
    std::vector<std::unique_ptr<typename ST::Interface>> samples;
    samples.reserve(n);
    for (int i = 0; i < n; ++i) samples.push_back(makeSample<ST>());
    return samples;
}

/// One side's deep intake at one depth: ns per sample and page faults per
/// 1000 samples, on fresh memory and on the grown heap, and the heap held
/// per sample.
struct DeepIntake {
    double fresh, grown, faults, grownFaults, bytes;
};

/// The deep intake of one side, in a process that does nothing else (the
/// --deep-intake mode): `depth` samples handed to a new queue (`ours`) or
/// deque, on memory fresh from the system, then again on the heap that
/// pass grew.
template <class ST>
DeepIntake deepIntake(bool ours, int depth) {
    using T = typename ST::Interface;
    using Facade = orv::zeb::ps::queue::QueuedSubscriber<T, ST>;
    double const source = orv::zeb::util::timestampToDouble(orv::zeb::util::currentTimeMillis());
    DeepIntake result{};
    auto const passes = [&](auto makeQueue, auto take) {
        for (int pass = 0; pass < 2; ++pass) {
            auto samples = makeMany<ST>(depth);
            std::size_t const before = heapInUse();
            auto queue = makeQueue();
            long const faultsBefore = pageFaults();
            auto const start = Clock::now();
            for (auto& s : samples) take(*queue, std::move(s));
            double const time = nanos(Clock::now() - start) / depth;
            double const faults = static_cast<double>(pageFaults() - faultsBefore) * 1000 / depth;
            if (pass == 0) {
                result.fresh = time;
                result.faults = faults;
                result.bytes = static_cast<double>(heapInUse() - before) / depth;
            } else {
                result.grown = time;
                result.grownFaults = faults;
            }
        }
    };
    if (ours)
        passes([] { return std::make_unique<Facade>(std::vector<std::shared_ptr<orv::zeb::ps::qos::QoS>>{}); },
               [&](Facade& facade, std::unique_ptr<T> s) { facade.newData(std::move(s), source, 1); });
    else
        passes([] { return std::make_unique<Plain<T>>(); },
               [](Plain<T>& plain, std::unique_ptr<T> s) { plain.take(std::move(s)); });
    return result;
}

constexpr char const* deepIntakeOption = "--deep-intake";

/// The path of this program.
std::string selfPath() {
    std::vector<char> path(4096);
    ssize_t const length = readlink("/proc/self/exe", path.data(), path.size() - 1);
    if (length < 0) {
        std::perror("readlink /proc/self/exe");
        std::exit(1);
    }
    return std::string(path.data(), static_cast<std::size_t>(length));
}

/// Runs deepIntake in a process of its own, this program started again in
/// the --deep-intake mode, and reads its figures. It inherits the CPU.
DeepIntake deepIntakeApart(char const* structure, bool ours, int depth) {
    static std::string const self = selfPath();
    auto const fail = [&](char const* what) {
        std::fprintf(stderr, "deep intake of %d (%s, %s) in a process of its own: %s\n", depth, structure,
                     ours ? "ours" : "plain", what);
        std::exit(1);
    };
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0) fail(std::strerror(errno));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipeEnds[0]);
    posix_spawn_file_actions_addclose(&actions, pipeEnds[1]);
    std::string const depthArgument = std::to_string(depth);
    char const* const arguments[] = {
        self.c_str(), deepIntakeOption, structure, ours ? "ours" : "plain", depthArgument.c_str(), nullptr};
    pid_t child;
    int const spawned = posix_spawn(&child, self.c_str(), &actions, nullptr, const_cast<char* const*>(arguments),
                                    environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipeEnds[1]);
    if (spawned != 0) fail(std::strerror(spawned));
    std::string output;
    char buffer[256];
    for (;;) {
        ssize_t const n = read(pipeEnds[0], buffer, sizeof buffer);
        if (n > 0)
            output.append(buffer, static_cast<std::size_t>(n));
        else if (n == 0 || errno != EINTR)
            break;
    }
    close(pipeEnds[0]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {}
    DeepIntake figures{};
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail("it failed");
    if (std::sscanf(output.c_str(), "%lf %lf %lf %lf %lf", &figures.fresh, &figures.grown, &figures.faults,
                    &figures.grownFaults, &figures.bytes) != 5)
        fail("no figures");
    return figures;
}

/// The deep intake at one depth, both sides: the times, fresh and grown,
/// and the page faults per 1000 samples of each pass.
struct DepthFigures {
    int depth;
    Figure fresh;
    Figure grown;
    double faultsOurs, faultsPlain, grownFaultsOurs, grownFaultsPlain;
};

/// What the large queue costs, in time and memory per sample.
struct LargeFigures {
    std::vector<Figure> times;
    std::vector<DepthFigures> depths;
    double bytesOurs;
    double bytesPlain;
};

template <class ST>
LargeFigures measureLarge() {
    using T = typename ST::Interface;
    using Facade = orv::zeb::ps::queue::QueuedSubscriber<T, ST>;
    char const* const structure = orv::zeb::ZebTypeTraits<T, true>::name;
    double const source = orv::zeb::util::timestampToDouble(orv::zeb::util::currentTimeMillis());
    orv::zeb::ps::DataEventFilter<T> const everything;
    // Times `run` once, after `prepare`; ns per sample of `n`.
    auto const once = [](int n, auto&& prepare, auto&& run) {
        auto const nothing = [] {};
        return nanos(timedWindow(prepare, run, nothing)) / n;
    };

    std::vector<double> read0Ours, read0Plain, eventsOurs, eventsPlain;
    constexpr std::size_t depthCount = std::size(intakeDepths);
    std::vector<std::vector<DeepIntake>> deepOurs(depthCount), deepPlain(depthCount);
    for (int r = 0; r < largeRepetitions; ++r) {
        {
            // One subscriber throughout, as a reader that keeps up meets it:
            // what the previous round left behind is there to be reused.
            Facade facade({});
            std::vector<std::shared_ptr<T>> out;
            std::vector<std::shared_ptr<orv::zeb::ps::DataEvent<T>>> events;
            // The result vectors start empty on both sides, so that each
            // side's timed call makes its own.
            auto const fill = [&] {
                std::vector<std::shared_ptr<T>>().swap(out);
                std::vector<std::shared_ptr<orv::zeb::ps::DataEvent<T>>>().swap(events);
                for (auto& s : makeMany<ST>(largeRead)) facade.newData(std::move(s), source, 1);
            };
            fill();
            facade.read(0);
            read0Ours.push_back(once(largeRead, fill, [&] { out = facade.read(0); }));
            eventsOurs.push_back(
                once(largeRead, fill, [&] { facade.readDataEvents(everything, events, 0, std::chrono::milliseconds(0)); }));
        }
        {
            Plain<T> plain;
            std::vector<std::shared_ptr<T>> out;
            auto const fill = [&] {
                std::vector<std::shared_ptr<T>>().swap(out);
                for (auto& s : makeMany<ST>(largeRead)) plain.take(std::move(s));
            };
            fill();
            plain.drain();
            read0Plain.push_back(once(largeRead, fill, [&] { out = plain.drain(); }));
            eventsPlain.push_back(once(largeRead, fill, [&] { out = plain.drain(); }));
        }
        for (std::size_t d = 0; d < depthCount; ++d) {
            deepOurs[d].push_back(deepIntakeApart(structure, true, intakeDepths[d]));
            deepPlain[d].push_back(deepIntakeApart(structure, false, intakeDepths[d]));
        }
    }
    auto const medianOf = [](std::vector<DeepIntake> const& runs, double DeepIntake::*figure) {
        std::vector<double> values;
        for (auto const& run : runs) values.push_back(run.*figure);
        return median(values);
    };
    std::vector<DepthFigures> depths;
    for (std::size_t d = 0; d < depthCount; ++d) {
        auto const& ours = deepOurs[d];
        auto const& plain = deepPlain[d];
        depths.push_back({intakeDepths[d],
                          {"intake at depth " + depthName(intakeDepths[d]), medianOf(ours, &DeepIntake::fresh),
                           medianOf(plain, &DeepIntake::fresh), 3.0, true},
                          {"  the same, grown heap", medianOf(ours, &DeepIntake::grown),
                           medianOf(plain, &DeepIntake::grown), 3.0, true},
                          medianOf(ours, &DeepIntake::faults), medianOf(plain, &DeepIntake::faults),
                          medianOf(ours, &DeepIntake::grownFaults), medianOf(plain, &DeepIntake::grownFaults)});
    }
    return {{
                {"read(0) 100k", median(read0Ours), median(read0Plain), 4.0, true},
                {"readDataEvents 100k", median(eventsOurs), median(eventsPlain), 4.0, true},
            },
            std::move(depths),
            medianOf(deepOurs.back(), &DeepIntake::bytes),
            medianOf(deepPlain.back(), &DeepIntake::bytes)};
}

template <class ST>
void report(std::vector<Figure> const& figures) {
    std::printf("\n%s\n", orv::zeb::ZebTypeTraits<typename ST::Interface, true>::name);
    std::printf("  %-24s %10s %10s %12s %7s %s\n", "", "ours", "plain", "ours M/s", "ratio", "target");
    for (auto const& f : figures) {
        double const ratio = f.ours / f.plain;
        std::string rate = f.perSample ? std::to_string(1e3 / f.ours).substr(0, 6) : "";
        std::string target = f.target > 0 ? "<= " + std::to_string(f.target).substr(0, 3) : "";
        if (f.name == "intake, no subscription") target += ", >= 5 M/s";
        std::printf("  %-24s %10.1f %10.1f %12s %7.2f %s\n", f.name.c_str(), f.ours, f.plain, rate.c_str(), ratio,
                    target.c_str());
    }
}

template <class ST>
void reportLarge(LargeFigures const& large) {
    std::printf("\n%s, large queues\n", orv::zeb::ZebTypeTraits<typename ST::Interface, true>::name);
    std::printf("  %-24s %10s %10s %12s %7s %s\n", "", "ours", "plain", "ours M/s", "ratio", "target");
    auto const row = [](Figure const& f) {
        std::printf("  %-24s %10.1f %10.1f %12s %7.2f <= %.1f\n", f.name.c_str(), f.ours, f.plain,
                    std::to_string(1e3 / f.ours).substr(0, 6).c_str(), f.ours / f.plain, f.target);
    };
    for (auto const& f : large.times) row(f);
    for (auto const& d : large.depths) {
        row(d.fresh);
        row(d.grown);
        std::printf("  %-24s %10.1f %10.1f %12s %7s grown heap: %.1f, %.1f\n", "  page faults per 1000",
                    d.faultsOurs, d.faultsPlain, "", "", d.grownFaultsOurs, d.grownFaultsPlain);
    }
    std::printf("  %-24s %10.1f %10.1f %12s %+7.1f <= +100\n",
                ("heap per sample at " + depthName(large.depths.back().depth) + " (B)").c_str(), large.bytesOurs,
                large.bytesPlain, "", large.bytesOurs - large.bytesPlain);
}

/// The --deep-intake mode: STRUCTURE ours|plain DEPTH; prints the figures
/// of deepIntake on one line.
int deepIntakeMain(std::string const& structure, std::string const& side, int depth) {
    using Float = generated::opcua::m2Types::M2FloatValue0;
    using Vector = generated::opcua::m2Types::M2Uint16Vector62;
    if ((side != "ours" && side != "plain") || depth <= 0) return 2;
    bool const ours = side == "ours";
    DeepIntake figures;
    if (structure == orv::zeb::ZebTypeTraits<Float::Interface, true>::name)
        figures = deepIntake<Float>(ours, depth);
    else if (structure == orv::zeb::ZebTypeTraits<Vector::Interface, true>::name)
        figures = deepIntake<Vector>(ours, depth);
    else
        return 2;
    std::printf("%.6f %.6f %.6f %.6f %.6f\n", figures.fresh, figures.grown, figures.faults, figures.grownFaults,
                figures.bytes);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Memory once taken from the system stays with the process: glibc would
    // give the top of the heap back on a free once it passes a threshold
    // that moves with the blocks freed before, and hand out large blocks
    // (the results of the large reads, the vectors of samples) as mappings
    // of their own, given back when freed; either makes the next pass pay a
    // page fault per page, on one side and not the other.
    if (mallopt(M_TRIM_THRESHOLD, INT_MAX) == 0 || mallopt(M_MMAP_THRESHOLD, 32 << 20) == 0)
        std::fprintf(stderr, "mallopt refused: passes may find their heap given back\n");
    if (argc == 5 && std::strcmp(argv[1], deepIntakeOption) == 0)
        return deepIntakeMain(argv[2], argv[3], std::atoi(argv[4]));
    if (argc != 1) {
        std::fprintf(stderr, "usage: %s\n", argv[0]);
        return 2;
    }
    // One core: every thread of the run, the readers of the hand-over
    // included, and the processes of the deep intakes share the CPU the run
    // starts on.
    int const cpu = sched_getcpu();
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    if (sched_setaffinity(0, sizeof set, &set) != 0) std::perror("sched_setaffinity");
    std::printf("queued subscriber against a locked deque, on CPU %d; times per sample in ns, hand-over in us;\n"
                "median of %d runs of %d batches of %d samples, hand-over over %d rounds\n",
                cpu, repetitions, batchesPerRun, batch, handOverRounds);

    report<generated::opcua::m2Types::M2FloatValue0>(measure<generated::opcua::m2Types::M2FloatValue0>());
    report<generated::opcua::m2Types::M2Uint16Vector62>(measure<generated::opcua::m2Types::M2Uint16Vector62>());
    reportLarge<generated::opcua::m2Types::M2FloatValue0>(measureLarge<generated::opcua::m2Types::M2FloatValue0>());
    reportLarge<generated::opcua::m2Types::M2Uint16Vector62>(
        measureLarge<generated::opcua::m2Types::M2Uint16Vector62>());
    if (interruptedKept != 0)
        std::printf("\n%d timed windows kept although the scheduler interrupted each of %d attempts\n",
                    interruptedKept, windowAttempts);
    return 0;
}
