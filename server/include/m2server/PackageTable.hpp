#pragma once

// The package's address space as the server builds it: the structure
// variables and the interface methods. The entries are generated from the
// package text (generator/m2gen/server.py); this header only describes them.

#include <cstddef>
#include <cstdint>

namespace m2server {

/// A read-only view of a generated array.
template <class T>
struct TableSpan {
    T const* data;
    std::size_t count;

    T const* begin() const { return data; }
    T const* end() const { return data + count; }
    std::size_t size() const { return count; }
    T const& operator[](std::size_t i) const { return data[i]; }
};

/// A typed value: a structure variable (named after the structure) or a
/// method argument (named after the argument).
struct ValueSpec {
    char const* name;
    std::size_t uaType;        // index into UA_TYPES
    std::uint32_t arraySize;   // 0 for a scalar

    bool isArray() const { return arraySize != 0; }
};

struct MethodSpec {
    char const* interfaceName;  // the Object's string id
    char const* methodName;     // the Method is "<interfaceName>.<methodName>"
    TableSpan<ValueSpec> arguments;
};

struct PackageTable {
    char const* packageName;
    TableSpan<ValueSpec> variables;
    TableSpan<MethodSpec> methods;
};

/// The package's table, in package order.
PackageTable const& packageTable();

}  // namespace m2server
