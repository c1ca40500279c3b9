#pragma once

// Processes the benchmarks start beside themselves: the package's server
// program, so that the CPU time a benchmark measures is the client side's
// alone (or so that its own is measured), and a CPU-bound load.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace m2bench {

/// A program started with its standard output on a pipe, running once it
/// has printed its first line; ended with SIGTERM.
class StartedProgram {
public:
    explicit StartedProgram(std::vector<std::string> args) {
        int out[2];
        if (pipe(out) != 0) throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            close(out[0]);
            close(out[1]);
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(out[1]);
        char c;
        while (read(out[0], &c, 1) == 1 && c != '\n') firstLine_ += c;
        close(out[0]);
    }
    ~StartedProgram() {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    StartedProgram(StartedProgram const&) = delete;
    StartedProgram& operator=(StartedProgram const&) = delete;

    pid_t pid() const { return pid_; }
    std::string const& firstLine() const { return firstLine_; }

private:
    pid_t pid_ = -1;
    std::string firstLine_;
};

/// The m2-server program (M2_SERVER_PROGRAM), started on a free port.
class ServerProcess {
public:
    ServerProcess() {
        auto const at = program_.firstLine().find("opc.tcp://");
        if (at == std::string::npos) throw std::runtime_error("m2-server did not start: " + program_.firstLine());
        endpoint_ = program_.firstLine().substr(at);
    }

    std::string const& endpoint() const { return endpoint_; }

private:
    StartedProgram program_{{M2_SERVER_PROGRAM, "--port", "0"}};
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
