#pragma once

// An OPC UA server holding the package's address space, for tests of
// clients: it runs in-process on its own thread, on 127.0.0.1, and lets a
// test read and change values, hold back or slow down replies, add nodes for
// error paths, and see what the methods were called with.

#include <open62541/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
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

class PackageServer {
public:
    /// Builds the address space and starts serving at once, on 127.0.0.1 and
    /// `port`; 0 picks a free port. Throws std::runtime_error if it cannot.
    explicit PackageServer(std::uint16_t port = 0);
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

    struct MethodCall {
        std::size_t count = 0;  // calls since start
        std::vector<std::shared_ptr<UA_Variant const>> arguments;  // of the last call
    };
    /// The calls of an interface's method, e.g. "OpRpcSystemStop". Throws
    /// std::out_of_range for an unknown interface.
    MethodCall lastCall(std::string const& interfaceName) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace m2server
