#pragma once

// Conversions between the members of the generated data classes and OPC UA
// variants, one for each kind of member: numeric scalar, numeric array,
// string and list of strings.
//
// The views made here never own memory: variants are UA_VARIANT_DATA_NODELETE
// and point into the data object, an empty array or string points at
// UA_EMPTY_ARRAY_SENTINEL. Values taken from a variant are type-checked first
// and never read beyond what the variant holds.

#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <open62541/types.h>

#include <zeb/opcua/values.hpp>
#include <zeb/shared_vector.hpp>

namespace orv::zeb::opcua::detail::binding {

/// Resets `dataValue` to a value-only data value whose variant views
/// `arrayLength` elements (0 and a scalar's address: a scalar) of `type` at
/// `data`.
inline void setView(UA_DataValue& dataValue, UA_DataType const* type, void* data, std::size_t arrayLength) {
    UA_DataValue_init(&dataValue);
    dataValue.value.type = type;
    dataValue.value.storageType = UA_VARIANT_DATA_NODELETE;
    dataValue.value.arrayLength = arrayLength;
    dataValue.value.data = data;
    dataValue.hasValue = true;
}

/// A view of `text`, owning nothing.
inline UA_String stringView(std::string const& text) {
    UA_String view;
    view.length = text.size();
    view.data = text.empty() ? static_cast<UA_Byte*>(UA_EMPTY_ARRAY_SENTINEL)
                             : reinterpret_cast<UA_Byte*>(const_cast<char*>(text.data()));
    return view;
}

/// The variant of a received data value. A data value that holds nothing
/// because of a bad status (a node the server cannot read, or one it refused
/// to monitor) is refused with that status: it says why there is no value.
inline UA_Variant const& receivedVariant(char const* field, UA_DataValue const& value) {
    bool const empty = value.value.type == nullptr || value.value.data == nullptr;
    if (empty && value.hasStatus && value.status != UA_STATUSCODE_GOOD)
        throw std::invalid_argument(std::string(field) + ": no value, status " + UA_StatusCode_name(value.status));
    return value.value;
}

/// Refuses a variant that holds no single element, so that a scalar member
/// never reads what is not there.
inline void requireScalar(char const* field, UA_Variant const& variant) {
    if (!UA_Variant_isScalar(&variant))
        throw std::invalid_argument(std::string(field) + ": expected one value, got an array of " +
                                    std::to_string(variant.arrayLength) + " elements");
}

/// Refuses a variant that holds one value where an array member expects an
/// array, so that the member is never emptied by a reply of the wrong shape.
inline void requireArray(char const* field, UA_Variant const& variant) {
    if (UA_Variant_isScalar(&variant))
        throw std::invalid_argument(std::string(field) + ": expected an array, got one value");
}

/// The text of an OPC UA string; refuses a non-empty string without data.
inline std::string toString(UA_String const& value) {
    if (value.length == 0) return std::string();
    if (value.data == nullptr || value.data == UA_EMPTY_ARRAY_SENTINEL)
        throw std::logic_error("basic_string: construction from null is not valid");
    return std::string(reinterpret_cast<char const*>(value.data), value.length);
}

/// A numeric scalar member: `value` takes the variant's one element.
template <class V>
void assignScalar(char const* field, UA_Variant const& variant, UA_DataType const* type, V& value) {
    static_assert(std::is_trivially_copyable_v<V>);
    EnsureCorrectType(field, variant, type);
    requireScalar(field, variant);
    std::memcpy(&value, variant.data, sizeof(V));
}

/// A string member.
inline void assignString(char const* field, UA_Variant const& variant, std::string& value) {
    EnsureCorrectType(field, variant, &UA_TYPES[UA_TYPES_STRING]);
    requireScalar(field, variant);
    value = toString(*static_cast<UA_String const*>(variant.data));
}

/// A list of strings: the new list is built aside, so a refused element
/// leaves `value` as it was.
inline void assignStrings(char const* field, UA_Variant const& variant, std::vector<std::string>& value) {
    EnsureCorrectType(field, variant, &UA_TYPES[UA_TYPES_STRING]);
    requireArray(field, variant);
    std::vector<std::string> strings;
    strings.reserve(variant.arrayLength);
    auto const* elements = static_cast<UA_String const*>(variant.data);
    for (std::size_t i = 0; i < variant.arrayLength; ++i) strings.push_back(toString(elements[i]));
    value.swap(strings);
}

/// Views of the strings of `value`, in `buffers`, for a String array variant.
inline void viewStrings(std::vector<std::string> const& value, std::vector<UA_String>& buffers) {
    buffers.resize(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) buffers[i] = stringView(value[i]);
}

/// A numeric array member: one shared read-only vector, and its conversion
/// from an OPC UA array.
template <class E>
class FlexibleSharedArray : public orv::zeb::shared_vector<E const> {
public:
    using vector = orv::zeb::shared_vector<E const>;

    FlexibleSharedArray() = default;
    FlexibleSharedArray(vector const& value) : vector(value) {}  // NOLINT(google-explicit-constructor)
    FlexibleSharedArray& operator=(vector const& value) {
        vector::operator=(value);
        return *this;
    }
    FlexibleSharedArray& operator=(vector&& value) noexcept {
        vector::operator=(std::move(value));
        return *this;
    }

    /// Takes a copy of the elements of an array variant of `type`. The
    /// buffer is written in place when this vector is its only owner and
    /// holds enough elements; otherwise a new one of max(capacity, n)
    /// elements is made, so that other owners never see a change.
    /// A variant of another type, or one value where an array is expected,
    /// throws and leaves the value unchanged.
    void assignFromVariant(char const* field, UA_Variant const* variant, UA_DataType const* type) {
        static_assert(std::is_trivially_copyable_v<E>);
        EnsureCorrectType(field, *variant, type);
        requireArray(field, *variant);
        std::size_t const n = variant->arrayLength;
        auto local = orv::zeb::thaw(std::move(static_cast<vector&>(*this)));
        local.resize(n);
        if (n == 0) return;
        std::memcpy(local.data(), variant->data, n * sizeof(E));
        static_cast<vector&>(*this) = orv::zeb::freeze(std::move(local));
    }
};

}  // namespace orv::zeb::opcua::detail::binding
