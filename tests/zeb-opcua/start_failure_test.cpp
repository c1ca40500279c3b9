// A client whose threads cannot be started: its constructor throws, and what
// it had made is let go of in order (the outbox lets go of open62541's
// connection manager before open62541 frees it). A program of its own: it
// puts itself before the system's pthread_create, to make it fail.

#include <zeb/opcua/OpcUaClient.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <system_error>

#include <dlfcn.h>
#include <pthread.h>

namespace {

// Calls of pthread_create still to succeed before one fails; -1: none fails.
std::atomic<int> succeedBeforeFailing{-1};

}  // namespace

extern "C" int pthread_create(pthread_t* thread, pthread_attr_t const* attributes, void* (*run)(void*),
                              void* argument) {
    using Create = int (*)(pthread_t*, pthread_attr_t const*, void* (*)(void*), void*);
    static Create const real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
    int left = succeedBeforeFailing.load();
    while (left > 0 && !succeedBeforeFailing.compare_exchange_weak(left, left - 1)) {
    }
    if (left == 0) return EAGAIN;
    return real(thread, attributes, run, argument);
}

namespace {

using orv::zeb::opcua::detail::OpcUaClient;

TEST(StartFailure, AClientWhoseThreadCannotBeStartedThrowsAndLeavesNothingBehind) {
    // The keeper's thread, then the client thread.
    for (int before : {0, 1}) {
        SCOPED_TRACE("threads started before the one that fails: " + std::to_string(before));
        succeedBeforeFailing = before;
        EXPECT_THROW(OpcUaClient("opc.tcp://127.0.0.1:4840"), std::system_error);
        succeedBeforeFailing = -1;
    }
    // A client made after that works as any.
    OpcUaClient client("opc.tcp://127.0.0.1:4840");
    EXPECT_FALSE(client.isConnected());
}

}  // namespace
