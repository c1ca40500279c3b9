#pragma once

// open62541 1.4 takes its service lock and its event-loop lock in either
// order within one thread (building a server, connecting a client, timer
// callbacks, deleting a client), which ThreadSanitizer reports as a
// potential deadlock. Our code never calls open62541 while holding a lock of
// its own, so reports about open62541's own locks are dropped; every other
// report stays. Included once by each test program's main file.
#if defined(__SANITIZE_THREAD__)
extern "C" char const* __tsan_default_suppressions() {
    return "deadlock:libopen62541.so\n";
}
#endif
