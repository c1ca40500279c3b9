// open62541 1.4 takes its service lock and its event-loop lock in either
// order: service then event loop while a server is built, event loop then
// service in its timer callbacks (subscriptions). ThreadSanitizer reports
// that as a potential deadlock even when one thread does both, as a plain
// open62541 server on one thread shows. The package server makes every call
// into open62541 on its own thread, so the two orders never meet in two
// threads; reports about open62541's own locks are dropped here.

#if defined(__SANITIZE_THREAD__)
extern "C" char const* __tsan_default_suppressions() {
    return "deadlock:libopen62541.so\n";
}
#endif
