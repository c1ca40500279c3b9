// m2-server [--port N]: serves the package's address space on 127.0.0.1
// until SIGINT or SIGTERM; --help prints the usage.

#include <m2server/PackageServer.hpp>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <optional>
#include <string>

#include <pthread.h>

// open62541 1.4 takes its service lock and its event-loop lock in either
// order within one thread (making the server, then running it), which
// ThreadSanitizer reports as a potential deadlock; the server's own code
// never calls open62541 while holding a lock of its own. Only reports about
// open62541's own locks are dropped, in a build under that sanitizer.
#if defined(__SANITIZE_THREAD__)
extern "C" char const* __tsan_default_suppressions() {
    return "deadlock:libopen62541.so\n";
}
#endif

namespace {

std::optional<std::uint16_t> parsePort(std::string const& text) {
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    unsigned long const port = std::stoul(text);
    if (port > 65535)
        return std::nullopt;
    return static_cast<std::uint16_t>(port);
}

char const* const usageText = "usage: m2-server [--port N]   (N = 0..65535, 0 = any free port)\n";

// Arguments it cannot use: the usage on stderr, status 2.
int usage() {
    std::cerr << usageText;
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::uint16_t port = 0;
    for (int i = 1; i < argc; ++i) {
        std::string const arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            // Asked for: the usage is the answer, on stdout, and all went well.
            std::cout << usageText;
            return 0;
        }
        if (arg != "--port" || i + 1 == argc)
            return usage();
        auto const parsed = parsePort(argv[++i]);
        if (!parsed)
            return usage();
        port = *parsed;
    }

    // Block the signals before the server thread exists, so that it inherits
    // the mask and only sigwait below sees them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    try {
        m2server::PackageServer server(port);
        std::cout << "listening on " << server.endpoint() << std::endl;
        int signal = 0;
        sigwait(&signals, &signal);
        server.stop();
    } catch (std::exception const& e) {
        std::cerr << "m2-server: " << e.what() << '\n';
        return 1;
    }
    return 0;
}
