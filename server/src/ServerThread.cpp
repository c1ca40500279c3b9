// The server thread: one run of open62541's server from start() to stop(),
// the loop that serves the network, carries out the controls' tasks and
// hands bound calls and their answers on, and the public life cycle.

#include "ServerImpl.hpp"

#include <exception>
#include <string>
#include <utility>

namespace m2server {

using detail::check;
using detail::loopback;
using detail::noop;

namespace {

// open62541 waits for the network in whole milliseconds, rounded down: with
// its next timer under a millisecond away it does not wait at all, and an
// iteration returns at once, again and again until the timer is due (with a
// subscription publishing every few milliseconds, a millisecond of every
// cycle spent turning). Such an iteration is run with the event loop's
// clock set ahead to the timer instead: the timer runs at once, up to a
// millisecond early, and the loop goes on to wait for what comes after it.
// Nothing is held up for it, and the thread wakes once for such a timer.
//
// The clock is the server thread's alone, and it is back in step once the
// iteration is over. Falling back by under a millisecond then changes
// nothing that open62541 measures with it: a timer's next time is its last
// plus its interval, and a session's or a request's time-out is at most a
// millisecond longer.
thread_local UA_DateTime clockAhead = 0;

UA_DateTime loopClock(UA_EventLoop*) {
    return UA_DateTime_nowMonotonic() + clockAhead;
}

// How far to set the clock ahead for the next iteration: to open62541's next
// timer when that is less than a millisecond away, else not at all.
UA_DateTime aheadToTimer(UA_Server* server) {
    UA_EventLoop* loop = UA_Server_getConfig(server)->eventLoop;
    UA_DateTime const left = loop->nextCyclicTime(loop) - UA_DateTime_nowMonotonic();
    return left > 0 && left < UA_DATETIME_MSEC ? left : 0;
}

}  // namespace

PackageServer::Impl::Impl(std::uint16_t p, std::chrono::milliseconds timeout) : port(p), boundCallTimeout(timeout) {
    for (auto const& m : packageTable().methods)
        calls.emplace(m.interfaceName, CallRecord{this, {}});
}

PackageServer::Impl::Instance::~Instance() {
    if (started) {
        // Shutting down takes a few turns of the event loop, and open62541
        // waits up to 100 ms for the network in each one unless a timer is
        // due sooner: a short timer keeps the turns short while the
        // connections close.
        UA_UInt64 shuttingDown = 0;
        UA_Server_addRepeatedCallback(server, noop, nullptr, 1.0, &shuttingDown);
        UA_Server_run_shutdown(server);  // closes every client connection
    }
    if (server)
        UA_Server_delete(server);
}

void PackageServer::Impl::start() {
    std::lock_guard life(lifecycle);
    if (thread.joinable())
        return;
    if (port != 0)
        checkPortFree(port);
    {
        std::lock_guard lock(mutex);
        for (auto& [name, record] : calls)
            record.calls = MethodCall{};
        looping = true;
        stopping = false;
        parked = false;
    }
    std::promise<std::uint16_t> started;
    auto listening = started.get_future();
    try {
        thread = std::thread(&Impl::run, this, std::move(started));
    } catch (...) {
        std::lock_guard lock(mutex);
        looping = false;
        throw;
    }
    try {
        port = listening.get();
    } catch (...) {
        thread.join();
        throw;
    }
    isRunning = true;
}

void PackageServer::Impl::stop() {
    std::lock_guard life(lifecycle);
    if (!thread.joinable())
        return;
    {
        std::lock_guard lock(mutex);
        stopping = true;
    }
    changed.notify_all();
    channel->wake();
    thread.join();
    isRunning = false;
}

// The server thread: builds the run, serves until stopped, and ends the
// run.
void PackageServer::Impl::run(std::promise<std::uint16_t> started) {
    std::unique_ptr<Instance> instance;
    std::uint16_t listening = 0;
    try {
        instance = build(listening);
    } catch (...) {
        channel->close();
        instance.reset();
        endTasks();
        started.set_exception(std::current_exception());
        return;
    }
    started.set_value(listening);
    serve(*instance);
    // Answers from now on are dropped; calls still open end with the
    // shutdown.
    channel->close();
    endTasks();
}

void PackageServer::Impl::serve(Instance& instance) {
    for (;;) {
        std::deque<Task> batch;
        bool iterate = false;
        {
            std::unique_lock lock(mutex);
            if (withhold && !stopping && tasks.empty()) {
                parked = true;
                changed.notify_all();
                changed.wait(lock, [this] { return !withhold || stopping || !tasks.empty(); });
            }
            if (stopping)
                return;
            if (!withhold)
                parked = false;
            batch.swap(tasks);
            iterate = !withhold;
        }
        for (Task& task : batch)
            task(instance);
        if (iterate) {
            // Waits for the network, open62541's next timer, or a wake
            // through the reply channel; the wake is reset when the answers
            // are taken, before the work above is looked at again.
            clockAhead = aheadToTimer(instance.server);
            UA_DateTime const started = loopTime(instance);
            UA_Server_run_iterate(instance.server, true);
            clockAhead = 0;
            turns.fetch_add(1, std::memory_order_relaxed);
            answerBoundCalls(instance, started);
            dispatchBoundCalls(instance);
        }
    }
}

// No more tasks: those still queued break their promises.
void PackageServer::Impl::endTasks() {
    std::deque<Task> dropped;
    {
        std::lock_guard lock(mutex);
        looping = false;
        dropped.swap(tasks);
    }
    changed.notify_all();
}

std::unique_ptr<PackageServer::Impl::Instance> PackageServer::Impl::build(std::uint16_t& listening) {
    auto instance = std::make_unique<Instance>();
    instance->server = newServer(port, boundCallTimeout);
    UA_Server* server = instance->server;
    instance->asyncChecks = findAsyncChecks(server);  // before any callback of ours
    buildAddressSpace(*instance);
    for (auto const& [name, binding] : bindings)
        applyBinding(*instance, binding);

    UA_Server_getConfig(server)->eventLoop->dateTime_nowMonotonic = loopClock;
    check(UA_Server_run_startup(server), "starting on " + std::string(loopback) + ":" + std::to_string(port));
    instance->started = true;
    channel->open(++runs, ReplyChannel::openWakeLink(server));
    listening = listeningPort(server);
    if (listening == 0)
        throw std::runtime_error("m2server: the server listens on no port of " + std::string(loopback));
    return instance;
}

PackageServer::PackageServer(std::uint16_t port) : PackageServer(port, std::chrono::seconds(10)) {}

PackageServer::PackageServer(std::uint16_t port, std::chrono::milliseconds boundCallTimeout)
    : impl_(std::make_unique<Impl>(port, boundCallTimeout)) {
    impl_->start();
}

PackageServer::~PackageServer() {
    impl_->stop();
}

std::uint16_t PackageServer::port() const {
    return impl_->port;
}

std::string PackageServer::endpoint() const {
    return "opc.tcp://" + std::string(loopback) + ":" + std::to_string(port());
}

void PackageServer::stop() {
    impl_->stop();
}

void PackageServer::start() {
    impl_->start();
}

bool PackageServer::running() const {
    return impl_->isRunning;
}

std::uint64_t PackageServer::loopTurns() const {
    return impl_->turns.load(std::memory_order_relaxed);
}

}  // namespace m2server
