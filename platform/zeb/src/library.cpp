#include <zeb/util.hpp>

#include <dlfcn.h>

#include <cstdlib>
#include <sstream>

namespace orv::zeb::util {

void* loadLibrary(std::string const& file, char const* pathVariable, std::string const& buildDirectory,
                  std::string& errors) {
    std::vector<std::string> candidates;
    if (char const* path = pathVariable ? std::getenv(pathVariable) : nullptr) {
        std::istringstream dirs(path);
        for (std::string dir; std::getline(dirs, dir, ':');)
            if (!dir.empty()) candidates.push_back(dir + "/" + file);
    }
    if (!buildDirectory.empty()) candidates.push_back(buildDirectory + "/" + file);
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
