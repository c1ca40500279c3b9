#pragma once

// The inside of PackageServer: the state its parts share. Its work is split
// in five parts, one source file each:
//  - ServerThread.cpp: the server thread, its loop, start and stop;
//  - ServerConfig.cpp: each run's open62541 server, as configured, and the
//    port it listens on;
//  - AddressSpace.cpp: the nodes of the package table, the callbacks that
//    read and write their values, and the methods' built-in rule;
//  - BoundMethods.cpp: methods answered by a handler instead, their calls
//    and answers, and open62541's check that sends the answers;
//  - Controls.cpp: the test controls.
// ReplyChannel.hpp holds what wakes the server thread: the channel the
// answers of bound methods come back through.
//
// One thread, the server thread, makes every call into open62541: open62541
// takes its own locks in different orders on different paths, which is only
// safe while one thread makes all the calls. Impl::mutex guards what the
// server thread shares with callers; it is never held while calling into
// open62541, and the callbacks take it with open62541's locks held.

#include <m2server/PackageServer.hpp>
#include <m2server/PackageTable.hpp>

#include "ReplyChannel.hpp"

#include <open62541/server.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace m2server {

namespace detail {

inline constexpr char namespaceUri[] = "urn:m2types:server";
inline constexpr char loopback[] = "127.0.0.1";

// open62541 takes char* where it only reads; the strings outlive the calls.
inline UA_String uaString(char const* text) {
    return UA_STRING(const_cast<char*>(text));
}
// A node id refers to the name's characters, so the name must outlive it.
inline UA_NodeId nodeId(char const* name) {
    return UA_NODEID_STRING(1, const_cast<char*>(name));
}
inline UA_NodeId nodeId(std::string const& name) {
    return nodeId(name.c_str());
}
UA_NodeId nodeId(std::string&&) = delete;
inline UA_QualifiedName browseName(char const* name) {
    return UA_QUALIFIEDNAME(1, const_cast<char*>(name));
}
inline UA_LocalizedText displayName(char const* name) {
    return UA_LOCALIZEDTEXT(const_cast<char*>(""), const_cast<char*>(name));
}

inline void check(UA_StatusCode status, std::string const& what) {
    if (status != UA_STATUSCODE_GOOD)
        throw std::runtime_error("m2server: " + what + ": " + UA_StatusCode_name(status));
}

// A timer's callback where the timer only serves to wake the event loop, or
// to find out the ids of timers.
inline void noop(UA_Server*, void*) {}

}  // namespace detail

struct PackageServer::Impl {
    // A variable's value. The server reads and writes it through a data
    // source rather than storing it in the node, because open62541 accepts a
    // shorter array than the node's ArrayDimensions; the write callback
    // insists on the exact length. Used on the server thread only.
    struct Slot {
        Impl* impl;
        UA_DataType const* type;
        bool isArray;
        std::uint32_t length;  // of an array
        UA_DataValue value;

        Slot(Impl* owner, UA_DataType const* t, bool array, std::uint32_t n)
            : impl(owner), type(t), isArray(array), length(n) {
            UA_DataValue_init(&value);
        }
        ~Slot() { UA_DataValue_clear(&value); }
        Slot(Slot const&) = delete;
        Slot& operator=(Slot const&) = delete;

        bool fits(UA_Variant const& v) const;
    };

    struct CallRecord {
        Impl* impl;
        MethodCall calls;  // guarded by impl->mutex
    };

    // One run of the server, from start() to stop(). It lives on the server
    // thread.
    struct Instance {
        UA_Server* server = nullptr;
        bool started = false;
        // The periodic callbacks open62541 adds when the server is made (its
        // check of the async operations); and whether they are due at once.
        std::vector<UA_UInt64> asyncChecks;
        bool checkingSoon = false;
        UA_DateTime checkDue = 0;  // on the event loop's monotonic clock
        std::vector<std::unique_ptr<Slot>> slots;  // node contexts

        Instance() = default;
        Instance(Instance const&) = delete;
        Instance& operator=(Instance const&) = delete;
        ~Instance();
    };

    // Work for the server thread, from the test controls.
    using Task = std::function<void(Instance&)>;

    // Bound methods. Used on the server thread only.
    struct Binding {
        std::string objectName;
        MethodSpec const* method;
        std::string methodName;  // "<objectName>.<Method>"
        MethodHandler handler;
    };

    Impl(std::uint16_t port, std::chrono::milliseconds boundCallTimeout);

