// The library's exported factories, reached as the transport reaches them.

#include <generated/M2OpcUaImpl.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>

#include <m2Types/PackageLists.hpp>
#include <package_reader.hpp>
#include <zeb/opcua/OpcUaZeb.hpp>

namespace {

using MethodCount = std::size_t (*)();

// The symbol is looked up by its mangled name, so the interface name plus "Async" goes through
// m2test::lengthPrefixed to fit the fixed text around it; any change in namespace or template
// shape makes library.find return null.
std::string methodCountSymbol(std::string const& iface) {
    return "_ZN9generated3orv5opcua17RrInterfaceTraitsIN7m2Types" + m2test::lengthPrefixed(iface + "Async") +
           "EE11methodCountEv";
}

// Checks that an object a factory made for a structure is a new, empty
// object of the structure's OPC UA data class, and deletes it.
using Check = std::function<void(void*)>;

// T is the type the factory makes and ST the OPC UA data class it must also be; the check takes
// ownership through unique_ptr, so each object may be passed to a check only once.
template <class T, class ST>
Check checkFor() {
    return [](void* made) {
        ASSERT_NE(made, nullptr);
        std::unique_ptr<T> entity(static_cast<T*>(made));
        // dynamic_cast yields null unless the object really is an ST, so a plain T fails here.
        EXPECT_NE(dynamic_cast<ST*>(entity.get()), nullptr);
        EXPECT_TRUE(orv::zeb::opcua::detail::binding::ZebOpcUaTraits<T>::isImpl(entity.get()));
        // A new object holds a value-initialized value, e.g. 0.0f for a float structure or an
        // empty vector for a vector one.
        EXPECT_EQ(entity->getValue0(), decltype(entity->getValue0()){});
    };
}

// Built once, on first call, with one entry per structure of the M2TYPES_STRUCTS list macro, keyed
// by the structure's name as #S spells it, the same spelling packageNames gives.
std::map<std::string, Check> const& checks() {
#define M2_CHECK(S) {#S, checkFor<m2Types::S, generated::opcua::m2Types::S>()}
    static std::map<std::string, Check> const table{M2TYPES_STRUCTS(M2_CHECK)};
#undef M2_CHECK
    return table;
}

TEST(Factories, EveryStructureHasAnExportedDataEntityFactory) {
    m2test::Library const library(M2_KARVEL_LIBRARY);
    auto const names = m2test::packageNames();
    ASSERT_EQ(names.structs.size(), 24u);
    for (auto const& s : names.structs) {
        auto* symbol = library.find("generated_opcua_DataEntity_m2Types_" + s);
        ASSERT_NE(symbol, nullptr) << s;
        auto* make = reinterpret_cast<void* (*)()>(symbol);
        void* a = make();
        void* b = make();
        EXPECT_NE(a, b);
        // Guards the at() calls below, which would throw for a structure missing from the table.
        ASSERT_EQ(checks().count(s), 1u) << s;
        checks().at(s)(a);
        checks().at(s)(b);
    }
}

TEST(Factories, EveryInterfaceExportsItsMethodCount) {
    m2test::Library const library(M2_KARVEL_LIBRARY);
    for (auto const& iface : m2test::packageNames().interfaces) {
        auto* symbol = library.find(methodCountSymbol(iface));
        ASSERT_NE(symbol, nullptr) << iface;
        // Each interface of the package declares exactly one method.
        EXPECT_EQ(reinterpret_cast<MethodCount>(symbol)(), 1u) << iface;
    }
}

TEST(Factories, DataEntitiesComeThroughTheMiddlewareByLibraryAndTypeName) {
    orv::zeb::WexFactory factory;
    auto zeb = factory.getZeb("opc.tcp://127.0.0.1:4840#ns=1;s=M2FloatValue0");
    // Objects made by library "m2" and the "m2Types_"-prefixed name must pass the same checks as
    // those from the exported factories; each check deletes its object.
    for (auto const& s : m2test::packageNames().structs) checks().at(s)(zeb->createDataEntity("m2", "m2Types_" + s));
}

}  // namespace
