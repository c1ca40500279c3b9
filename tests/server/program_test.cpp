// The m2-server program, run as a process: what it prints, that it serves,
// and how it ends.

#include "client.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <case_names.hpp>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// The child gets the test's own environment through posix_spawn.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// m2-server running with its stdout on a pipe; killed if the test leaves it.
class Program {
public:
    explicit Program(std::vector<std::string> const& args, bool quietStderr = false) {
        // With O_CLOEXEC, neither pipe end leaks into the child as an extra descriptor.
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe2 failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // dup2 leaves the new stdout without close-on-exec, so the child keeps it while both
        // original ends close at exec.
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        // When set, stderr goes to /dev/null, so expected error messages do not clutter the test
        // output.
        if (quietStderr)
            posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        // Start it as a shell would: no signal blocked or ignored.
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t none, stops;
        sigemptyset(&none);
        sigemptyset(&stops);
        sigaddset(&stops, SIGINT);
        sigaddset(&stops, SIGTERM);
        posix_spawnattr_setsigmask(&attr, &none);
        // Resets SIGINT and SIGTERM to their default actions. An ignored signal stays ignored
        // across exec, and a runner that ignores either one would otherwise make the stop tests
        // hang.
        posix_spawnattr_setsigdefault(&attr, &stops);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

        // argv[0] is the program path. The pointers stay valid because `args` outlives the spawn
        // call.
        std::vector<char*> argv{const_cast<char*>(M2_SERVER_PROGRAM)};
        for (auto const& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        // posix_spawn returns its error number instead of setting errno.
        int const error = posix_spawn(&pid_, M2_SERVER_PROGRAM, &actions, &attr, argv.data(), environ);
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&actions);
        // The parent must close its write end. Otherwise read() never sees end-of-file after the
        // child exits, and readRest would always run to its limit.
        close(fds[1]);
        out_ = fds[0];
        // A throwing constructor runs no destructor, so the read end is closed here by hand.
        if (error != 0) {
            close(out_);
            throw std::runtime_error("cannot start " M2_SERVER_PROGRAM);
        }
    }
    // A child the test never reaped is killed and waited for, so no server keeps running or
    // lingers as a zombie after the test.
    ~Program() {
        if (!exited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(out_);
    }
    Program(Program const&) = delete;
    Program& operator=(Program const&) = delete;

    void signal(int number) { kill(pid_, number); }

    /// Output up to the next newline (without it), or what came before the
    /// limit or the end.
    std::string readLine(std::chrono::milliseconds limit) { return read(limit, true); }
    /// Output up to the end, or what came before the limit.
    std::string readRest(std::chrono::milliseconds limit) { return read(limit, false); }

    /// The wait status once the program has ended, or nothing after the limit.
    std::optional<int> wait(std::chrono::milliseconds limit) {
        // Polls with WNOHANG every 10 ms. A limit of zero still makes one check before giving up.
        auto const deadline = Clock::now() + limit;
        for (;;) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                // Marks the pid as reaped, so the destructor will not signal a pid that may since
                // have been reused.
                exited_ = true;
                return status;
            }
            if (Clock::now() > deadline)
                return std::nullopt;
            std::this_thread::sleep_for(10ms);
        }
    }

private:
    // Reads one byte at a time, so nothing past a newline is consumed and the next readLine or
    // readRest continues exactly there.
    std::string read(std::chrono::milliseconds limit, bool line) {
        auto const deadline = Clock::now() + limit;
        std::string text;
        for (;;) {
            auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0)
                return text;
            pollfd p{out_, POLLIN, 0};
            // A timeout or an interrupted poll loops back, and the deadline check decides whether
            // to stop.
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
                continue;
            char c = 0;
            // read() returns 0 once every write end is closed, that is after the child exits, or
            // -1 on error. Both end the text.
            if (::read(out_, &c, 1) != 1)
                return text;  // the end
            if (line && c == '\n')
                return text;
            text += c;
        }
    }

    pid_t pid_ = -1;
    int out_ = -1;
    bool exited_ = false;
};

