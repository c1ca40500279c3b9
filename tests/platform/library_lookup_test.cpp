// How the middleware finds a library by file name: the directories of an
// environment variable first, then the build tree (an installed copy of the
// core: its own directory), then the dynamic linker's own search.

#include <zeb/util.hpp>

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <stdlib.h>

#include <filesystem>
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

// A copy of the core outside the build tree, as an installation has it,
// looks beside itself for the libraries that go with it, never into the
// build tree, whose libraries may be of another version.
TEST_F(LibraryLookup, AnInstalledCoreLooksBesideItselfNotIntoTheBuildTree) {
    namespace fs = std::filesystem;
    char pattern[] = "/tmp/m2-installed-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    fs::path const installed = pattern;
    fs::copy_file(ZEB_LIBRARY_FILE, installed / "libzeb.so");
    fs::copy_file(fs::path(LOOKUP_PROBE_FIRST) / file, installed / file);

    Dl_info info{};
    ASSERT_NE(dladdr(reinterpret_cast<void*>(&util::loadLibrary), &info), 0);
    ASSERT_NE(info.dli_sname, nullptr);
    void* core = dlopen((installed / "libzeb.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(core, nullptr) << dlerror();
    auto* installedLoad = reinterpret_cast<decltype(&util::loadLibrary)>(dlsym(core, info.dli_sname));
    ASSERT_NE(installedLoad, nullptr);
    ASSERT_NE(installedLoad, &util::loadLibrary);

    EXPECT_EQ(copyOf(installedLoad(file, variable, LOOKUP_PROBE_SECOND, errors)), "first") << errors;
    EXPECT_EQ(installedLoad("libno-such-library.so", variable, LOOKUP_PROBE_SECOND, errors), nullptr);
    EXPECT_NE(errors.find(installed.string() + "/libno-such-library.so"), std::string::npos) << errors;
    EXPECT_EQ(errors.find(LOOKUP_PROBE_SECOND), std::string::npos) << errors;
    fs::remove_all(installed);
}

}  // namespace
