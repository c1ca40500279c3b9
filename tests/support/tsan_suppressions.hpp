#pragma once

// open62541 1.4 takes its service lock and its event-loop lock in either
// order within one thread (building a server, connecting a client, timer
// callbacks, deleting a client), which ThreadSanitizer reports as a
// potential deadlock. Our code never calls open62541 while holding a lock of
// its own, so reports about open62541's own locks are dropped; every other
// report stays. Included once by each test program's main file.
//
// An exception held by a std::exception_ptr is counted by the C++ runtime's
// own atomic reference count, which the sanitizer does not see (the runtime
// is not instrumented): a future failed on one thread, whose exception is
// caught and read on another while the first lets go of the future's state,
// looks like a race on the exception's memory. Only reports whose freeing
// side is that release are dropped.
#if defined(__SANITIZE_THREAD__)
extern "C" char const* __tsan_default_suppressions() {
    return "deadlock:libopen62541.so\n"
           "race:std::__exception_ptr::exception_ptr::_M_release\n";
}
#endif

// open62541 1.4 leaks the request it makes to delete monitored items, or a
// subscription, when the client is deleted before the server has answered
// (a subscriber closed just before its endpoint's client goes: its item
// goes, and with the last item the subscription). Only those allocations
// are dropped from LeakSanitizer's reports.
#if defined(__SANITIZE_ADDRESS__)
extern "C" char const* __lsan_default_suppressions() {
    return "leak:UA_Client_MonitoredItems_delete_async\n"
           "leak:UA_Client_Subscriptions_delete_async\n";
}
#endif
