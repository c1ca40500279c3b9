#pragma once

// What the benchmarks that compare us with a plain open62541 client share:
// a reporter that keeps the wall and CPU time per item of every benchmark,
// and the two passes (the machine as it is, then with one CPU-bound process
// per core) with the ratio table at the end.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <sys/resource.h>

#include "processes.hpp"

namespace m2bench {

/// The context switches of this process (all its threads, voluntary or
/// not) from construction to report(), per item: a counter "switches" of
/// the benchmark, which RatioReporter prints beside the times.
class SwitchCount {
public:
    SwitchCount() : start_(now()) {}
    void report(benchmark::State& state, double items) const {
        if (items > 0) state.counters["switches"] = (now() - start_) / items;
    }

private:
    static double now() {
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        return static_cast<double>(usage.ru_nvcsw + usage.ru_nivcsw);
    }
    double start_;
};

/// Keeps the wall and CPU time per item (write, call) of every run, by the
/// benchmark's name without its "/process_time", "/real_time" and
/// "/threads:n" parts. With several threads the rate is theirs together and
/// the CPU time per item a share of the process's (the same for both sides).
class RatioReporter : public benchmark::ConsoleReporter {
public:
    struct PerItem {
        double wall = 0;  // microseconds
        double cpu = 0;
        double switches = -1;  // context switches; -1: not counted
    };
    void ReportRuns(std::vector<Run> const& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (auto const& run : runs) {
            // With repetitions, the median of each benchmark counts.
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
            double const items = run.counters.count("items_per_second") ? run.counters.at("items_per_second").value : 0;
            if (items <= 0 || run.iterations == 0) continue;
            std::string name = run.run_name.str();
            if (auto suffix = name.find("/process_time"); suffix != std::string::npos) name.erase(suffix);
            if (auto suffix = name.find("/real_time"); suffix != std::string::npos) name.erase(suffix);
            if (auto suffix = name.find("/threads:"); suffix != std::string::npos) name.erase(suffix);
            double const count = items * run.real_accumulated_time;  // items in the run
            auto const switches = run.counters.find("switches");
            perItem[name] = {1e6 / items, 1e6 * run.cpu_accumulated_time / count,
                             switches == run.counters.end() ? -1.0 : switches->second.value};
        }
    }
    /// ours/<mode>/<name> over plain/<mode>/<name>; 0 when one is missing.
    double ratio(std::string const& mode, std::string const& name, bool cpu) const {
        auto const ours = perItem.find("ours/" + mode + "/" + name);
        auto const plain = perItem.find("plain/" + mode + "/" + name);
        if (ours == perItem.end() || plain == perItem.end()) return 0.0;
        return cpu ? ours->second.cpu / plain->second.cpu : ours->second.wall / plain->second.wall;
    }
    /// Context switches per item of ours/<mode>/<name> and plain/...; -1
    /// when not counted.
    std::pair<double, double> switches(std::string const& mode, std::string const& name) const {
        auto const ours = perItem.find("ours/" + mode + "/" + name);
        auto const plain = perItem.find("plain/" + mode + "/" + name);
        return {ours == perItem.end() ? -1.0 : ours->second.switches,
                plain == perItem.end() ? -1.0 : plain->second.switches};
    }
    /// Items per second of the benchmark `name` (e.g. "ours/wait/x"); 0 when it did not run.
    double rate(std::string const& name) const {
        auto const found = perItem.find(name);
        return found == perItem.end() || found->second.wall <= 0 ? 0.0 : 1e6 / found->second.wall;
    }
    std::map<std::string, PerItem> perItem;
};

/// Runs the registered benchmarks on the machine as it is and then, unless
/// "--no-load" is given (for profilers, which would trace the loading
/// processes too), with one CPU-bound process per core; then prints, per
/// name and mode, ours over the plain client's wall and CPU time per item.
/// Unless told otherwise each benchmark runs five times, ours and the plain
/// client's in random order, so that a change of the machine's mood hits
/// both sides alike, and the medians are compared. A name and mode that
/// only one side ran (or none) prints no row. `more`, when given, prints
/// what else the two passes tell (rates of one side against another).
using MoreFigures = std::function<void(RatioReporter const& quiet, RatioReporter const& loaded)>;
inline void runAndCompare(int argc, char** argv, char const* item, std::vector<std::string> const& names,
                          std::vector<char const*> const& modes, MoreFigures const& more = {}) {
    std::vector<char*> args;
    bool withLoad = true;
    for (int i = 0; i < argc; ++i) {
        if (std::string(argv[i]) == "--no-load") {
            withLoad = false;
        } else {
            args.push_back(argv[i]);
        }
    }
    std::string repetitions = "--benchmark_repetitions=5";
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    std::string aggregates = "--benchmark_report_aggregates_only=true";
    bool const repeated = std::any_of(args.begin(), args.end(), [](char* a) {
        return std::string(a).rfind("--benchmark_repetitions", 0) == 0;
    });
    if (!repeated) {
        args.push_back(repetitions.data());
        args.push_back(interleave.data());
        args.push_back(aggregates.data());
    }
    int count = static_cast<int>(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&count, args.data());

    server();  // before any load
    RatioReporter quiet;
    std::printf("== the machine as it is\n");
    benchmark::RunSpecifiedBenchmarks(&quiet);
    RatioReporter loaded;
    if (withLoad) {
        Load load;
        std::printf("== with one CPU-bound process per core\n");
        benchmark::RunSpecifiedBenchmarks(&loaded);
    }

    std::printf("\nours / plain client, per %s\n", item);
    std::printf("%-28s %-8s %10s %10s %10s %10s\n", "", "mode", "wall", "cpu", "wall load", "cpu load");
    for (auto const& name : names) {
        for (char const* mode : modes) {
            if (quiet.ratio(mode, name, false) == 0 && loaded.ratio(mode, name, false) == 0) continue;
            std::printf("%-28s %-8s %10.2f %10.2f %10.2f %10.2f\n", name.c_str(), mode, quiet.ratio(mode, name, false),
                        quiet.ratio(mode, name, true), loaded.ratio(mode, name, false), loaded.ratio(mode, name, true));
        }
    }
    std::printf("\ncontext switches per %s, ours and plain\n", item);
    std::printf("%-28s %-8s %10s %10s %10s %10s\n", "", "mode", "ours", "plain", "ours load", "plain load");
    for (auto const& name : names) {
        for (char const* mode : modes) {
            auto const q = quiet.switches(mode, name);
            auto const l = loaded.switches(mode, name);
            if (q.first < 0 && l.first < 0) continue;
            std::printf("%-28s %-8s %10.2f %10.2f %10.2f %10.2f\n", name.c_str(), mode, q.first, q.second, l.first,
                        l.second);
        }
    }
    if (more) more(quiet, loaded);
    benchmark::Shutdown();
}

}  // namespace m2bench
