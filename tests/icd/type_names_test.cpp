/*
 * Checks the name and libraryName texts of every package type's traits. Each is looked up by
 * symbol in the mapping library and must read "m2Types_" plus the type's name, and "m2", with one
 * library-name text shared by all. It also checks which trait flags are not exported, and reads
 * the same texts through the headers' ZebTypeTraits.
 */
#include <m2Types/M2.hpp>

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "package_reader.hpp"

namespace {

TEST(TypeNames, EveryPackageTypeExportsItsNameAndLibraryName) {
    m2test::Library const library(M2_DOSTIN_LIBRARY);
    // Pairs of a type name and a flag, 116 in all; the flag picks the trait instance named in the
    // symbol.
    auto const types = m2test::traitTypes();
    ASSERT_EQ(types.size(), 116u);

    // Pointers, not texts: the set holds one entry only if every type's libraryName points to the
    // same characters.
    std::set<char const*> libraryNamePointers;
    for (auto const& [type, b] : types) {
        // The symbol is the address of a char const* variable, hence the cast to
        // pointer-to-pointer and the dereference below.
        auto const* name = static_cast<char const* const*>(library.find(m2test::traitSymbol(type, b, "name")));
        auto const* libraryName =
            static_cast<char const* const*>(library.find(m2test::traitSymbol(type, b, "libraryName")));
        ASSERT_NE(name, nullptr) << type << " name is not exported";
        ASSERT_NE(libraryName, nullptr) << type << " libraryName is not exported";
        // The exported variable must itself hold a text, not only exist.
        ASSERT_NE(*name, nullptr);
        ASSERT_NE(*libraryName, nullptr);
        // For example, type "PsRpcSetpower" must be named "m2Types_PsRpcSetpower".
        EXPECT_STREQ(*name, ("m2Types_" + type).c_str());
        EXPECT_STREQ(*libraryName, "m2") << type;
        libraryNamePointers.insert(*libraryName);
    }
    EXPECT_EQ(libraryNamePointers.size(), 1u) << "one shared library-name text";
}

TEST(TypeNames, NoTraitsExistForTheAsynchronousServicesWithTrue) {
    m2test::Library const library(M2_DOSTIN_LIBRARY);
    for (auto const& iface : m2test::packageNames().interfaces) {
        // Neither an Async-first type with true nor a Sync-suffixed type with false may be
        // exported; the header reads below use the flag each kind of type takes.
        EXPECT_EQ(library.find(m2test::traitSymbol("Async" + iface, true, "name")), nullptr) << iface;
        EXPECT_EQ(library.find(m2test::traitSymbol(iface + "Sync", false, "name")), nullptr) << iface;
    }
}

TEST(TypeNames, ReadThroughTheHeaders) {
    using orv::zeb::ZebTypeTraits;
    EXPECT_STREQ((ZebTypeTraits<m2Types::AsyncOpRpcSystemStop, false>::name), "m2Types_AsyncOpRpcSystemStop");
    EXPECT_STREQ((ZebTypeTraits<m2Types::OpRpcSystemStopAsync, true>::name), "m2Types_OpRpcSystemStopAsync");
    EXPECT_STREQ((ZebTypeTraits<m2Types::PsRpcSetpower, true>::name), "m2Types_PsRpcSetpower");
    EXPECT_STREQ((ZebTypeTraits<m2Types::M2DoubleMatrix36, true>::name), "m2Types_M2DoubleMatrix36");
    EXPECT_STREQ((ZebTypeTraits<m2Types::WhRpcRearmWarpingHarnessSync, true>::libraryName), "m2");
    EXPECT_STREQ((ZebTypeTraits<m2Types::AsyncWhRpcSetpower, false>::libraryName), "m2");
}

}  // namespace
