// The address space of the package table: the package's folder, its
// variables (values held in slots, read and written through data-source
// callbacks), and its interfaces' objects and methods, answered by the
// built-in rule unless bound. On the server thread.

#include "ServerImpl.hpp"

#include <cstddef>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace m2server {

using detail::browseName;
using detail::check;
using detail::displayName;
using detail::namespaceUri;
using detail::nodeId;
using detail::uaString;

thread_local bool PackageServer::Impl::serverSideWrite = false;

// Accepts only a value of exactly the slot's type. A scalar slot takes only a scalar. An array
// slot needs the same length and either no dimensions or the single dimension equal to it. For a
// slot of 6 floats, 6 floats with no dimensions fit; 6 floats with dimensions [2,3] do not.
bool PackageServer::Impl::Slot::fits(UA_Variant const& v) const {
    if (!v.type || !UA_NodeId_equal(&v.type->typeId, &type->typeId))
        return false;
    if (!isArray)
        return UA_Variant_isScalar(&v);
    if (UA_Variant_isScalar(&v) || v.arrayLength != length)
        return false;
    return v.arrayDimensionsSize == 0 || (v.arrayDimensionsSize == 1 && v.arrayDimensions[0] == length);
}

namespace {

// A boolean true, a non-zero number, or an array whose first element is one.
bool trueLike(UA_Variant const& value) {
    // Null type or data, or an empty array, counts as false before any element is read.
    if (!value.type || !value.data || (!UA_Variant_isScalar(&value) && value.arrayLength == 0))
        return false;
    void const* first = value.data;
    // Only the first element counts, so Int32 {0, 5} is false. A kind not listed, such as a
    // string, is always false.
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

}  // namespace

// Answers a read from the slot's held value, or from the requested range of it. A copy failure
// goes into the returned value's status while the callback itself returns Good, so the status
// travels with that one value.
UA_StatusCode PackageServer::Impl::readSlot(UA_Server*, UA_NodeId const*, void*, UA_NodeId const*, void* context,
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
    // Source timestamp and picoseconds are passed on only when the read asks for them.
    if (includeSourceTimestamp) {
        out->hasSourceTimestamp = slot.value.hasSourceTimestamp;
        out->sourceTimestamp = slot.value.sourceTimestamp;
        out->hasSourcePicoseconds = slot.value.hasSourcePicoseconds;
        out->sourcePicoseconds = slot.value.sourcePicoseconds;
    }
    return UA_STATUSCODE_GOOD;
}

UA_StatusCode PackageServer::Impl::writeSlot(UA_Server*, UA_NodeId const*, void*, UA_NodeId const*, void* context,
                                             UA_NumericRange const* range, UA_DataValue const* in) {
    auto& slot = *static_cast<Slot*>(context);
    // A client write first goes through delayReply and is answered BadShutdown when that returns
    // false. A write with serverSideWrite set on this thread skips that step.
    if (!serverSideWrite && !slot.impl->delayReply())
        return UA_STATUSCODE_BADSHUTDOWN;
    // Index-range writes are refused outright rather than merged into the held value.
    if (range)
        return UA_STATUSCODE_BADWRITENOTSUPPORTED;
    // The whole value must fit the slot, so a vector of the wrong length is answered
    // BadTypeMismatch and the slot keeps its value.
    if (!in->hasValue || !slot.fits(in->value))
        return UA_STATUSCODE_BADTYPEMISMATCH;
    UA_DataValue value;
    UA_DataValue_init(&value);
    // Copying before touching the slot means a failed copy leaves the old value in place.
    if (UA_StatusCode status = UA_Variant_copy(&in->value, &value.value); status != UA_STATUSCODE_GOOD)
        return status;
    value.hasValue = true;
    // Keep the writer's source timestamp; a write without one happened now.
    value.hasSourceTimestamp = true;
    value.sourceTimestamp = in->hasSourceTimestamp ? in->sourceTimestamp : UA_DateTime_now();
    // Picoseconds are kept only together with the writer's own timestamp. A write carrying
    // picoseconds but no timestamp gets now and no picoseconds.
    value.hasSourcePicoseconds = in->hasSourceTimestamp && in->hasSourcePicoseconds;
    value.sourcePicoseconds = value.hasSourcePicoseconds ? in->sourcePicoseconds : 0;
    // The old contents are freed, then the slot takes over the copy's allocations by plain struct
    // assignment; `value` must not be cleared afterwards.
    UA_DataValue_clear(&slot.value);
    slot.value = value;
    return UA_STATUSCODE_GOOD;
}

// The built-in rule for a method call. It records the inputs and count in the interface's call
// record and answers true exactly when the first input is true-like. A bad_alloc from growing the
// argument list is caught by the function-try-block and answered BadOutOfMemory.
UA_StatusCode PackageServer::Impl::callMethod(UA_Server*, UA_NodeId const*, void*, UA_NodeId const*, void* context,
                                              UA_NodeId const*, void*, std::size_t inputSize,
                                              UA_Variant const* input, std::size_t outputSize,
                                              UA_Variant* output) try {
    auto& record = *static_cast<CallRecord*>(context);
    // Calls wait on delayReply like client writes do, and are answered BadShutdown when it returns
    // false.
    if (!record.impl->delayReply())
        return UA_STATUSCODE_BADSHUTDOWN;
    // Every method is added with exactly one Boolean output, so any other output count is refused.
    if (outputSize != 1)
        return UA_STATUSCODE_BADINTERNALERROR;
    std::vector<std::shared_ptr<UA_Variant const>> arguments;
    // Inputs are copied before the record is touched, so a failed copy returns without counting
    // the call.
    for (std::size_t i = 0; i < inputSize; ++i) {
        std::unique_ptr<UA_Variant, UaDelete> copy(UA_Variant_new());
        if (!copy)
            return UA_STATUSCODE_BADOUTOFMEMORY;
        if (UA_StatusCode status = UA_Variant_copy(&input[i], copy.get()); status != UA_STATUSCODE_GOOD)
            return status;
        arguments.emplace_back(std::move(copy));
    }
    // With no inputs the result is false.
    UA_Boolean const result = inputSize > 0 && trueLike(input[0]);
    {
        // Count and arguments change together under the impl's mutex, so a reader holding the same
        // mutex sees the arguments of the call it counts.
        std::lock_guard lock(record.impl->mutex);
        ++record.calls.count;
        record.calls.arguments = std::move(arguments);
    }
    return UA_Variant_setScalarCopy(output, &result, &UA_TYPES[UA_TYPES_BOOLEAN]);
} catch (std::bad_alloc const&) {
    return UA_STATUSCODE_BADOUTOFMEMORY;
}

namespace {

// Every node added here is organized under this folder, whose string id is the package name.
UA_NodeId folderId() {
    return nodeId(packageTable().packageName);
}

}  // namespace

// A zero value: false, 0 or "", or an array of those.
void PackageServer::Impl::zeroValue(Slot& slot) {
    UA_Variant& v = slot.value.value;
    // Scalars are also allocated through UA_Array_new with n = 1, so both shapes start zeroed.
    std::size_t const n = slot.isArray ? slot.length : 1;
    void* data = UA_Array_new(n, slot.type);
    if (!data)
        throw std::bad_alloc();
    // An empty string, not a null one.
    if (slot.type == &UA_TYPES[UA_TYPES_STRING])
        for (std::size_t i = 0; i < n; ++i)
            static_cast<UA_String*>(data)[i].data = static_cast<UA_Byte*>(UA_EMPTY_ARRAY_SENTINEL);
    // The variant takes ownership of `data`.
    if (slot.isArray)
        UA_Variant_setArray(&v, data, n, slot.type);
    else
        UA_Variant_setScalar(&v, data, slot.type);
    slot.value.hasValue = true;
    slot.value.hasSourceTimestamp = true;
    slot.value.sourceTimestamp = UA_DateTime_now();
}

void PackageServer::Impl::buildAddressSpace(Instance& inst) {
    // The table's nodes are addressed as ns=1, so the package namespace must be the first one
    // added after namespace 0, or building stops.
    if (UA_Server_addNamespace(inst.server, namespaceUri) != 1)
        throw std::runtime_error("m2server: the server's namespace is not namespace 1");

    PackageTable const& table = packageTable();
    UA_ObjectAttributes folder = UA_ObjectAttributes_default;
    folder.displayName = displayName(table.packageName);
    check(UA_Server_addObjectNode(inst.server, folderId(), UA_NODEID_NUMERIC(0, UA_NS0ID_OBJECTSFOLDER),
                                  UA_NODEID_NUMERIC(0, UA_NS0ID_ORGANIZES), browseName(table.packageName),
                                  UA_NODEID_NUMERIC(0, UA_NS0ID_FOLDERTYPE), folder, nullptr, nullptr),
          "adding the package folder");
    // Each table variable gets a zeroed slot and a writable node. Then each method is added under
    // an object named after its interface.
    for (ValueSpec const& v : table.variables) {
        // The slot keeps a pointer to this Impl, which writeSlot uses to reach delayReply.
        auto slot = std::make_unique<Slot>(this, &UA_TYPES[v.uaType], v.isArray(), v.arraySize);
        zeroValue(*slot);
        addSlotNode(inst, v.name, std::move(slot), true);
    }
    for (MethodSpec const& m : table.methods)
        addMethodNodes(inst, m, m.interfaceName);
}

void PackageServer::Impl::addSlotNode(Instance& inst, std::string const& name, std::unique_ptr<Slot> slot,
                                      bool writable) {
    UA_VariableAttributes attr = UA_VariableAttributes_default;
    attr.displayName = displayName(name.c_str());
    attr.dataType = slot->type->typeId;
    UA_UInt32 dimension = slot->length;
    attr.valueRank = slot->isArray ? UA_VALUERANK_ONE_DIMENSION : UA_VALUERANK_SCALAR;
    attr.arrayDimensionsSize = slot->isArray ? 1 : 0;
    attr.arrayDimensions = slot->isArray ? &dimension : nullptr;
    // The user access level mirrors the access level, so a read-only node refuses writes from
    // every user.
    attr.accessLevel = UA_ACCESSLEVELMASK_READ | (writable ? UA_ACCESSLEVELMASK_WRITE : 0);
    attr.userAccessLevel = attr.accessLevel;
    UA_DataSource const source{readSlot, writeSlot};
    // Owned before the node refers to it.
    Slot* context = inst.slots.emplace_back(std::move(slot)).get();
    UA_StatusCode const status = UA_Server_addDataSourceVariableNode(
        inst.server, nodeId(name), folderId(), UA_NODEID_NUMERIC(0, UA_NS0ID_ORGANIZES),
        browseName(name.c_str()), UA_NODEID_NUMERIC(0, UA_NS0ID_BASEDATAVARIABLETYPE), attr, source, context,
        nullptr);
    // On failure the slot added just above is removed before the status is handed to check, so no
    // slot outlives a node that was never made.
    if (status != UA_STATUSCODE_GOOD) {
        inst.slots.pop_back();
        check(status, "adding variable " + name);
    }
}

// The object ns=1;s=<objectName> with the interface's method. Throws
// std::invalid_argument when the object exists already.
void PackageServer::Impl::addMethodNodes(Instance& inst, MethodSpec const& method, std::string const& objectName) {
    UA_ObjectAttributes object = UA_ObjectAttributes_default;
    object.displayName = displayName(objectName.c_str());
    UA_StatusCode const added = UA_Server_addObjectNode(
        inst.server, nodeId(objectName), folderId(), UA_NODEID_NUMERIC(0, UA_NS0ID_ORGANIZES),
        browseName(objectName.c_str()), UA_NODEID_NUMERIC(0, UA_NS0ID_BASEOBJECTTYPE), object, nullptr, nullptr);
    // This status alone becomes std::invalid_argument, so binding an object name already in use is
    // told apart from other failures, which go through check.
    if (added == UA_STATUSCODE_BADNODEIDEXISTS)
        throw std::invalid_argument("m2server: node " + objectName + " exists already");
    check(added, "adding object " + objectName);

    std::vector<UA_UInt32> dimensions;
    // Reserving the full count means push_back never reallocates, so each in.arrayDimensions
    // pointer into `dimensions` stays valid until the method node is added.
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
    // The single Boolean output named "result" is what callMethod's outputSize check relies on.
    UA_Argument output;
    UA_Argument_init(&output);
    output.name = uaString("result");
    output.dataType = UA_TYPES[UA_TYPES_BOOLEAN].typeId;
    output.valueRank = UA_VALUERANK_SCALAR;

    // Object "Foo" with method "Run" gets the method id "Foo.Run".
    std::string const methodName = objectName + "." + method.methodName;
    UA_MethodAttributes attr = UA_MethodAttributes_default;
    attr.displayName = displayName(method.methodName);
    attr.executable = true;
    attr.userExecutable = true;
    // The context is the interface's call record, found by interface name with at(), which throws
    // std::out_of_range for an unknown interface. Every object added for one interface therefore
    // counts into the same record.
    check(UA_Server_addMethodNode(inst.server, nodeId(methodName), nodeId(objectName),
                                  UA_NODEID_NUMERIC(0, UA_NS0ID_HASCOMPONENT), browseName(method.methodName),
                                  attr, callMethod, inputs.size(), inputs.data(), 1, &output,
                                  &calls.at(method.interfaceName), nullptr),
          "adding method " + methodName);
}

}  // namespace m2server
