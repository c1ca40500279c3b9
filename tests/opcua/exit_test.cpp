// A program that ends with live publishers and writes in flight ends
// cleanly: the transport's threads are stopped before logging is torn down;
// one whose listener never returns ends too, soon after main returns.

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
#include <vector>

#include <m2server/PackageServer.hpp>

#include "../zeb-opcua/server_process.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;

struct Ended {
    int status = 0;                                ///< -1: killed after the bound
    std::chrono::steady_clock::time_point when{};  ///< seen ended
};

// How the child ended; its standard error goes to `errors`.
Ended runChild(std::vector<std::string> arguments, std::chrono::seconds bound, std::string const& errors) {
    std::string program = M2_EXIT_CHILD;
    std::vector<char*> argv{program.data()};
    for (auto& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The child logs every record: keep the test's output readable.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    int const spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return {-2};
    auto const until = std::chrono::steady_clock::now() + bound;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > until) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return {-1, std::chrono::steady_clock::now()};
        }
        std::this_thread::sleep_for(10ms);
    }
    auto const when = std::chrono::steady_clock::now();
    if (WIFSIGNALED(status)) return {128 + WTERMSIG(status), when};
    return {WEXITSTATUS(status), when};
}

std::string contents(std::string const& file) {
    std::ifstream in(file);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(Exit, WithLivePublishersAndWritesInFlightEndsWithStatusZero) {
    m2server::PackageServer server;
    // Replies come slowly, so writes are still out when the child ends.
    server.setReplyDelay(5ms);
    std::string const errors = ::testing::TempDir() + "exit_child_errors.txt";
    for (int run = 0; run < 12; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        int const status = runChild({server.endpoint()}, 30s, errors).status;
        if (status != 0)
            ADD_FAILURE() << "exit status " << status << "; its standard error ends with:\n"
                          << contents(errors).substr(0, 12000);
    }
}

// The exit waits 1 s at most for the transport's threads; the bound leaves
// room for a loaded machine, and none for a wait of 5 s.
constexpr auto exitBound = 4s;

class StuckListener : public ::testing::TestWithParam<char const*> {};

// Runs the child with `args`, its standard error into `name` under the
// test's temporary folder, and expects it to end with status zero within
// the exit's bound of the time it says it left main at.
void expectEndsSoonWithStatusZero(std::vector<std::string> const& args, std::chrono::seconds limit,
                                  std::string const& name) {
    std::string const errors = ::testing::TempDir() + name;
    auto const ended = runChild(args, limit, errors);
    std::string const text = contents(errors);
    ASSERT_EQ(ended.status, 0) << "its standard error ends with:\n" << text.substr(0, 12000);
    auto const at = text.find("leaving at ");
    ASSERT_NE(at, std::string::npos) << text.substr(0, 12000);
    std::chrono::steady_clock::time_point const left{std::chrono::nanoseconds(std::stoll(text.substr(at + 11)))};
    auto const took = std::chrono::duration_cast<std::chrono::milliseconds>(ended.when - left);
    EXPECT_LT(took.count(), std::chrono::milliseconds(exitBound).count()) << "ms from main's return to the end";
}

TEST_P(StuckListener, DoesNotKeepTheProgramFromEndingWithStatusZero) {
    m2server::PackageServer server;
    expectEndsSoonWithStatusZero({server.endpoint(), "stuck-listener", GetParam()}, 30s,
                                 std::string("exit_child_stuck_") + GetParam() + ".txt");
}

// A server that reads nothing more, its socket full of the program's
// writes: the program ends as soon, with the server still frozen.
TEST(FrozenServer, DoesNotKeepTheProgramFromEndingWithStatusZero) {
    m2test::ServerProcess server;
    expectEndsSoonWithStatusZero({server.endpoint(), "frozen-server", std::to_string(server.pid())}, 60s,
                                 "exit_child_frozen.txt");
}

INSTANTIATE_TEST_SUITE_P(Modes, StuckListener, ::testing::Values("poll", "monitored"),
                         [](auto const& info) { return std::string(info.param); });

}  // namespace
