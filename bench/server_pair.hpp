#pragma once

// The two servers the server benchmarks measure side by side: the m2-server
// program and a plain open62541 server with the node the clients use, each
// a process of its own; and the CPU time and wake-ups read from their
// processes.

#include <open62541/server.h>
#include <open62541/server_config_default.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "processes.hpp"

namespace m2bench {

/// The node the benchmarks' clients write and monitor, on both servers.
inline constexpr char pairNode[] = "M2FloatValue0";

namespace detail {

inline volatile std::sig_atomic_t serving = 1;

inline void endServing(int) {
    serving = 0;
}

}  // namespace detail

/// The plain server: open62541's minimal configuration with the node
/// ns=1;s=M2FloatValue0 (a writable Float) and m2-server's lower bounds of
/// the publishing and sampling intervals (5 ms; open62541's own are 100 and
/// 50 ms), so that it serves a client's subscription as asked, like ours.
/// Driven as UA_Server_run drives it, until SIGTERM; prints "listening"
/// once it serves. The benchmark programs run it in a child process of
/// their own ("--plain-server PORT").
inline int runPlainServer(std::uint16_t port) {
    struct sigaction action{};
    action.sa_handler = detail::endServing;
    sigaction(SIGTERM, &action, nullptr);
    // open62541's default logger writes to standard output, which is the
    // pipe the benchmark reads "listening" from: it goes nowhere.
    int const ready = dup(STDOUT_FILENO);
    int const nowhere = open("/dev/null", O_WRONLY);
    dup2(nowhere, STDOUT_FILENO);
    close(nowhere);
    UA_Server* server = UA_Server_new();
    if (!server) return 1;
    UA_ServerConfig* config = UA_Server_getConfig(server);
    if (UA_ServerConfig_setMinimal(config, port, nullptr) != UA_STATUSCODE_GOOD) return 1;
    config->publishingIntervalLimits.min = 5.0;
    config->samplingIntervalLimits.min = 5.0;

    UA_VariableAttributes attributes = UA_VariableAttributes_default;
    UA_Float zero = 0;
    UA_Variant_setScalar(&attributes.value, &zero, &UA_TYPES[UA_TYPES_FLOAT]);
    attributes.dataType = UA_TYPES[UA_TYPES_FLOAT].typeId;
    attributes.valueRank = UA_VALUERANK_SCALAR;
    attributes.accessLevel = UA_ACCESSLEVELMASK_READ | UA_ACCESSLEVELMASK_WRITE;
    attributes.displayName = UA_LOCALIZEDTEXT(const_cast<char*>(""), const_cast<char*>(pairNode));
    if (UA_Server_addVariableNode(server, UA_NODEID_STRING(1, const_cast<char*>(pairNode)),
                                  UA_NODEID_NUMERIC(0, UA_NS0ID_OBJECTSFOLDER),
                                  UA_NODEID_NUMERIC(0, UA_NS0ID_ORGANIZES),
                                  UA_QUALIFIEDNAME(1, const_cast<char*>(pairNode)),
                                  UA_NODEID_NUMERIC(0, UA_NS0ID_BASEDATAVARIABLETYPE), attributes, nullptr,
                                  nullptr) != UA_STATUSCODE_GOOD)
        return 1;

    if (UA_Server_run_startup(server) != UA_STATUSCODE_GOOD) return 1;
    char const line[] = "listening\n";
    if (write(ready, line, sizeof line - 1) != static_cast<ssize_t>(sizeof line - 1)) return 1;
    close(ready);
    while (detail::serving) UA_Server_run_iterate(server, true);
    UA_Server_run_shutdown(server);
    UA_Server_delete(server);
    return 0;
}

inline std::uint16_t freePort() {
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

/// CPU time of all a process's threads (ns), and the times they were put
/// on a CPU, each of which follows a wake-up while the process idles.
struct Sample {
    double cpuNs = 0;
    double runs = 0;
};

inline Sample sample(pid_t pid) {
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
    double cpuPercent = 0;  // of one core
    double wakeupsPerSecond = 0;
};

inline Figures figures(Sample const& before, Sample const& after, double seconds) {
    return {100.0 * (after.cpuNs - before.cpuNs) / (seconds * 1e9), (after.runs - before.runs) / seconds};
}

inline double ratio(double a, double b) {
    return b > 0 ? a / b : 0.0;
}

/// m2-server (the program at `ours`, on a free port) and the plain server
/// (this program run with "--plain-server PORT"), started before any load.
class ServerPair {
public:
    explicit ServerPair(std::string const& ours)
        : ours_({ours, "--port", "0"}), plainPort_(freePort()), plain_({self(), "--plain-server", std::to_string(plainPort_)}) {
        auto const at = ours_.firstLine().find("opc.tcp://");
        if (at == std::string::npos) throw std::runtime_error("m2-server did not start: " + ours_.firstLine());
        oursEndpoint_ = ours_.firstLine().substr(at);
        if (plain_.firstLine().find("listening") == std::string::npos)
            throw std::runtime_error("the plain server did not start: " + plain_.firstLine());
        plainEndpoint_ = "opc.tcp://127.0.0.1:" + std::to_string(plainPort_);
    }

    pid_t oursPid() const { return ours_.pid(); }
    pid_t plainPid() const { return plain_.pid(); }
    std::string const& oursEndpoint() const { return oursEndpoint_; }
    std::string const& plainEndpoint() const { return plainEndpoint_; }

    /// Both servers' figures over the same stretch of `seconds`.
    std::pair<Figures, Figures> measure(double seconds) const {
        Sample const oursBefore = sample(ours_.pid());
        Sample const plainBefore = sample(plain_.pid());
        auto const start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        double const elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        return {figures(oursBefore, sample(ours_.pid()), elapsed), figures(plainBefore, sample(plain_.pid()), elapsed)};
    }

private:
    static std::string self() {
        char path[4096];
        ssize_t const length = readlink("/proc/self/exe", path, sizeof path - 1);
        if (length <= 0) throw std::runtime_error("cannot find this program");
        path[length] = '\0';
        return path;
    }

    StartedProgram ours_;
    std::uint16_t plainPort_;
    StartedProgram plain_;
    std::string oursEndpoint_;
    std::string plainEndpoint_;
};

}  // namespace m2bench
