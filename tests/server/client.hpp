#pragma once

// What the server tests share: an open62541 client that talks to the server
// synchronously, and values of the package's types to send.

#include <m2server/PackageServer.hpp>
#include <m2server/PackageTable.hpp>

#include <open62541/client.h>
#include <open62541/client_config_default.h>
#include <open62541/client_highlevel.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace m2test {

using m2server::DataValuePtr;

// Errors only: a client warns on every connection that it does not check the
// server's certificate, which the tests have no use for.
inline void logToStderr(void*, UA_LogLevel level, UA_LogCategory, char const* format, va_list args) {
    if (level < UA_LOGLEVEL_ERROR)
        return;
    char text[1024];
    std::vsnprintf(text, sizeof text, format, args);
    std::fprintf(stderr, "client: %s\n", text);
}

inline UA_Logger* quietLogger() {
    static UA_Logger logger{logToStderr, nullptr, nullptr};
    return &logger;
}

// A node id refers to the name's characters, so the name must outlive it.
inline UA_NodeId nodeId(char const* name) {
    return UA_NODEID_STRING(1, const_cast<char*>(name));
}
inline UA_NodeId nodeId(std::string const& name) {
    return nodeId(name.c_str());
}
UA_NodeId nodeId(std::string&&) = delete;

inline std::string toString(UA_Variant const& value) {
    UA_String text = UA_STRING_NULL;
    UA_print(&value, &UA_TYPES[UA_TYPES_VARIANT], &text);
    std::string result(reinterpret_cast<char const*>(text.data), text.length);
    UA_String_clear(&text);
    return result;
}

/// A value read without a bad status.
inline bool good(UA_DataValue const& value) {
    return !value.hasStatus || value.status == UA_STATUSCODE_GOOD;
}

inline bool equal(UA_Variant const& a, UA_Variant const& b) {
    return UA_order(&a, &b, &UA_TYPES[UA_TYPES_VARIANT]) == UA_ORDER_EQ;
}

/// Whether a connection to 127.0.0.1:port is refused: nobody listens there
/// (any more).
inline bool refusesConnections(std::uint16_t port) {
    int const probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool const refused = connect(probe, reinterpret_cast<sockaddr const*>(&address), sizeof address) != 0 &&
                         errno == ECONNREFUSED;
    close(probe);
    return refused;
}

/// An owned UA_Variant.
class Variant {
public:
    Variant() { UA_Variant_init(&value_); }
    explicit Variant(UA_Variant const& value) {
        if (UA_Variant_copy(&value, &value_) != UA_STATUSCODE_GOOD)
            throw std::bad_alloc();
    }
    Variant(Variant const& other) : Variant(other.value_) {}
    Variant(Variant&& other) noexcept : value_(other.value_) { UA_Variant_init(&other.value_); }
    Variant& operator=(Variant other) noexcept {
        std::swap(value_, other.value_);
        return *this;
    }
    ~Variant() { UA_Variant_clear(&value_); }

    UA_Variant& operator*() { return value_; }
    UA_Variant const& operator*() const { return value_; }
    UA_Variant* operator->() { return &value_; }
    UA_Variant const* operator->() const { return &value_; }

private:
    UA_Variant value_;
};

/// Sets a scalar of one of the package's types from a number: a boolean is
/// true for an odd number, a string is "s<number>", a floating-point value
/// is number / 4 (zero for 0, a fraction for an odd number).
inline void setElement(UA_DataType const* type, void* element, long number) {
    switch (type->typeKind) {
    case UA_DATATYPEKIND_BOOLEAN: *static_cast<UA_Boolean*>(element) = number % 2 != 0; break;
    case UA_DATATYPEKIND_SBYTE: *static_cast<UA_SByte*>(element) = static_cast<UA_SByte>(number); break;
    case UA_DATATYPEKIND_BYTE: *static_cast<UA_Byte*>(element) = static_cast<UA_Byte>(number); break;
    case UA_DATATYPEKIND_INT16: *static_cast<UA_Int16*>(element) = static_cast<UA_Int16>(number); break;
    case UA_DATATYPEKIND_UINT16: *static_cast<UA_UInt16*>(element) = static_cast<UA_UInt16>(number); break;
    case UA_DATATYPEKIND_INT32: *static_cast<UA_Int32*>(element) = static_cast<UA_Int32>(number); break;
    case UA_DATATYPEKIND_UINT32: *static_cast<UA_UInt32*>(element) = static_cast<UA_UInt32>(number); break;
    case UA_DATATYPEKIND_UINT64: *static_cast<UA_UInt64*>(element) = static_cast<UA_UInt64>(number); break;
    case UA_DATATYPEKIND_FLOAT: *static_cast<UA_Float*>(element) = static_cast<UA_Float>(number) / 4; break;
    case UA_DATATYPEKIND_DOUBLE: *static_cast<UA_Double*>(element) = static_cast<UA_Double>(number) / 4; break;
    case UA_DATATYPEKIND_STRING:
        *static_cast<UA_String*>(element) = UA_String_fromChars(("s" + std::to_string(number)).c_str());
        break;
    default: throw std::invalid_argument(std::string("no test values of type ") + type->typeName);
    }
}

