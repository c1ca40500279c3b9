#pragma once

// The package's server as a process of its own, for tests that freeze, kill
// and restart it: every step waits until it has happened.

#include <chrono>
#include <csignal>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace m2test {

class ServerProcess {
public:
    /// Starts m2-server on a free port of the system's choosing.
    ServerProcess() { start("0"); }
    ~ServerProcess() { kill(); }
    ServerProcess(ServerProcess const&) = delete;
    ServerProcess& operator=(ServerProcess const&) = delete;

    std::string const& endpoint() const { return endpoint_; }
    pid_t pid() const { return pid_; }

    /// Stops it in its tracks (SIGSTOP): connections stay open, nothing is
    /// answered. Returns once it is stopped.
    void freeze() {
        if (frozen_ || pid_ <= 0) return;
        ::kill(pid_, SIGSTOP);
        int status = 0;
        waitpid(pid_, &status, WUNTRACED);
        frozen_ = true;
    }
    /// Lets it go on (SIGCONT); returns once it runs. Does nothing unless
    /// it is frozen.
    void thaw() {
        if (!frozen_ || pid_ <= 0) return;
        ::kill(pid_, SIGCONT);
        int status = 0;
        waitpid(pid_, &status, WCONTINUED);
        frozen_ = false;
    }
    /// Kills it (SIGKILL, also when frozen). Returns once it is gone.
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
        frozen_ = false;
    }
    /// Starts it again on the same port; returns once it listens.
    void restart() {
        kill();
        std::string const port = endpoint_.substr(endpoint_.rfind(':') + 1);
        // The port is let go of with the process; a start that finds it
        // still taken is tried again.
        for (int attempt = 0;; ++attempt) {
            try {
                start(port);
                return;
            } catch (std::runtime_error const&) {
                if (attempt == 50) throw;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        }
    }

private:
    void start(std::string const& port) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        std::vector<char*> argv{const_cast<char*>(M2_SERVER_PROGRAM), const_cast<char*>("--port"),
                                const_cast<char*>(port.c_str()), nullptr};
        int const error = posix_spawn(&pid_, M2_SERVER_PROGRAM, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        if (error != 0) {
            close(fds[0]);
            pid_ = -1;
            throw std::runtime_error("cannot start " M2_SERVER_PROGRAM);
        }
        // "listening on opc.tcp://127.0.0.1:<port>", or nothing if it exits.
        std::string line;
        char c = 0;
        pollfd p{fds[0], POLLIN, 0};
        auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < until && poll(&p, 1, 1000) >= 0) {
            if (!(p.revents & (POLLIN | POLLHUP))) continue;
            if (read(fds[0], &c, 1) != 1 || c == '\n') break;
            line += c;
        }
        close(fds[0]);
        std::string const prefix = "listening on ";
        if (line.compare(0, prefix.size(), prefix) != 0) {
            kill();
            throw std::runtime_error("m2-server did not start: \"" + line + "\"");
        }
        endpoint_ = line.substr(prefix.size());
    }

    pid_t pid_ = -1;
    bool frozen_ = false;
    std::string endpoint_;
};

}  // namespace m2test
