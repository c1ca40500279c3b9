#pragma once

// Owning holders of open62541 values.

#include <memory>
#include <stdexcept>
#include <utility>

#include <open62541/types.h>
#include <open62541/types_generated.h>
#include <open62541/types_generated_handling.h>

#include <zeb/export.hpp>

namespace orv::zeb::opcua::detail {

/// The open62541 type description of U.
template <class U>
struct UaTypeOf;

#define ZEB_OPCUA_UA_TYPE(U, INDEX)                                          \
    template <>                                                              \
    struct UaTypeOf<U> {                                                     \
        static UA_DataType const* get() { return &UA_TYPES[INDEX]; }         \
    };
ZEB_OPCUA_UA_TYPE(UA_NodeId, UA_TYPES_NODEID)
ZEB_OPCUA_UA_TYPE(UA_Variant, UA_TYPES_VARIANT)
ZEB_OPCUA_UA_TYPE(UA_DataValue, UA_TYPES_DATAVALUE)
ZEB_OPCUA_UA_TYPE(UA_ReadRequest, UA_TYPES_READREQUEST)
ZEB_OPCUA_UA_TYPE(UA_ReadResponse, UA_TYPES_READRESPONSE)
ZEB_OPCUA_UA_TYPE(UA_WriteRequest, UA_TYPES_WRITEREQUEST)
ZEB_OPCUA_UA_TYPE(UA_WriteResponse, UA_TYPES_WRITERESPONSE)
ZEB_OPCUA_UA_TYPE(UA_CallRequest, UA_TYPES_CALLREQUEST)
ZEB_OPCUA_UA_TYPE(UA_CallResponse, UA_TYPES_CALLRESPONSE)
#undef ZEB_OPCUA_UA_TYPE

/// Clears and frees a heap value made with UA_new (or uaNew).
template <class U>
void uaDelete(U* value) {
    if (value) UA_delete(value, UaTypeOf<U>::get());
}

/// A new, initialised heap value; throws std::bad_alloc.
template <class U>
U* uaNew() {
    auto* value = static_cast<U*>(UA_new(UaTypeOf<U>::get()));
    if (!value) throw std::bad_alloc();
    return value;
}

/// An open62541 value U on the heap, owned by the holder H (by default a
/// unique_ptr that clears and frees it).
template <class U, class H = std::unique_ptr<U, void (*)(U*)>>
class UaCpp {
public:
    using value_type = U;
    using holder_type = H;

    UaCpp() : holder_(makeHolder(nullptr)) {}
    explicit UaCpp(H holder) noexcept : holder_(std::move(holder)) {}

    /// Takes ownership of a heap value made with UA_new.
    static UaCpp adopt(U* value) { return UaCpp(makeHolder(value)); }
    /// A deep copy of `value`.
    static UaCpp copyOf(U const& value) {
        U* copy = uaNew<U>();
        UaCpp result = adopt(copy);
        UA_StatusCode const status = UA_copy(&value, copy, UaTypeOf<U>::get());
        if (status != UA_STATUSCODE_GOOD) throw std::bad_alloc();
        return result;
    }
    /// Takes over the contents of `value` without copying; `value` is left
    /// initialised (empty), so that its owner may still clear it.
    static UaCpp steal(U& value) {
        U* target = uaNew<U>();
        *target = value;
        UA_init(&value, UaTypeOf<U>::get());
        return adopt(target);
    }

    U* get() const noexcept { return holder_.get(); }
    U& operator*() const noexcept { return *holder_; }
    U* operator->() const noexcept { return holder_.get(); }
    explicit operator bool() const noexcept { return static_cast<bool>(holder_); }
    H const& holder() const noexcept { return holder_; }

private:
    static H makeHolder(U* value) { return H(value, &uaDelete<U>); }

    H holder_;
};

/// A node id shared between the entities and requests that use it.
using SharedNodeId = UaCpp<UA_NodeId, std::shared_ptr<UA_NodeId>>;

}  // namespace orv::zeb::opcua::detail
