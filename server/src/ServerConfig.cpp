// Each run's open62541 server: its configuration (logging, access, limits,
// the async operations of bound methods) and the port it listens on.

#include "ServerImpl.hpp"

#include <open62541/plugin/accesscontrol_default.h>
#include <open62541/server_config_default.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <utility>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace m2server {

using detail::loopback;
using detail::namespaceUri;

namespace {

char const* const levelNames[] = {"trace", "debug", "info", "warning", "error", "fatal"};
char const* const categoryNames[] = {"network", "channel", "session", "server", "client",
                                     "userland", "securitypolicy", "eventloop", "pubsub", "discovery"};

// The default configuration warns, on every start, that anonymous users have
// all permissions and that nothing is encrypted: both are what a loopback
// test server wants. Messages are dropped while this thread configures.
thread_local bool configuring = false;

void logToStderr(void*, UA_LogLevel level, UA_LogCategory category, char const* format, va_list args) {
    if (level < UA_LOGLEVEL_WARNING || configuring)
        return;
    char text[1024];
    std::vsnprintf(text, sizeof text, format, args);
    auto const l = static_cast<std::size_t>(level) / 100 - 1;
    auto const c = static_cast<std::size_t>(category);
    // One call per line, so that lines of concurrent servers do not mix.
    std::fprintf(stderr, "open62541 %s/%s: %s\n", l < std::size(levelNames) ? levelNames[l] : "?",
                 c < std::size(categoryNames) ? categoryNames[c] : "?", text);
}

UA_Logger stderrLogger{logToStderr, nullptr, nullptr};

// Anonymous sessions only. The default also accepts sample user names
// with passwords and offers certificates as user tokens; the server
// withholds those from its unencrypted endpoint, with a warning on every
// connection.
UA_StatusCode allowAnonymousOnly(UA_ServerConfig& config) {
    config.accessControl.clear(&config.accessControl);
    UA_StatusCode const status = UA_AccessControl_default(&config, true, nullptr, 0, nullptr);
    if (status != UA_STATUSCODE_GOOD)
        return status;
    UA_AccessControl& access = config.accessControl;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < access.userTokenPoliciesSize; ++i) {
        if (access.userTokenPolicies[i].tokenType == UA_USERTOKENTYPE_ANONYMOUS)
            std::swap(access.userTokenPolicies[kept++], access.userTokenPolicies[i]);
        else
            UA_UserTokenPolicy_clear(&access.userTokenPolicies[i]);
    }
    access.userTokenPoliciesSize = kept;  // the plugin frees the array as a whole
    return UA_STATUSCODE_GOOD;
}

}  // namespace

UA_Server* PackageServer::Impl::newServer(std::uint16_t listenPort, std::chrono::milliseconds callTimeout) {
    UA_ServerConfig config{};
    config.logging = &stderrLogger;
    // Any port: the listen address is set below (and port 0 here would
    // log a warning).
    configuring = true;
    UA_StatusCode configured = UA_ServerConfig_setMinimal(&config, 4840, nullptr);
    if (configured == UA_STATUSCODE_GOOD)
        configured = allowAnonymousOnly(config);
    configuring = false;
    if (configured != UA_STATUSCODE_GOOD) {
        UA_ServerConfig_clean(&config);
        throw std::runtime_error("m2server: cannot configure the server");
    }
    std::string const url = "opc.tcp://" + std::string(loopback) + ":" + std::to_string(listenPort);
    UA_Array_delete(config.serverUrls, config.serverUrlsSize, &UA_TYPES[UA_TYPES_STRING]);
    config.serverUrls = UA_String_new();
    config.serverUrlsSize = config.serverUrls ? 1 : 0;
    if (config.serverUrls)
        *config.serverUrls = UA_String_fromChars(url.c_str());
    // Namespace 1 is the application's own: ours.
    UA_String_clear(&config.applicationDescription.applicationUri);
    config.applicationDescription.applicationUri = UA_String_fromChars(namespaceUri);
    // open62541's minimum intervals (publishing 100 ms, sampling 50 ms)
    // would stretch a client's faster subscription.
    config.publishingIntervalLimits.min = 5.0;
    config.samplingIntervalLimits.min = 5.0;
    config.tcpReuseAddr = true;  // restart on the same port right after a stop
    // Bound methods: a call that nobody answers in time gets BadTimeout.
    config.asyncOperationTimeout = static_cast<UA_Double>(callTimeout.count());
    config.maxAsyncOperationQueueSize = 0;
    UA_Server* server = UA_Server_newWithConfig(&config);  // takes the configuration, also on failure
    if (!server)
        throw std::runtime_error("m2server: cannot create the server");
    return server;
}

// The port the server listens on, from the discovery URL it adds for the
// listen socket. With port 0 configured, the configured URL ending in
// ":0" is a discovery URL as well; it is dropped so that no client is
// pointed at it.
std::uint16_t PackageServer::Impl::listeningPort(UA_Server* server) {
    UA_ApplicationDescription& app = UA_Server_getConfig(server)->applicationDescription;
    std::string_view const prefix = "opc.tcp://127.0.0.1:";
    std::uint16_t found = 0;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < app.discoveryUrlsSize; ++i) {
        UA_String& url = app.discoveryUrls[i];
        std::string_view const text(reinterpret_cast<char const*>(url.data), url.length);
        if (text.substr(0, prefix.size()) == prefix) {
            unsigned long const number = std::strtoul(std::string(text.substr(prefix.size())).c_str(), nullptr, 10);
            if (number == 0) {
                UA_String_clear(&url);
                continue;
            }
            if (found == 0 && number <= 65535)
                found = static_cast<std::uint16_t>(number);
        }
        app.discoveryUrls[kept++] = url;
    }
    app.discoveryUrlsSize = kept;
    return found;
}

// open62541 listens with SO_REUSEPORT besides SO_REUSEADDR, so a second
// server on a port in use would share it silently instead of failing. A bind
// with SO_REUSEADDR alone fails if anyone listens on the port, and still
// succeeds over the closed connections of a server stopped a moment ago.
void PackageServer::Impl::checkPortFree(std::uint16_t port) {
    int const probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0)
        throw std::system_error(errno, std::generic_category(), "m2server: socket");
    int const one = 1;
    setsockopt(probe, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    inet_pton(AF_INET, loopback, &address.sin_addr);
    int const bound = bind(probe, reinterpret_cast<sockaddr const*>(&address), sizeof address);
    int const error = errno;
    close(probe);
    if (bound != 0)
        throw std::system_error(error, std::generic_category(),
                                "m2server: cannot listen on " + std::string(loopback) + ":" + std::to_string(port));
}

}  // namespace m2server
