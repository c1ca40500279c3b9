// The one library lookup of the middleware: transports by the core, mapping
// libraries by the transport.

#include <zeb/util.hpp>

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include <cstdlib>
#include <sstream>

namespace orv::zeb::util {

namespace {

std::string canonical(std::string const& path) {
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) ? std::string(resolved) : std::string();
}

// The directory this library was loaded from. Asked of a function of its
// own that no other copy can interpose (a public one could resolve to
// another copy loaded earlier).
std::string ownDirectory() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&ownDirectory), &info) == 0 || info.dli_fname == nullptr) return {};
    std::string const file = canonical(info.dli_fname);
    auto const slash = file.rfind('/');
    return slash == std::string::npos ? std::string() : file.substr(0, slash);
}

// Where the libraries that go with this one are: a copy running from the
// build tree looks into the build tree (`buildDirectory`, the caller's own
// part of it); an installed copy only beside itself, so that it never picks
// up the build's libraries, which may have moved on since.
std::string companionDirectory(std::string const& buildDirectory) {
    static std::string const own = ownDirectory();
#ifdef ZEB_BUILD_LIBRARY_DIR
    static bool const inBuildTree = !own.empty() && own == canonical(ZEB_BUILD_LIBRARY_DIR);
#else
    static bool const inBuildTree = false;
#endif
    return inBuildTree ? buildDirectory : own;
}

}  // namespace

void* loadLibrary(std::string const& file, char const* pathVariable, std::string const& buildDirectory,
                  std::string& errors) {
    std::vector<std::string> candidates;
    if (char const* path = pathVariable ? std::getenv(pathVariable) : nullptr) {
        std::istringstream dirs(path);
        for (std::string dir; std::getline(dirs, dir, ':');)
            if (!dir.empty()) candidates.push_back(dir + "/" + file);
    }
    if (std::string const dir = companionDirectory(buildDirectory); !dir.empty())
        candidates.push_back(dir + "/" + file);
    candidates.push_back(file);

    errors.clear();
    for (auto const& candidate : candidates) {
        if (void* handle = dlopen(candidate.c_str(), RTLD_NOW | RTLD_GLOBAL)) return handle;
        char const* error = dlerror();
        errors += "\n  ";
        errors += error ? error : candidate;
    }
    return nullptr;
}

}  // namespace orv::zeb::util