/// A scalar (isArray false) or an array of `length` elements of type
/// UA_TYPES[uaType]; element k is made from numbers[k], or from first + k
/// when numbers runs out.
inline Variant makeValue(std::size_t uaType, bool isArray, std::size_t length, long first,
                         std::vector<long> const& numbers = {}) {
    UA_DataType const* type = &UA_TYPES[uaType];
    std::size_t const n = isArray ? length : 1;
    void* data = UA_Array_new(n, type);
    if (!data)
        throw std::bad_alloc();
    for (std::size_t k = 0; k < n; ++k)
        setElement(type, static_cast<char*>(data) + k * type->memSize,
                   k < numbers.size() ? numbers[k] : first + static_cast<long>(k));
    Variant value;
    if (isArray)
        UA_Variant_setArray(&*value, data, n, type);
    else
        UA_Variant_setScalar(&*value, data, type);
    return value;
}

/// A value that fits `spec`, made from first, first + 1, ...
inline Variant valueFor(m2server::ValueSpec const& spec, long first) {
    return makeValue(spec.uaType, spec.isArray(), spec.arraySize, first);
}

struct CallResult {
    UA_StatusCode status = UA_STATUSCODE_GOOD;
    std::vector<Variant> outputs;
};

/// A client connected to an endpoint; connecting throws on failure.
class Client {
public:
    explicit Client(std::string const& endpoint) {
        UA_ClientConfig config{};
        config.logging = quietLogger();
        UA_ClientConfig_setDefault(&config);
        client_ = UA_Client_newWithConfig(&config);
        if (!client_)
            throw std::runtime_error("cannot create a client");
        if (UA_StatusCode status = UA_Client_connect(client_, endpoint.c_str()); status != UA_STATUSCODE_GOOD) {
            UA_Client_delete(client_);
            throw std::runtime_error("cannot connect to " + endpoint + ": " + UA_StatusCode_name(status));
        }
    }
    ~Client() {
        // The server may have closed the connection without the client having
        // noticed yet; do not wait the full request timeout for an answer to
        // CloseSession then.
        UA_Client_getConfig(client_)->timeout = 500;
        UA_Client_disconnect(client_);
        UA_Client_delete(client_);
    }
    Client(Client const&) = delete;
    Client& operator=(Client const&) = delete;

    UA_Client* get() { return client_; }

    /// The arguments property ("InputArguments" or "OutputArguments") of a
    /// method, as the client decodes it.
    DataValuePtr readArguments(std::string const& methodId, char const* property) {
        UA_NodeId propertyId = UA_NODEID_NULL;
        std::string const id = resolve(nodeId(methodId), {{UA_NS0ID_HASPROPERTY, UA_QUALIFIEDNAME(0, const_cast<char*>(property))}});
        UA_NodeId_parse(&propertyId, UA_STRING(const_cast<char*>(id.c_str())));
        DataValuePtr value = read(propertyId);
        UA_NodeId_clear(&propertyId);
        return value;
    }

    DataValuePtr read(UA_NodeId const& node, UA_UInt32 attribute = UA_ATTRIBUTEID_VALUE,
                      char const* indexRange = nullptr) {
        UA_ReadValueId item;
        UA_ReadValueId_init(&item);
        item.nodeId = node;
        item.attributeId = attribute;
        if (indexRange)
            item.indexRange = UA_STRING(const_cast<char*>(indexRange));
        UA_ReadRequest request;
        UA_ReadRequest_init(&request);
        request.nodesToRead = &item;
        request.nodesToReadSize = 1;
        request.timestampsToReturn = UA_TIMESTAMPSTORETURN_BOTH;
        UA_ReadResponse response = UA_Client_Service_read(client_, request);
        DataValuePtr value(UA_DataValue_new());
        if (response.responseHeader.serviceResult != UA_STATUSCODE_GOOD) {
            value->hasStatus = true;
            value->status = response.responseHeader.serviceResult;
        } else if (response.resultsSize == 1) {
            std::swap(*value, response.results[0]);
        }
        UA_ReadResponse_clear(&response);
        return value;
    }
    DataValuePtr read(std::string const& nodeName) { return read(nodeId(nodeName)); }

