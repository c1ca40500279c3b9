// Methods bound to a handler (PackageServer::bindMethod): each call handed
// to its handler as a MethodReply, the answers that come back through the
// reply channel handed to open62541, and open62541's periodic check that
// sends them, made due at once while answers wait. On the server thread,
// but for the replies.

#include "ServerImpl.hpp"

#include <open62541/plugin/eventloop.h>

#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace m2server {

using detail::check;
using detail::nodeId;
using detail::noop;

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

namespace {

// How soon open62541's check of the async operations is made due while
// answers wait for it.
constexpr double soonMs = 0.05;

void setAsyncCheckInterval(UA_Server* server, std::vector<UA_UInt64> const& checks, double ms) {
    for (UA_UInt64 id : checks)
        UA_Server_changeRepeatedCallbackInterval(server, id, ms);
}

}  // namespace

// The periodic callbacks open62541 adds when the server is made: its check
// of the async operations among them. Callback ids count up from 1: those
// below the first one of ours are open62541's own.
std::vector<UA_UInt64> PackageServer::Impl::findAsyncChecks(UA_Server* server) {
    UA_UInt64 firstOwn = 0;
    check(UA_Server_addRepeatedCallback(server, noop, nullptr, 1000.0, &firstOwn), "adding a timer");
    UA_Server_removeCallback(server, firstOwn);
    std::vector<UA_UInt64> checks;
    for (UA_UInt64 id = 1; id < firstOwn; ++id)
        checks.push_back(id);
    return checks;
}

// Hands each new call of a bound method to its handler.
void PackageServer::Impl::dispatchBoundCalls(Instance& instance) {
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
void PackageServer::Impl::answerBoundCalls(Instance& instance, UA_DateTime iterationStarted) {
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
            setAsyncCheckInterval(instance.server, instance.asyncChecks, soonMs);
        instance.checkingSoon = true;
        instance.checkDue = loopTime(instance) + static_cast<UA_DateTime>(2 * soonMs * UA_DATETIME_MSEC);
    } else if (instance.checkingSoon && iterationStarted >= instance.checkDue) {
        setAsyncCheckInterval(instance.server, instance.asyncChecks, 1000.0);
        instance.checkingSoon = false;
    }
}

// The monotonic clock of the event loop, by which it runs its timers.
UA_DateTime PackageServer::Impl::loopTime(Instance& instance) {
    UA_EventLoop* loop = UA_Server_getConfig(instance.server)->eventLoop;
    return loop->dateTime_nowMonotonic(loop);
}

// Makes a bound method's nodes async, adding the object and the method
// first when they are not the package's own.
void PackageServer::Impl::applyBinding(Instance& inst, Binding const& binding) {
    if (binding.objectName != binding.method->interfaceName)
        addMethodNodes(inst, *binding.method, binding.objectName);
    check(UA_Server_setMethodNodeAsync(inst.server, nodeId(binding.methodName), true),
          "binding method " + binding.methodName);
}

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
