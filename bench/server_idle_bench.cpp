// What an idle m2-server costs: the CPU time and the wake-ups of the
// program with no client connected, against a plain open62541 server (the
// library's own loop, as UA_Server_run drives it) in the same run, both
// measured side by side over the same seconds.
//
//   server_idle_bench [--seconds N] [--server PATH]
//
// --server measures another m2-server program (an older build, say) in
// place of the one built with the benchmark. Run with
// "--plain-server PORT", the benchmark is the plain server itself.

#include <open62541/server.h>
#include <open62541/server_config_default.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "processes.hpp"

namespace {

volatile sig_atomic_t serving = 1;

void endServing(int) {
    serving = 0;
}

// The plain server: open62541's minimal configuration, driven as
// UA_Server_run drives it, until SIGTERM.
int runPlainServer(std::uint16_t port) {
    struct sigaction action{};
    action.sa_handler = endServing;
    sigaction(SIGTERM, &action, nullptr);
    // open62541's default logger writes to standard output, which is the
    // pipe the benchmark reads "listening" from: it goes nowhere.
    int const ready = dup(STDOUT_FILENO);
    int const nowhere = open("/dev/null", O_WRONLY);
    dup2(nowhere, STDOUT_FILENO);
    close(nowhere);
    UA_Server* server = UA_Server_new();
    if (!server || UA_ServerConfig_setMinimal(UA_Server_getConfig(server), port, nullptr) != UA_STATUSCODE_GOOD)
        return 1;
    if (UA_Server_run_startup(server) != UA_STATUSCODE_GOOD)
        return 1;
    char const line[] = "listening\n";
    if (write(ready, line, sizeof line - 1) != static_cast<ssize_t>(sizeof line - 1))
        return 1;
    close(ready);
    while (serving)
        UA_Server_run_iterate(server, true);
    UA_Server_run_shutdown(server);
    UA_Server_delete(server);
    return 0;
}

std::uint16_t freePort() {
    int const probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("no free port");
    close(probe);
    return ntohs(address.sin_port);
}

// CPU time of all a process's threads (ns), and the times they were put on
// a CPU, each of which follows a wake-up while the process idles.
struct Sample {
    double cpuNs = 0;
    double runs = 0;
};

Sample sample(pid_t pid) {
    Sample s;
    std::string const tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(tasks.c_str());
    if (!dir) throw std::runtime_error("no " + tasks);
    while (dirent const* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream stat(tasks + "/" + entry->d_name + "/schedstat");
        double cpu = 0, waited = 0, runs = 0;
        if (stat >> cpu >> waited >> runs) {
            s.cpuNs += cpu;
            s.runs += runs;
        }
    }
    closedir(dir);
    return s;
}

struct Figures {
    double cpuPercent;    // of one core
    double wakeupsPerSecond;
};

Figures figures(Sample const& before, Sample const& after, double seconds) {
    return {100.0 * (after.cpuNs - before.cpuNs) / (seconds * 1e9), (after.runs - before.runs) / seconds};
}

}  // namespace

int main(int argc, char** argv) {
    std::string server = M2_SERVER_PROGRAM;
    double seconds = 10;
    for (int i = 1; i < argc; ++i) {
        std::string const arg = argv[i];
        if (arg == "--plain-server" && i + 1 < argc) return runPlainServer(static_cast<std::uint16_t>(std::atoi(argv[++i])));
        if (arg == "--seconds" && i + 1 < argc) {
            seconds = std::atof(argv[++i]);
        } else if (arg == "--server" && i + 1 < argc) {
            server = argv[++i];
        } else {
            std::cerr << "usage: server_idle_bench [--seconds N] [--server PATH]\n";
            return 2;
        }
    }
    char self[4096];
    ssize_t const length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) return 1;
    self[length] = '\0';

    m2bench::StartedProgram ours({server, "--port", "0"});
    m2bench::StartedProgram plain({self, "--plain-server", std::to_string(freePort())});
    for (auto const* started : {&ours, &plain})
        if (started->firstLine().find("listening") == std::string::npos) {
            std::cerr << "a server did not start: " << started->firstLine() << '\n';
            return 1;
        }
    // Past the start: both wait for the network now.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    Sample const oursBefore = sample(ours.pid());
    Sample const plainBefore = sample(plain.pid());
    auto const start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    double const elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    Figures const o = figures(oursBefore, sample(ours.pid()), elapsed);
    Figures const p = figures(plainBefore, sample(plain.pid()), elapsed);

    std::printf("idle over %.1f s          CPU %% of a core   wake-ups/s\n", elapsed);
    std::printf("  m2-server               %8.3f          %8.1f\n", o.cpuPercent, o.wakeupsPerSecond);
    std::printf("  plain open62541 server  %8.3f          %8.1f\n", p.cpuPercent, p.wakeupsPerSecond);
    auto const ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    std::printf("  m2-server / plain       %8.2f          %8.2f\n", ratio(o.cpuPercent, p.cpuPercent),
                ratio(o.wakeupsPerSecond, p.wakeupsPerSecond));
    return 0;
}
