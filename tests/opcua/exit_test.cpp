// A program that ends with live publishers and writes in flight ends
// cleanly: the transport's threads are stopped before logging is torn down.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include <m2server/PackageServer.hpp>

extern char** environ;

namespace {

using namespace std::chrono_literals;

// The child's exit status, or -1 when it had to be killed after `bound`; its
// standard error goes to `errors`.
int runChild(std::string const& endpoint, std::chrono::seconds bound, std::string const& errors) {
    std::string program = M2_EXIT_CHILD;
    std::string argument = endpoint;
    char* argv[] = {program.data(), argument.data(), nullptr};
    // The child logs every record: keep the test's output readable.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    int const spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -2;
    auto const until = std::chrono::steady_clock::now() + bound;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > until) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(10ms);
    }
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

TEST(Exit, WithLivePublishersAndWritesInFlightEndsWithStatusZero) {
    m2server::PackageServer server;
    // Replies come slowly, so writes are still out when the child ends.
    server.setReplyDelay(5ms);
    std::string const errors = ::testing::TempDir() + "exit_child_errors.txt";
    for (int run = 0; run < 12; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        int const status = runChild(server.endpoint(), 30s, errors);
        if (status != 0) {
            std::ifstream in(errors);
            std::string const text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            ADD_FAILURE() << "exit status " << status << "; its standard error ends with:\n"
                          << text.substr(0, 12000);
        }
    }
}

}  // namespace
