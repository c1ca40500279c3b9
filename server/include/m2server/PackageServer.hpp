#pragma once

// An OPC UA server holding the package's address space, for tests of
// clients: it runs in-process on its own thread, on 127.0.0.1, and lets a
// test read and change values, hold back or slow down replies, add nodes for
// error paths, and see what the methods were called with.

#include <open62541/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace m2server {

/// Frees open62541 values allocated on the heap, contents included.
struct UaDelete {
    void operator()(UA_DataValue* value) const { UA_DataValue_delete(value); }
    void operator()(UA_Variant* value) const { UA_Variant_delete(value); }
};

/// An owned deep copy of a value as the server holds it.
using DataValuePtr = std::unique_ptr<UA_DataValue, UaDelete>;
/// An owned deep copy of a method argument.
using VariantPtr = std::unique_ptr<UA_Variant, UaDelete>;

class ReplyChannel;

/// The answer to one call of a bound method. It answers once: the first
/// send or fail counts, later ones do nothing. Sending never blocks and works
/// from any thread; an answer after the server has stopped (or after the
/// call has timed out) is dropped. A reply destroyed unanswered answers
/// BadInternalError, so that no call waits for its timeout in vain.
class MethodReply {
public:
    MethodReply() noexcept = default;
    MethodReply(MethodReply&&) noexcept = default;
    MethodReply& operator=(MethodReply&& other) noexcept;
    MethodReply(MethodReply const&) = delete;
    MethodReply& operator=(MethodReply const&) = delete;
    ~MethodReply();

    /// The call succeeded with this result.
    void send(bool result) noexcept;
    /// The call failed with this (bad) status.
    void fail(UA_StatusCode status) noexcept;
    /// True until answered (or when empty).
    bool pending() const noexcept { return channel_ != nullptr; }

private:
    friend class PackageServer;
    struct Token {
        void* operation;
        std::uint64_t run;    // the server run the call came in
        std::int64_t expires; // UA_DateTime after which open62541 has given up on it
    };
    MethodReply(std::shared_ptr<ReplyChannel> channel, Token token) noexcept
        : channel_(std::move(channel)), token_(token) {}
    void post(UA_StatusCode status, bool result) noexcept;

    std::shared_ptr<ReplyChannel> channel_;
    Token token_{};
};

/// One call of a bound method: copies of the inputs as the client sent them
/// (open62541 has checked them against the method's declared arguments
/// only loosely) and the reply to give.
struct MethodCallRequest {
    std::vector<VariantPtr> inputs;
    MethodReply reply;
};

/// Takes over a call of a bound method. It runs on the server's thread and
/// must not block or run the service there: it hands the call on (for
/// instance to a worker queue) and returns. It must not throw; a call it
/// drops is answered BadInternalError.
using MethodHandler = std::function<void(MethodCallRequest&&)>;

class PackageServer {
public:
    /// Builds the address space and starts serving at once, on 127.0.0.1 and
    /// `port`; 0 picks a free port. Throws std::runtime_error if it cannot.
    explicit PackageServer(std::uint16_t port = 0);
    /// With a bound on how long a bound method's call may take: a call not
    /// answered within it gets BadTimeout from open62541 (0 = no bound).
    PackageServer(std::uint16_t port, std::chrono::milliseconds boundCallTimeout);
    /// Stops the server.
    ~PackageServer();

    PackageServer(PackageServer const&) = delete;
    PackageServer& operator=(PackageServer const&) = delete;

    /// The port the server listens on; it stays the same across stop() and
    /// start().
    std::uint16_t port() const;
    /// "opc.tcp://127.0.0.1:<port>"
    std::string endpoint() const;

    /// Shuts the server down, closing every client connection. Does nothing
    /// when stopped already.
    void stop();
    /// Starts again on the same port with a fresh address space: initial
    /// values, no call records, no added variables. Does nothing when running.
    void start();
    bool running() const;

    // Test controls. They are safe to call from any thread. read, write and
    // addVariable need a running server (std::logic_error otherwise) and are
    // carried out by the server's thread between its iterations, after a
    // reply delay in progress; nodeName is the string id without "ns=1;s=",
    // e.g. "M2FloatVector6".

    /// The current value with its timestamps. Throws std::out_of_range for
    /// an unknown node.
    DataValuePtr read(std::string const& nodeName) const;
    /// Changes a value from the server side, as the device would, so that
    /// monitored items see it. Throws std::runtime_error if the value does
    /// not fit the node (wrong type or array length) or the node is unknown.
    void write(std::string const& nodeName, UA_Variant const& value);
    /// While true the server answers nothing: it stops processing requests
    /// until called with false. Returns once the server holds still.
    void withholdReplies(bool withhold);
    /// Every write and method call from a client is answered only after this
    /// delay (0 = at once). Other requests are served as usual.
    void setReplyDelay(std::chrono::milliseconds delay);
    /// Adds the variable ns=1;s=<nodeName> with the value's type and shape
    /// (a scalar, or a one-dimensional array of the value's length), e.g. a
    /// node of a wrong type or a read-only node for error paths. Throws
    /// std::runtime_error if the node exists already.
    void addVariable(std::string const& nodeName, UA_Variant const& value, bool writable);

    /// Subscriptions made from now on are kept at most `cycles` publishing
    /// cycles without a publish request from their client (what a client
    /// asks for is revised down to it, and to no less than three
    /// keep-alives), as a server that keeps subscriptions briefly does. A
    /// subscription past it is dropped. Holds until stop().
    void limitSubscriptionLifetime(std::uint32_t cycles);
    /// How many subscriptions the server holds for its clients now.
    std::size_t subscriptionCount() const;

    struct MethodCall {
        std::size_t count = 0;  // calls since start
        std::vector<std::shared_ptr<UA_Variant const>> arguments;  // of the last call
    };
    /// The calls of an interface's method, e.g. "OpRpcSystemStop". Throws
    /// std::out_of_range for an unknown interface.
    MethodCall lastCall(std::string const& interfaceName) const;

    /// How many times the server's thread has waited in open62541's event
    /// loop, for the network or the loop's next timer, since this object was
    /// made. An idle server waits about once for each timer that falls due
    /// (a subscription's publishing cycle, say).
    std::uint64_t loopTurns() const;

    /// Serves the method of package interface `interfaceName` at the object
    /// ns=1;s=<objectName> with the method ns=1;s=<objectName>.<Method>,
    /// answered by `handler` instead of the built-in rule. When objectName is
    /// the interface's name, the package's own nodes are taken over;
    /// otherwise the object and its method are added, with the package's
    /// arguments. The binding holds across stop() and start(). Throws
    /// std::out_of_range for an unknown interface and std::invalid_argument
    /// when objectName is bound already or names another node of the
    /// package. Needs a running server (std::logic_error otherwise).
    void bindMethod(std::string const& objectName, std::string const& interfaceName, MethodHandler handler);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace m2server