struct StopSignal {
    char const* name;
    int number;
};

void PrintTo(StopSignal const& s, std::ostream* os) {
    *os << s.name << " (" << s.number << ')';
}

class ProgramStops : public ::testing::TestWithParam<StopSignal> {};

TEST_P(ProgramStops, AfterServingOnTheLineItPrints) {
    // Port 0 asks for any free port. The printed line reports the bound one, which the regex
    // captures; it must be non-zero.
    Program program({"--port", "0"});
    std::string const line = program.readLine(10s);
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, std::regex(R"(listening on (opc\.tcp://127\.0\.0\.1:[1-9][0-9]*))")))
        << line;
    {
        m2test::Client client(match[1].str());
        auto const value = client.read("M2FloatVector6");
        // A good read of the six-element Float array shows the process really serves the package's
        // nodes.
        EXPECT_TRUE(!value->hasStatus || value->status == UA_STATUSCODE_GOOD);
        EXPECT_TRUE(UA_Variant_hasArrayType(&value->value, &UA_TYPES[UA_TYPES_FLOAT]));
        EXPECT_EQ(value->value.arrayLength, 6u);
    }

    program.signal(GetParam().number);
    auto const status = program.wait(10s);
    ASSERT_TRUE(status.has_value()) << "still running";
    ASSERT_TRUE(WIFEXITED(*status)) << "status " << *status;
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    // After the listening line the program prints nothing more, not even on the way out.
    EXPECT_EQ(program.readRest(1s), "");
}

INSTANTIATE_TEST_SUITE_P(Signals, ProgramStops,
                         ::testing::Values(StopSignal{"SIGTERM", SIGTERM}, StopSignal{"SIGINT", SIGINT}),
                         m2test::CaseName());

TEST(Program, ListensOnTheGivenPort) {
    std::uint16_t port = 0;
    {
        // The probe releases its port when the block ends, just before the program is asked to
        // bind it.
        m2server::PackageServer probe;  // finds a free port
        port = probe.port();
    }
    Program program({"--port", std::to_string(port)});
    EXPECT_EQ(program.readLine(10s), "listening on opc.tcp://127.0.0.1:" + std::to_string(port));
    // Constructing the client connects, which shows the program listens on exactly that port.
    m2test::Client client("opc.tcp://127.0.0.1:" + std::to_string(port));
    program.signal(SIGTERM);
    auto const status = program.wait(10s);
    ASSERT_TRUE(status.has_value()) << "still running";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status;
}

TEST(Program, AnswersAskingForHelpWithTheUsageAndSuccess) {
    // Help wins even when it follows a valid `--port 0`: the program must exit rather than start
    // serving.
    std::vector<std::vector<std::string>> const cases = {{"--help"}, {"-h"}, {"--port", "0", "--help"}};
    for (auto const& args : cases) {
        SCOPED_TRACE(args.front());
        Program program(args);
        auto const status = program.wait(10s);
        ASSERT_TRUE(status.has_value()) << "still running: it started serving instead";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status;
        EXPECT_EQ(program.readRest(1s), "usage: m2-server [--port N]   (N = 0..65535, 0 = any free port)\n");
    }
}

TEST(Program, RefusesBadArguments) {
    // In order: a missing value, out of range, trailing characters, negative, an unknown option
    // and a bare positional. Each must exit with 2 and print nothing on stdout.
    std::vector<std::vector<std::string>> const cases = {
        {"--port"}, {"--port", "65536"}, {"--port", "12ab"}, {"--port", "-1"}, {"--verbose"}, {"4840"},
    };
    for (auto const& args : cases) {
        SCOPED_TRACE(args.back());
        Program program(args, true);
        auto const status = program.wait(10s);
        ASSERT_TRUE(status.has_value()) << "still running";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 2) << "status " << *status;
        EXPECT_EQ(program.readRest(1s), "");
    }
}

}  // namespace
