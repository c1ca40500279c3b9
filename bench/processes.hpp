#pragma once

// Processes the benchmarks start beside themselves: the package's server
// program, so that the CPU time a benchmark measures is the client side's
// alone, and a CPU-bound load.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace m2bench {

/// The m2-server program (M2_SERVER_PROGRAM), started on a free port.
class ServerProcess {
public:
    ServerProcess() {
        int out[2];
        if (pipe(out) != 0) throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            close(out[0]);
            execl(M2_SERVER_PROGRAM, M2_SERVER_PROGRAM, "--port", "0", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(out[1]);
        std::string line;
        char c;
        while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
        close(out[0]);
        auto const at = line.find("opc.tcp://");
        if (at == std::string::npos) throw std::runtime_error("m2-server did not start: " + line);
        endpoint_ = line.substr(at);
    }
    ~ServerProcess() {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    ServerProcess(ServerProcess const&) = delete;
    ServerProcess& operator=(ServerProcess const&) = delete;

    std::string const& endpoint() const { return endpoint_; }

private:
    pid_t pid_ = -1;
    std::string endpoint_;
};

/// The one server of the benchmark, started on first use.
inline ServerProcess& server() {
    static ServerProcess instance;
    return instance;
}

/// One CPU-bound process per core while it lives.
class Load {
public:
    Load() {
        for (long i = 0, n = sysconf(_SC_NPROCESSORS_ONLN); i < n; ++i) {
            pid_t const pid = fork();
            if (pid == 0) {
                volatile unsigned long spin = 0;
                for (;;) spin = spin + 1;
            }
            children_.push_back(pid);
        }
    }
    ~Load() {
        for (pid_t pid : children_) kill(pid, SIGKILL);
        for (pid_t pid : children_) waitpid(pid, nullptr, 0);
    }
    Load(Load const&) = delete;
    Load& operator=(Load const&) = delete;

private:
    std::vector<pid_t> children_;
};

}  // namespace m2bench
