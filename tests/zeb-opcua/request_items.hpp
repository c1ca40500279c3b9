#pragma once

// The items the transport's tests send to the package's server: a node id
// from its text, a write of M2FloatValue0, a large write of
// M2StringVector15 and a call of RPC_Stop, each owning what its open62541
// item points to.

#include <zeb/opcua/UriHelper.hpp>

#include <cstddef>
#include <string>

#include <open62541/types.h>

namespace m2test {

/// The node id written as `text` (e.g. "ns=1;s=M2FloatValue0").
inline orv::zeb::opcua::detail::SharedNodeId node(std::string const& text) {
    return orv::zeb::opcua::detail::getNodeIds("opc.tcp://h#" + text).at(0);
}

/// One Float write of M2FloatValue0.
struct FloatWrite {
    explicit FloatWrite(float v) : value(v), nodeId(node("ns=1;s=M2FloatValue0")) {
        UA_WriteValue_init(&write);
        write.nodeId = *nodeId;
        write.attributeId = UA_ATTRIBUTEID_VALUE;
        UA_Variant_setScalar(&write.value.value, &value, &UA_TYPES[UA_TYPES_FLOAT]);
        write.value.hasValue = true;
    }
    FloatWrite(FloatWrite const&) = delete;
    FloatWrite& operator=(FloatWrite const&) = delete;
    float value;
    orv::zeb::opcua::detail::SharedNodeId nodeId;
    UA_WriteValue write;
};

/// A write of M2StringVector15: 15 strings of `each` bytes filled with
/// `fill` (7.5 MiB with 512 KiB strings).
struct LargeWrite {
    explicit LargeWrite(std::size_t each, char fill = 'x') : nodeId(node("ns=1;s=M2StringVector15")), text(each, fill) {
        for (auto& s : strings) s = UA_String{text.size(), reinterpret_cast<UA_Byte*>(text.data())};
        UA_WriteValue_init(&write);
        write.nodeId = *nodeId;
        write.attributeId = UA_ATTRIBUTEID_VALUE;
        UA_Variant_setArray(&write.value.value, strings, 15, &UA_TYPES[UA_TYPES_STRING]);
        write.value.hasValue = true;
    }
    LargeWrite(LargeWrite const&) = delete;
    LargeWrite& operator=(LargeWrite const&) = delete;
    std::size_t bytes() const { return 15 * text.size(); }
    orv::zeb::opcua::detail::SharedNodeId nodeId;
    std::string text;
    UA_String strings[15];
    UA_WriteValue write;
};

/// One call of OpRpcSystemStop's RPC_Stop with `arg`.
struct StopCall {
    explicit StopCall(bool a = true)
        : arg(a), object(node("ns=1;s=OpRpcSystemStop")), method(node("ns=1;s=OpRpcSystemStop.RPC_Stop")) {
        UA_CallMethodRequest_init(&request);
        request.objectId = *object;
        request.methodId = *method;
        UA_Variant_setScalar(&input, &arg, &UA_TYPES[UA_TYPES_BOOLEAN]);
        request.inputArguments = &input;
        request.inputArgumentsSize = 1;
    }
    StopCall(StopCall const&) = delete;
    StopCall& operator=(StopCall const&) = delete;
    UA_Boolean arg;
    orv::zeb::opcua::detail::SharedNodeId object;
    orv::zeb::opcua::detail::SharedNodeId method;
    UA_Variant input;
    UA_CallMethodRequest request;
};

}  // namespace m2test