    UA_StatusCode write(std::string const& nodeName, UA_DataValue const& value, char const* indexRange = nullptr) {
        UA_WriteValue item;
        UA_WriteValue_init(&item);
        item.nodeId = nodeId(nodeName);
        item.attributeId = UA_ATTRIBUTEID_VALUE;
        item.value = value;  // shallow; the request is only encoded
        if (indexRange)
            item.indexRange = UA_STRING(const_cast<char*>(indexRange));
        UA_WriteRequest request;
        UA_WriteRequest_init(&request);
        request.nodesToWrite = &item;
        request.nodesToWriteSize = 1;
        UA_WriteResponse response = UA_Client_Service_write(client_, request);
        UA_StatusCode status = response.responseHeader.serviceResult;
        if (status == UA_STATUSCODE_GOOD)
            status = response.resultsSize == 1 ? response.results[0] : UA_STATUSCODE_BADUNEXPECTEDERROR;
        UA_WriteResponse_clear(&response);
        return status;
    }
    UA_StatusCode write(std::string const& nodeName, UA_Variant const& value, char const* indexRange = nullptr) {
        UA_DataValue dataValue;
        UA_DataValue_init(&dataValue);
        dataValue.value = value;
        dataValue.hasValue = value.type != nullptr;
        return write(nodeName, dataValue, indexRange);
    }

    CallResult call(m2server::MethodSpec const& method, std::vector<Variant> const& arguments) {
        return call(method, arguments, method.interfaceName);
    }
    /// The method of `method`'s interface at the object ns=1;s=<object>.
    CallResult call(m2server::MethodSpec const& method, std::vector<Variant> const& arguments,
                    std::string const& object) {
        std::vector<UA_Variant> inputs;
        for (auto const& a : arguments)
            inputs.push_back(*a);  // shallow; the request is only encoded
        std::string const methodId = object + "." + method.methodName;
        UA_CallMethodRequest item;
        UA_CallMethodRequest_init(&item);
        item.objectId = nodeId(object);
        item.methodId = nodeId(methodId);
        item.inputArguments = inputs.data();
        item.inputArgumentsSize = inputs.size();
        UA_CallRequest request;
        UA_CallRequest_init(&request);
        request.methodsToCall = &item;
        request.methodsToCallSize = 1;
        UA_CallResponse response = UA_Client_Service_call(client_, request);
        CallResult result;
        result.status = response.responseHeader.serviceResult;
        if (result.status == UA_STATUSCODE_GOOD && response.resultsSize == 1) {
            UA_CallMethodResult const& r = response.results[0];
            result.status = r.statusCode;
            for (std::size_t i = 0; i < r.outputArgumentsSize; ++i)
                result.outputs.emplace_back(r.outputArguments[i]);
        }
        UA_CallResponse_clear(&response);
        return result;
    }

    /// The node reached from `start` by following `path`, a list of
    /// (reference type in namespace 0, browse name), printed like
    /// "ns=1;s=M2FloatVector6"; empty if there is none.
    std::string resolve(UA_NodeId const& start, std::vector<std::pair<UA_UInt32, UA_QualifiedName>> const& path) {
        std::vector<UA_RelativePathElement> elements(path.size());
        for (std::size_t i = 0; i < path.size(); ++i) {
            UA_RelativePathElement_init(&elements[i]);
            elements[i].referenceTypeId = UA_NODEID_NUMERIC(0, path[i].first);
            elements[i].targetName = path[i].second;
        }
        UA_BrowsePath browsePath;
        UA_BrowsePath_init(&browsePath);
        browsePath.startingNode = start;
        browsePath.relativePath.elements = elements.data();
        browsePath.relativePath.elementsSize = elements.size();
        UA_TranslateBrowsePathsToNodeIdsRequest request;
        UA_TranslateBrowsePathsToNodeIdsRequest_init(&request);
        request.browsePaths = &browsePath;
        request.browsePathsSize = 1;
        UA_TranslateBrowsePathsToNodeIdsResponse response =
            UA_Client_Service_translateBrowsePathsToNodeIds(client_, request);
        std::string found;
        if (response.resultsSize == 1 && response.results[0].statusCode == UA_STATUSCODE_GOOD &&
            response.results[0].targetsSize == 1) {
            UA_String text = UA_STRING_NULL;
            UA_NodeId_print(&response.results[0].targets[0].targetId.nodeId, &text);
            found.assign(reinterpret_cast<char const*>(text.data), text.length);
            UA_String_clear(&text);
        }
        UA_TranslateBrowsePathsToNodeIdsResponse_clear(&response);
        return found;
    }

private:
    UA_Client* client_ = nullptr;
};

}  // namespace m2test

namespace m2server {

// How test failures show the table's entries, e.g. "M2FloatVector6: Float[6]".
inline void PrintTo(ValueSpec const& spec, std::ostream* os) {
    *os << spec.name << ": " << UA_TYPES[spec.uaType].typeName;
    if (spec.isArray()) *os << '[' << spec.arraySize << ']';
}

inline void PrintTo(MethodSpec const& method, std::ostream* os) {
    *os << method.interfaceName << '.' << method.methodName << '(';
    for (std::size_t i = 0; i < method.arguments.size(); ++i) {
        if (i != 0) *os << ", ";
        PrintTo(method.arguments[i], os);
    }
    *os << ')';
}

}  // namespace m2server