    // Serialises start and stop.
    std::mutex lifecycle;
    std::thread thread;
    std::atomic<std::uint16_t> port;
    std::atomic<bool> isRunning{false};

    // Guards what the server thread shares with the callers below.
    mutable std::mutex mutex;
    std::condition_variable changed;
    bool withhold = false;
    bool parked = false;    // the server thread holds still because of withhold
    bool looping = false;   // the server thread takes tasks
    bool stopping = false;
    std::chrono::milliseconds replyDelay{0};
    std::deque<Task> tasks;
    std::map<std::string, CallRecord, std::less<>> calls;  // keys fixed at construction

    std::map<std::string, Binding, std::less<>> bindings;  // by method node name
    std::chrono::milliseconds const boundCallTimeout;
    std::shared_ptr<ReplyChannel> const channel = std::make_shared<ReplyChannel>();
    std::uint64_t runs = 0;  // server thread: the current run's number, from 1
    std::atomic<std::uint64_t> turns{0};  // the server thread's waits, for loopTurns()

    // Set while the server thread carries out PackageServer::write, so that
    // the server-side write is not held up by the reply delay meant for
    // clients.
    static thread_local bool serverSideWrite;

    // --- the server thread (ServerThread.cpp) ---

    void start();
    void stop();
    void run(std::promise<std::uint16_t> started);
    std::unique_ptr<Instance> build(std::uint16_t& listening);
    void serve(Instance& instance);
    void endTasks();

    // Runs f(instance) on the server thread and returns what it returns, or
    // throws what it throws.
    template <class F>
    auto onServerThread(char const* what, F f) -> std::invoke_result_t<F, Instance&> {
        using Result = std::invoke_result_t<F, Instance&>;
        // Owned by the queue: dropped unrun when the server stops, it breaks
        // its promise, so that the caller does not wait for ever.
        auto task = std::make_shared<std::packaged_task<Result(Instance&)>>(std::move(f));
        auto result = task->get_future();
        {
            std::lock_guard lock(mutex);
            if (!looping || stopping)
                throw std::logic_error(std::string("m2server: ") + what + " needs a running server");
            tasks.emplace_back([task](Instance& instance) { (*task)(instance); });
        }
        changed.notify_all();
        channel->wake();
        try {
            return result.get();
        } catch (std::future_error const&) {
            throw std::logic_error(std::string("m2server: the server stopped during ") + what);
        }
    }

    // --- each run's open62541 server (ServerConfig.cpp) ---

    static UA_Server* newServer(std::uint16_t listenPort, std::chrono::milliseconds callTimeout);
    static std::uint16_t listeningPort(UA_Server* server);
    static void checkPortFree(std::uint16_t port);

    // --- the address space (AddressSpace.cpp), on the server thread ---

    void buildAddressSpace(Instance& inst);
    static void zeroValue(Slot& slot);
    static UA_StatusCode readSlot(UA_Server*, UA_NodeId const*, void*, UA_NodeId const*, void* context,
                                  UA_Boolean includeSourceTimestamp, UA_NumericRange const* range,
                                  UA_DataValue* out);
    static UA_StatusCode writeSlot(UA_Server*, UA_NodeId const*, void*, UA_NodeId const*, void* context,
                                   UA_NumericRange const* range, UA_DataValue const* in);
    // The built-in rule: true when the first argument is true-like.
    static UA_StatusCode callMethod(UA_Server*, UA_NodeId const*, void*, UA_NodeId const*, void* context,
                                    UA_NodeId const*, void*, std::size_t inputSize, UA_Variant const* input,
                                    std::size_t outputSize, UA_Variant* output);
    void addSlotNode(Instance& inst, std::string const& name, std::unique_ptr<Slot> slot, bool writable);
    void addMethodNodes(Instance& inst, MethodSpec const& method, std::string const& objectName);

    // --- bound methods (BoundMethods.cpp), on the server thread ---

    static std::vector<UA_UInt64> findAsyncChecks(UA_Server* server);
    void applyBinding(Instance& inst, Binding const& binding);
    void dispatchBoundCalls(Instance& instance);
    void answerBoundCalls(Instance& instance, UA_DateTime iterationStarted);
    static UA_DateTime loopTime(Instance& instance);

    // --- the test controls (Controls.cpp) ---

    // Holds a client's write or call back by the reply delay. False if the
    // server is stopping: the request is then refused, not carried out.
    bool delayReply();
};

}  // namespace m2server
