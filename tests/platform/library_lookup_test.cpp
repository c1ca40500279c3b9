// How the middleware finds a library by file name: the directories of an
// environment variable first, then the build tree, then the dynamic
// linker's own search.

#include <zeb/util.hpp>

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <stdlib.h>

#include <string>

namespace {

namespace util = orv::zeb::util;

constexpr char variable[] = "M2_TEST_LOOKUP_PATH";
constexpr char file[] = "liblookup-probe.so";

// Which copy of the probe library `handle` is.
std::string copyOf(void* handle) {
    if (!handle) return "(nothing loaded)";
    auto* copy = reinterpret_cast<char const* (*)()>(dlsym(handle, "lookupProbeCopy"));
    return copy ? copy() : "(not the probe)";
}

class LibraryLookup : public ::testing::Test {
protected:
    void TearDown() override { unsetenv(variable); }
    std::string errors;
};

TEST_F(LibraryLookup, TakesTheEnvironmentsDirectoriesFirstInTheirOrder) {
    setenv(variable, "/nonexistent::" LOOKUP_PROBE_FIRST ":" LOOKUP_PROBE_SECOND, 1);
    EXPECT_EQ(copyOf(util::loadLibrary(file, variable, LOOKUP_PROBE_SECOND, errors)), "first");
}

TEST_F(LibraryLookup, ThenTheBuildTree) {
    setenv(variable, "/nonexistent", 1);
    EXPECT_EQ(copyOf(util::loadLibrary(file, variable, LOOKUP_PROBE_SECOND, errors)), "second");
    unsetenv(variable);
    EXPECT_EQ(copyOf(util::loadLibrary(file, variable, LOOKUP_PROBE_SECOND, errors)), "second");
}

TEST_F(LibraryLookup, ThenTheLinkersSearchOfTheBareName) {
    EXPECT_NE(util::loadLibrary("libc.so.6", variable, "/nonexistent", errors), nullptr) << errors;
}

TEST_F(LibraryLookup, NamesEveryPlaceItTriedWhenNothingLoads) {
    setenv(variable, "/nowhere/a:/nowhere/b", 1);
    EXPECT_EQ(util::loadLibrary("libno-such-library.so", variable, "/nowhere/c", errors), nullptr);
    for (char const* tried : {"/nowhere/a/libno-such-library.so", "/nowhere/b/libno-such-library.so",
                              "/nowhere/c/libno-such-library.so", "\n  libno-such-library.so:"})
        EXPECT_NE(errors.find(tried), std::string::npos) << tried << " in" << errors;
}

}  // namespace
