#include <m2server/PackageServer.hpp>

#include <m2server/PackageTable.hpp>

#include <open62541/plugin/accesscontrol_default.h>
#include <open62541/plugin/eventloop.h>
#include <open62541/server.h>
#include <open62541/server_config_default.h>

#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <type_traits>
#include <string_view>
#include <system_error>
#include <thread>

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace m2server {
namespace {

constexpr char namespaceUri[] = "urn:m2types:server";
constexpr char loopback[] = "127.0.0.1";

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

// open62541 takes char* where it only reads; the strings outlive the calls.
UA_String uaString(char const* text) {
    return UA_STRING(const_cast<char*>(text));
}
// A node id refers to the name's characters, so the name must outlive it.
UA_NodeId nodeId(char const* name) {
    return UA_NODEID_STRING(1, const_cast<char*>(name));
}
UA_NodeId nodeId(std::string const& name) {
    return nodeId(name.c_str());
}
UA_NodeId nodeId(std::string&&) = delete;
UA_QualifiedName browseName(char const* name) {
    return UA_QUALIFIEDNAME(1, const_cast<char*>(name));
}
UA_LocalizedText displayName(char const* name) {
    return UA_LOCALIZEDTEXT(const_cast<char*>(""), const_cast<char*>(name));
}

std::string statusName(UA_StatusCode status) {
    return UA_StatusCode_name(status);
}

void check(UA_StatusCode status, std::string const& what) {
    if (status != UA_STATUSCODE_GOOD)
        throw std::runtime_error("m2server: " + what + ": " + statusName(status));
}

// A boolean true, a non-zero number, or an array whose first element is one.
bool trueLike(UA_Variant const& value) {
    if (!value.type || !value.data || (!UA_Variant_isScalar(&value) && value.arrayLength == 0))
        return false;
    void const* first = value.data;
    switch (value.type->typeKind) {
    case UA_DATATYPEKIND_BOOLEAN: return *static_cast<UA_Boolean const*>(first);
    case UA_DATATYPEKIND_SBYTE: return *static_cast<UA_SByte const*>(first) != 0;
    case UA_DATATYPEKIND_BYTE: return *static_cast<UA_Byte const*>(first) != 0;
    case UA_DATATYPEKIND_INT16: return *static_cast<UA_Int16 const*>(first) != 0;
    case UA_DATATYPEKIND_UINT16: return *static_cast<UA_UInt16 const*>(first) != 0;
    case UA_DATATYPEKIND_INT32: return *static_cast<UA_Int32 const*>(first) != 0;
    case UA_DATATYPEKIND_UINT32: return *static_cast<UA_UInt32 const*>(first) != 0;
    case UA_DATATYPEKIND_INT64: return *static_cast<UA_Int64 const*>(first) != 0;
    case UA_DATATYPEKIND_UINT64: return *static_cast<UA_UInt64 const*>(first) != 0;
    case UA_DATATYPEKIND_FLOAT: return *static_cast<UA_Float const*>(first) != 0;
    case UA_DATATYPEKIND_DOUBLE: return *static_cast<UA_Double const*>(first) != 0;
    default: return false;
    }
}

// open62541 listens with SO_REUSEPORT besides SO_REUSEADDR, so a second
// server on a port in use would share it silently instead of failing. A bind
// with SO_REUSEADDR alone fails if anyone listens on the port, and still
// succeeds over the closed connections of a server stopped a moment ago.
void checkPortFree(std::uint16_t port) {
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

// A timer's callback where the timer only serves to wake the event loop, or
// to find out the ids of timers.
void noop(UA_Server*, void*) {}

// Set while the server thread carries out PackageServer::write, so that the
// server-side write is not held up by the reply delay meant for clients.
thread_local bool serverSideWrite = false;

}  // namespace

// Where answers of bound methods wait for the server thread, which alone
// hands them to open62541. Posting takes the mutex only briefly and never
// blocks: the server thread is woken through a loopback connection that its
// event loop watches, since it may sit in the loop waiting for the network
// (up to half a second, or until open62541's next timer). The same
// connection wakes it for the test controls and stop().
class ReplyChannel {
public:
    struct Answer {
        void* operation;
        std::uint64_t run;
        std::int64_t expires;
        UA_StatusCode status;
        bool result;
    };

    ~ReplyChannel() { close(); }

    void post(Answer const& answer) noexcept {
        std::lock_guard lock(mutex_);
        if (answer.run != run_ || wakeFd_ < 0)
            return;  // the run it belongs to is over
        try {
            answers_.push_back(answer);
        } catch (std::bad_alloc const&) {
            return;  // left to open62541's timeout
        }
        wakeLocked();
    }

    /// Wakes the server thread from its wait in the event loop, so that it
    /// looks at what it was given to do. Never blocks; does nothing while no
    /// run is open.
    void wake() noexcept {
        std::lock_guard lock(mutex_);
        wakeLocked();
    }

    // --- the server thread ---

    void open(std::uint64_t run, int wakeFd) {
        std::lock_guard lock(mutex_);
        run_ = run;
        wakeFd_ = wakeFd;
        wakePending_ = false;
    }
    /// Drops the run: later answers go nowhere.
    void close() noexcept {
        std::lock_guard lock(mutex_);
        run_ = 0;
        if (wakeFd_ >= 0)
            ::close(wakeFd_);
        wakeFd_ = -1;
        answers_.clear();
    }
    /// The answers posted since the last take. Called after each iteration
    /// of the event loop, before the thread looks at its other work: a wake
    /// for anything given after this call sends a byte again.
    std::vector<Answer> take() {
        std::vector<Answer> taken;
        std::lock_guard lock(mutex_);
        wakePending_ = false;
        taken.swap(answers_);
        return taken;
    }

private:
    void wakeLocked() noexcept {
        if (wakePending_ || wakeFd_ < 0)
            return;
        wakePending_ = true;
        char const byte = 0;
        // Non-blocking; if the connection's buffer is full, the loop has a
        // wake-up waiting already.
        (void)::send(wakeFd_, &byte, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
    }

    std::mutex mutex_;
    std::uint64_t run_ = 0;
    int wakeFd_ = -1;
    bool wakePending_ = false;
    std::vector<Answer> answers_;
};

MethodReply& MethodReply::operator=(MethodReply&& other) noexcept {
    if (this != &other) {
        if (channel_)
            post(UA_STATUSCODE_BADINTERNALERROR, false);
        channel_ = std::move(other.channel_);
        token_ = other.token_;
    }
    return *this;
}

MethodReply::~MethodReply() {
    if (channel_)
        post(UA_STATUSCODE_BADINTERNALERROR, false);
}

void MethodReply::send(bool result) noexcept {
    if (channel_)
        post(UA_STATUSCODE_GOOD, result);
}

void MethodReply::fail(UA_StatusCode status) noexcept {
    if (channel_)
        post(status == UA_STATUSCODE_GOOD ? UA_STATUSCODE_BADINTERNALERROR : status, false);
}

void MethodReply::post(UA_StatusCode status, bool result) noexcept {
    auto channel = std::move(channel_);
    channel->post({token_.operation, token_.run, token_.expires, status, result});
}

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

        bool fits(UA_Variant const& v) const {
            if (!v.type || !UA_NodeId_equal(&v.type->typeId, &type->typeId))
                return false;
            if (!isArray)
                return UA_Variant_isScalar(&v);
            if (UA_Variant_isScalar(&v) || v.arrayLength != length)
                return false;
            return v.arrayDimensionsSize == 0 || (v.arrayDimensionsSize == 1 && v.arrayDimensions[0] == length);
        }
    };

    struct CallRecord {
        Impl* impl;
        MethodCall calls;  // guarded by impl->mutex
    };

    // One run of the server, from start() to stop(). It lives on the server
    // thread, and every call into open62541 is made there: open62541 takes
    // its own locks in different orders on different paths, which is only
    // safe while one thread makes all the calls.
    struct Instance {
        UA_Server* server = nullptr;
        bool started = false;
        // The periodic callbacks open62541 adds when the server is made (its
        // check of the async operations); and whether they are due at once.
        std::vector<UA_UInt64> asyncChecks;
        bool checkingSoon = false;
        UA_DateTime checkDue = 0;  // monotonic
        std::vector<std::unique_ptr<Slot>> slots;  // node contexts

        Instance() = default;
        Instance(Instance const&) = delete;
        Instance& operator=(Instance const&) = delete;
        ~Instance() {
            if (started) {
                // Shutting down takes a few turns of the event loop, and
                // open62541 waits up to 100 ms for the network in each one
                // unless a timer is due sooner: a short timer keeps the turns
                // short while the connections close.
                UA_UInt64 shuttingDown = 0;
                UA_Server_addRepeatedCallback(server, noop, nullptr, 1.0, &shuttingDown);
                UA_Server_run_shutdown(server);  // closes every client connection
            }
            if (server)
                UA_Server_delete(server);
        }
    };

    // Work for the server thread, from the test controls.
    using Task = std::function<void(Instance&)>;

    Impl(std::uint16_t p, std::chrono::milliseconds timeout) : port(p), boundCallTimeout(timeout) {
        for (auto const& m : packageTable().methods)
            calls.emplace(m.interfaceName, CallRecord{this, {}});
    }

    // Serialises start and stop.
    std::mutex lifecycle;
    std::thread thread;
    std::atomic<std::uint16_t> port;
    std::atomic<bool> isRunning{false};

    // Guards what the server thread shares with the callers below. Never held
    // while calling into open62541; the callbacks take it with open62541's
    // locks held.
    mutable std::mutex mutex;
    std::condition_variable changed;
    bool withhold = false;
    bool parked = false;    // the server thread holds still because of withhold
    bool looping = false;   // the server thread takes tasks
    bool stopping = false;
    std::chrono::milliseconds replyDelay{0};
    std::deque<Task> tasks;
    std::map<std::string, CallRecord, std::less<>> calls;  // keys fixed at construction

    // Bound methods. Used on the server thread only.
    struct Binding {
        std::string objectName;
        MethodSpec const* method;
        std::string methodName;  // "<objectName>.<Method>"
        MethodHandler handler;
    };
    std::map<std::string, Binding, std::less<>> bindings;  // by method node name
    std::chrono::milliseconds const boundCallTimeout;
    std::shared_ptr<ReplyChannel> const channel = std::make_shared<ReplyChannel>();
    std::uint64_t runs = 0;  // server thread: the current run's number, from 1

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

    // Holds a client's write or call back by the reply delay. False if the
    // server is stopping: the request is then refused, not carried out.
    bool delayReply() {
        std::unique_lock lock(mutex);
        if (replyDelay.count() > 0)
            changed.wait_for(lock, replyDelay, [this] { return stopping; });
        return !stopping;
    }

    // The server thread.
    void run(std::promise<std::uint16_t> started) {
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

    void serve(Instance& instance) {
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
                // through the reply channel; the wake is reset when the
                // answers are taken, before the work above is looked at
                // again.
                UA_DateTime const started = loopTime(instance);
                UA_Server_run_iterate(instance.server, true);
                answerBoundCalls(instance, started);
                dispatchBoundCalls(instance);
            }
        }
    }

    // No more tasks: those still queued break their promises.
    void endTasks() {
        std::deque<Task> dropped;
        {
            std::lock_guard lock(mutex);
            looping = false;
            dropped.swap(tasks);
        }
        changed.notify_all();
    }

    // --- open62541 callbacks, on the server thread ---

    static UA_StatusCode readSlot(UA_Server*, UA_NodeId const*, void*, UA_NodeId const*, void* context,
                                  UA_Boolean includeSourceTimestamp, UA_NumericRange const* range,
                                  UA_DataValue* out) {
        auto const& slot = *static_cast<Slot const*>(context);
        UA_StatusCode const status = range ? UA_Variant_copyRange(&slot.value.value, &out->value, *range)
                                           : UA_Variant_copy(&slot.value.value, &out->value);
        if (status != UA_STATUSCODE_GOOD) {
            out->hasStatus = true;
            out->status = status;
            return UA_STATUSCODE_GOOD;
        }
        out->hasValue = true;
        if (includeSourceTimestamp) {
            out->hasSourceTimestamp = slot.value.hasSourceTimestamp;
            out->sourceTimestamp = slot.value.sourceTimestamp;
            out->hasSourcePicoseconds = slot.value.hasSourcePicoseconds;
            out->sourcePicoseconds = slot.value.sourcePicoseconds;
        }
        return UA_STATUSCODE_GOOD;
    }

    static UA_StatusCode writeSlot(UA_Server*, UA_NodeId const*, void*, UA_NodeId const*, void* context,
                                   UA_NumericRange const* range, UA_DataValue const* in) {
        auto& slot = *static_cast<Slot*>(context);
        if (!serverSideWrite && !slot.impl->delayReply())
            return UA_STATUSCODE_BADSHUTDOWN;
        if (range)
            return UA_STATUSCODE_BADWRITENOTSUPPORTED;
        if (!in->hasValue || !slot.fits(in->value))
            return UA_STATUSCODE_BADTYPEMISMATCH;
        UA_DataValue value;
        UA_DataValue_init(&value);
        if (UA_StatusCode status = UA_Variant_copy(&in->value, &value.value); status != UA_STATUSCODE_GOOD)
            return status;
        value.hasValue = true;
        // Keep the writer's source timestamp; a write without one happened now.
        value.hasSourceTimestamp = true;
        value.sourceTimestamp = in->hasSourceTimestamp ? in->sourceTimestamp : UA_DateTime_now();
        value.hasSourcePicoseconds = in->hasSourceTimestamp && in->hasSourcePicoseconds;
        value.sourcePicoseconds = value.hasSourcePicoseconds ? in->sourcePicoseconds : 0;
        UA_DataValue_clear(&slot.value);
        slot.value = value;
        return UA_STATUSCODE_GOOD;
    }

    static UA_StatusCode callMethod(UA_Server*, UA_NodeId const*, void*, UA_NodeId const*, void* context,
                                    UA_NodeId const*, void*, std::size_t inputSize, UA_Variant const* input,
                                    std::size_t outputSize, UA_Variant* output) try {
        auto& record = *static_cast<CallRecord*>(context);
        if (!record.impl->delayReply())
            return UA_STATUSCODE_BADSHUTDOWN;
        if (outputSize != 1)
            return UA_STATUSCODE_BADINTERNALERROR;
        std::vector<std::shared_ptr<UA_Variant const>> arguments;
        for (std::size_t i = 0; i < inputSize; ++i) {
            std::unique_ptr<UA_Variant, UaDelete> copy(UA_Variant_new());
            if (!copy)
                return UA_STATUSCODE_BADOUTOFMEMORY;
            if (UA_StatusCode status = UA_Variant_copy(&input[i], copy.get()); status != UA_STATUSCODE_GOOD)
                return status;
            arguments.emplace_back(std::move(copy));
        }
        UA_Boolean const result = inputSize > 0 && trueLike(input[0]);
        {
            std::lock_guard lock(record.impl->mutex);
            ++record.calls.count;
            record.calls.arguments = std::move(arguments);
        }
        return UA_Variant_setScalarCopy(output, &result, &UA_TYPES[UA_TYPES_BOOLEAN]);
    } catch (std::bad_alloc const&) {
        return UA_STATUSCODE_BADOUTOFMEMORY;
    }

    // --- bound methods, on the server thread ---

    // Hands each new call of a bound method to its handler.
    void dispatchBoundCalls(Instance& instance) {
        UA_AsyncOperationType type;
        UA_AsyncOperationRequest const* request = nullptr;
        void* operation = nullptr;
        UA_DateTime expires = 0;
        while (UA_Server_getAsyncOperationNonBlocking(instance.server, &type, &request, &operation, &expires)) {
            MethodReply reply(channel, MethodReply::Token{operation, runs, expires});
            if (type != UA_ASYNCOPERATIONTYPE_CALL)
                continue;  // the reply answers BadInternalError
            UA_CallMethodRequest const& call = request->callMethodRequest;
            Binding* binding = nullptr;
            if (call.methodId.identifierType == UA_NODEIDTYPE_STRING && call.methodId.namespaceIndex == 1) {
                std::string_view const name(reinterpret_cast<char const*>(call.methodId.identifier.string.data),
                                            call.methodId.identifier.string.length);
                auto const it = bindings.find(name);
                if (it != bindings.end())
                    binding = &it->second;
            }
            if (!binding)
                continue;
            try {
                MethodCallRequest taken{{}, std::move(reply)};
                taken.inputs.reserve(call.inputArgumentsSize);
                for (std::size_t i = 0; i < call.inputArgumentsSize; ++i) {
                    VariantPtr copy(UA_Variant_new());
                    if (!copy || UA_Variant_copy(&call.inputArguments[i], copy.get()) != UA_STATUSCODE_GOOD)
                        throw std::bad_alloc();
                    taken.inputs.push_back(std::move(copy));
                }
                binding->handler(std::move(taken));
            } catch (...) {
                // A handler must not throw; whatever it did not take is
                // answered by the reply's destructor.
            }
        }
    }

    // Gives open62541 the answers posted since the last iteration.
    void answerBoundCalls(Instance& instance, UA_DateTime iterationStarted) {
        UA_DateTime const now = UA_DateTime_now();
        bool answered = false;
        for (ReplyChannel::Answer const& answer : channel->take()) {
            // open62541 forgets a call once it has timed out; an answer to it
            // must not reach the operation that may since live at its address.
            // Its clock (the wall clock) and ours are the same, and its check
            // runs on this thread as well.
            if (answer.run != runs || (answer.expires != 0 && now >= answer.expires))
                continue;
            // Shallow: open62541 copies the response it keeps.
            UA_Boolean result = answer.result;
            UA_Variant output;
            UA_Variant_setScalar(&output, &result, &UA_TYPES[UA_TYPES_BOOLEAN]);
            UA_AsyncOperationResponse response;
            UA_CallMethodResult& out = response.callMethodResult;
            UA_CallMethodResult_init(&out);
            out.statusCode = answer.status;
            if (answer.status == UA_STATUSCODE_GOOD) {
                out.outputArguments = &output;
                out.outputArgumentsSize = 1;
            }
            UA_Server_setAsyncOperationResult(instance.server, &response, answer.operation);
            answered = true;
        }
        // open62541 sends finished answers from its periodic check of the
        // async operations, which runs once a second. When answers are set,
        // the check is made due at once; it returns to its pace after an
        // iteration that began once it was due, and so has run it. The time
        // it is due by is read after the change, on the event loop's clock:
        // read before, a thread held up in between (on a busy machine) would
        // see that time pass before the check had run, and an answer would
        // wait for the check a second later.
        if (answered) {
            if (!instance.checkingSoon)
                setAsyncCheckInterval(instance, soonMs);
            instance.checkingSoon = true;
            instance.checkDue = loopTime(instance) + static_cast<UA_DateTime>(2 * soonMs * UA_DATETIME_MSEC);
        } else if (instance.checkingSoon && iterationStarted >= instance.checkDue) {
            setAsyncCheckInterval(instance, 1000.0);
            instance.checkingSoon = false;
        }
    }

    static constexpr double soonMs = 0.05;

    // The monotonic clock of the event loop, by which it runs its timers.
    static UA_DateTime loopTime(Instance& instance) {
        UA_EventLoop* loop = UA_Server_getConfig(instance.server)->eventLoop;
        return loop->dateTime_nowMonotonic(loop);
    }

    static void setAsyncCheckInterval(Instance& instance, double ms) {
        for (UA_UInt64 id : instance.asyncChecks)
            UA_Server_changeRepeatedCallbackInterval(instance.server, id, ms);
    }

    // Makes a bound method's nodes async, adding the object and the method
    // first when they are not the package's own.
    void applyBinding(Instance& inst, Binding const& binding) {
        if (binding.objectName != binding.method->interfaceName)
            addMethodNodes(inst, *binding.method, binding.objectName);
        check(UA_Server_setMethodNodeAsync(inst.server, nodeId(binding.methodName), true),
              "binding method " + binding.methodName);
    }

    // Wakes the event loop when answers are posted: a loopback connection of
    // the loop's own TCP connection manager, whose far end the channel
    // writes to.
    struct WakeLink {
        static void received(UA_ConnectionManager*, uintptr_t, void*, void**, UA_ConnectionState,
                             UA_KeyValueMap const*, UA_ByteString) {
            // The byte has done its work by waking the loop.
        }
    };

    int openWakeLink(UA_Server* server) {
        UA_EventLoop* loop = UA_Server_getConfig(server)->eventLoop;
        UA_String const tcp = UA_STRING_STATIC("tcp");
        UA_ConnectionManager* manager = nullptr;
        for (UA_EventSource* source = loop->eventSources; source; source = source->next) {
            if (source->eventSourceType != UA_EVENTSOURCETYPE_CONNECTIONMANAGER)
                continue;
            auto* cm = reinterpret_cast<UA_ConnectionManager*>(source);
            if (UA_String_equal(&cm->protocol, &tcp)) {
                manager = cm;
                break;
            }
        }
        if (!manager)
            throw std::runtime_error("m2server: the event loop has no TCP connection manager");

        int const listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listener < 0)
            throw std::system_error(errno, std::generic_category(), "m2server: socket");
        struct Closer {
            int fd;
            ~Closer() { ::close(fd); }
        } closeListener{listener};
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = 0;
        inet_pton(AF_INET, loopback, &address.sin_addr);
        socklen_t length = sizeof address;
        if (bind(listener, reinterpret_cast<sockaddr const*>(&address), sizeof address) != 0 ||
            listen(listener, 1) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::system_error(errno, std::generic_category(), "m2server: wake-up listener");

        UA_String host = UA_STRING(const_cast<char*>(loopback));
        UA_UInt16 wakePort = ntohs(address.sin_port);
        UA_KeyValuePair params[2];
        params[0].key = UA_QUALIFIEDNAME(0, const_cast<char*>("address"));
        UA_Variant_setScalar(&params[0].value, &host, &UA_TYPES[UA_TYPES_STRING]);
        params[1].key = UA_QUALIFIEDNAME(0, const_cast<char*>("port"));
        UA_Variant_setScalar(&params[1].value, &wakePort, &UA_TYPES[UA_TYPES_UINT16]);
        UA_KeyValueMap map{2, params};
        check(manager->openConnection(manager, &map, server, nullptr, &WakeLink::received), "opening the wake-up link");

        pollfd waiting{listener, POLLIN, 0};
        if (::poll(&waiting, 1, 5000) != 1)
            throw std::runtime_error("m2server: the wake-up link did not connect");
        int const far = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (far < 0)
            throw std::system_error(errno, std::generic_category(), "m2server: accepting the wake-up link");
        return far;
    }

    // --- building the address space, on the server thread ---

    static UA_NodeId folderId() { return nodeId(packageTable().packageName); }

    // A zero value: false, 0 or "", or an array of those.
    static void zeroValue(Slot& slot) {
        UA_Variant& v = slot.value.value;
        std::size_t const n = slot.isArray ? slot.length : 1;
        void* data = UA_Array_new(n, slot.type);
        if (!data)
            throw std::bad_alloc();
        // An empty string, not a null one.
        if (slot.type == &UA_TYPES[UA_TYPES_STRING])
            for (std::size_t i = 0; i < n; ++i)
                static_cast<UA_String*>(data)[i].data = static_cast<UA_Byte*>(UA_EMPTY_ARRAY_SENTINEL);
        if (slot.isArray)
            UA_Variant_setArray(&v, data, n, slot.type);
        else
            UA_Variant_setScalar(&v, data, slot.type);
        slot.value.hasValue = true;
        slot.value.hasSourceTimestamp = true;
        slot.value.sourceTimestamp = UA_DateTime_now();
    }

    void addSlotNode(Instance& inst, std::string const& name, std::unique_ptr<Slot> slot, bool writable) {
        UA_VariableAttributes attr = UA_VariableAttributes_default;
        attr.displayName = displayName(name.c_str());
        attr.dataType = slot->type->typeId;
        UA_UInt32 dimension = slot->length;
        attr.valueRank = slot->isArray ? UA_VALUERANK_ONE_DIMENSION : UA_VALUERANK_SCALAR;
        attr.arrayDimensionsSize = slot->isArray ? 1 : 0;
        attr.arrayDimensions = slot->isArray ? &dimension : nullptr;
        attr.accessLevel = UA_ACCESSLEVELMASK_READ | (writable ? UA_ACCESSLEVELMASK_WRITE : 0);
        attr.userAccessLevel = attr.accessLevel;
        UA_DataSource const source{readSlot, writeSlot};
        // Owned before the node refers to it.
        Slot* context = inst.slots.emplace_back(std::move(slot)).get();
        UA_StatusCode const status = UA_Server_addDataSourceVariableNode(
            inst.server, nodeId(name), folderId(), UA_NODEID_NUMERIC(0, UA_NS0ID_ORGANIZES),
            browseName(name.c_str()), UA_NODEID_NUMERIC(0, UA_NS0ID_BASEDATAVARIABLETYPE), attr, source, context,
            nullptr);
        if (status != UA_STATUSCODE_GOOD) {
            inst.slots.pop_back();
            check(status, "adding variable " + name);
        }
    }

    void addMethod(Instance& inst, MethodSpec const& method) {
        addMethodNodes(inst, method, method.interfaceName);
    }

    // The object ns=1;s=<objectName> with the interface's method. Throws
    // std::invalid_argument when the object exists already.
    void addMethodNodes(Instance& inst, MethodSpec const& method, std::string const& objectName) {
        UA_ObjectAttributes object = UA_ObjectAttributes_default;
        object.displayName = displayName(objectName.c_str());
        UA_StatusCode const added = UA_Server_addObjectNode(
            inst.server, nodeId(objectName), folderId(), UA_NODEID_NUMERIC(0, UA_NS0ID_ORGANIZES),
            browseName(objectName.c_str()), UA_NODEID_NUMERIC(0, UA_NS0ID_BASEOBJECTTYPE), object, nullptr, nullptr);
        if (added == UA_STATUSCODE_BADNODEIDEXISTS)
            throw std::invalid_argument("m2server: node " + objectName + " exists already");
        check(added, "adding object " + objectName);

        std::vector<UA_UInt32> dimensions;
        dimensions.reserve(method.arguments.size());
        std::vector<UA_Argument> inputs(method.arguments.size());
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            ValueSpec const& a = method.arguments[i];
            UA_Argument& in = inputs[i];
            UA_Argument_init(&in);
            in.name = uaString(a.name);
            in.dataType = UA_TYPES[a.uaType].typeId;
            in.valueRank = a.isArray() ? UA_VALUERANK_ONE_DIMENSION : UA_VALUERANK_SCALAR;
            if (a.isArray()) {
                dimensions.push_back(a.arraySize);
                in.arrayDimensionsSize = 1;
                in.arrayDimensions = &dimensions.back();
            }
        }
        UA_Argument output;
        UA_Argument_init(&output);
        output.name = uaString("result");
        output.dataType = UA_TYPES[UA_TYPES_BOOLEAN].typeId;
        output.valueRank = UA_VALUERANK_SCALAR;

        std::string const methodName = objectName + "." + method.methodName;
        UA_MethodAttributes attr = UA_MethodAttributes_default;
        attr.displayName = displayName(method.methodName);
        attr.executable = true;
        attr.userExecutable = true;
        check(UA_Server_addMethodNode(inst.server, nodeId(methodName), nodeId(objectName),
                                      UA_NODEID_NUMERIC(0, UA_NS0ID_HASCOMPONENT), browseName(method.methodName),
                                      attr, callMethod, inputs.size(), inputs.data(), 1, &output,
                                      &calls.at(method.interfaceName), nullptr),
              "adding method " + methodName);
    }

    // Anonymous sessions only. The default also accepts sample user names
    // with passwords and offers certificates as user tokens; the server
    // withholds those from its unencrypted endpoint, with a warning on every
    // connection.
    static UA_StatusCode allowAnonymousOnly(UA_ServerConfig& config) {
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

    static UA_Server* newServer(std::uint16_t listenPort, std::chrono::milliseconds callTimeout) {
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
    static std::uint16_t listeningPort(UA_Server* server) {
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

    std::unique_ptr<Instance> build(std::uint16_t& listening) {
        auto instance = std::make_unique<Instance>();
        instance->server = newServer(port, boundCallTimeout);
        UA_Server* server = instance->server;
        // Callback ids count up from 1: those below the first one of ours
        // are open62541's own from the server's creation.
        UA_UInt64 firstOwn = 0;
        check(UA_Server_addRepeatedCallback(server, noop, nullptr, 1000.0, &firstOwn), "adding a timer");
        UA_Server_removeCallback(server, firstOwn);
        for (UA_UInt64 id = 1; id < firstOwn; ++id)
            instance->asyncChecks.push_back(id);
        if (UA_Server_addNamespace(server, namespaceUri) != 1)
            throw std::runtime_error("m2server: the server's namespace is not namespace 1");

        PackageTable const& table = packageTable();
        UA_ObjectAttributes folder = UA_ObjectAttributes_default;
        folder.displayName = displayName(table.packageName);
        check(UA_Server_addObjectNode(server, folderId(), UA_NODEID_NUMERIC(0, UA_NS0ID_OBJECTSFOLDER),
                                      UA_NODEID_NUMERIC(0, UA_NS0ID_ORGANIZES), browseName(table.packageName),
                                      UA_NODEID_NUMERIC(0, UA_NS0ID_FOLDERTYPE), folder, nullptr, nullptr),
              "adding the package folder");
        for (ValueSpec const& v : table.variables) {
            auto slot = std::make_unique<Slot>(this, &UA_TYPES[v.uaType], v.isArray(), v.arraySize);
            zeroValue(*slot);
            addSlotNode(*instance, v.name, std::move(slot), true);
        }
        for (MethodSpec const& m : table.methods)
            addMethod(*instance, m);
        for (auto const& [name, binding] : bindings)
            applyBinding(*instance, binding);

        check(UA_Server_run_startup(server), "starting on " + std::string(loopback) + ":" + std::to_string(port));
        instance->started = true;
        channel->open(++runs, openWakeLink(server));
        listening = listeningPort(server);
        if (listening == 0)
            throw std::runtime_error("m2server: the server listens on no port of " + std::string(loopback));
        return instance;
    }

    void start() {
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

    void stop() {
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
};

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

DataValuePtr PackageServer::read(std::string const& nodeName) const {
    return impl_->onServerThread("read", [&nodeName](Impl::Instance& instance) {
        UA_ReadValueId item;
        UA_ReadValueId_init(&item);
        item.nodeId = nodeId(nodeName);
        item.attributeId = UA_ATTRIBUTEID_VALUE;
        DataValuePtr value(UA_DataValue_new());
        if (!value)
            throw std::bad_alloc();
        *value = UA_Server_read(instance.server, &item, UA_TIMESTAMPSTORETURN_BOTH);
        if (value->hasStatus && value->status == UA_STATUSCODE_BADNODEIDUNKNOWN)
            throw std::out_of_range("m2server: no node " + nodeName);
        return value;
    });
}

void PackageServer::write(std::string const& nodeName, UA_Variant const& value) {
    impl_->onServerThread("write", [&](Impl::Instance& instance) {
        UA_WriteValue item;
        UA_WriteValue_init(&item);
        item.nodeId = nodeId(nodeName);
        item.attributeId = UA_ATTRIBUTEID_VALUE;
        item.value.value = value;  // shallow: UA_Server_write copies what it keeps
        item.value.hasValue = true;
        serverSideWrite = true;
        UA_StatusCode const status = UA_Server_write(instance.server, &item);
        serverSideWrite = false;
        check(status, "writing " + nodeName);
    });
}

void PackageServer::withholdReplies(bool withhold) {
    std::unique_lock lock(impl_->mutex);
    impl_->withhold = withhold;
    impl_->changed.notify_all();
    if (!withhold)
        return;  // a parked server thread waits for the notification
    // The server thread may be inside an iteration, waiting for the network;
    // wake it and wait until it has finished, so that nothing sent after
    // this call is answered.
    lock.unlock();
    impl_->channel->wake();
    lock.lock();
    impl_->changed.wait(lock, [this] { return impl_->parked || !impl_->looping || !impl_->withhold; });
}

void PackageServer::setReplyDelay(std::chrono::milliseconds delay) {
    std::lock_guard lock(impl_->mutex);
    impl_->replyDelay = delay;
}

void PackageServer::addVariable(std::string const& nodeName, UA_Variant const& value, bool writable) {
    if (!value.type || value.arrayDimensionsSize > 1)
        throw std::invalid_argument("m2server: variable " + nodeName + " needs a scalar or a one-dimensional array");
    impl_->onServerThread("addVariable", [&](Impl::Instance& instance) {
        bool const isArray = !UA_Variant_isScalar(&value);
        auto slot = std::make_unique<Impl::Slot>(impl_.get(), value.type, isArray,
                                                 static_cast<std::uint32_t>(value.arrayLength));
        check(UA_Variant_copy(&value, &slot->value.value), "copying the value of " + nodeName);
        slot->value.hasValue = true;
        slot->value.hasSourceTimestamp = true;
        slot->value.sourceTimestamp = UA_DateTime_now();
        impl_->addSlotNode(instance, nodeName, std::move(slot), writable);
    });
}

PackageServer::MethodCall PackageServer::lastCall(std::string const& interfaceName) const {
    std::lock_guard lock(impl_->mutex);
    auto const it = impl_->calls.find(interfaceName);
    if (it == impl_->calls.end())
        throw std::out_of_range("m2server: no interface " + interfaceName);
    return it->second.calls;
}

}  // namespace m2server

namespace m2server {

void PackageServer::bindMethod(std::string const& objectName, std::string const& interfaceName,
                               MethodHandler handler) {
    MethodSpec const* method = nullptr;
    for (MethodSpec const& m : packageTable().methods)
        if (interfaceName == m.interfaceName)
            method = &m;
    if (!method)
        throw std::out_of_range("m2server: no interface " + interfaceName);
    if (!handler)
        throw std::invalid_argument("m2server: binding " + objectName + " without a handler");
    impl_->onServerThread("bindMethod", [&](Impl::Instance& instance) {
        Impl::Binding binding{objectName, method, objectName + "." + method->methodName, std::move(handler)};
        if (impl_->bindings.count(binding.methodName) != 0)
            throw std::invalid_argument("m2server: " + objectName + " is bound already");
        impl_->applyBinding(instance, binding);
        std::string const key = binding.methodName;
        impl_->bindings.emplace(key, std::move(binding));
    });
}

}  // namespace m2server
