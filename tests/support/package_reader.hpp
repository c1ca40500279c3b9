#pragma once

// Reads the package file on its own (not through the generator), so that the
// tests compare the library with the package itself.

#include <dlfcn.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

namespace m2test {

inline std::string packageText() {
    std::ifstream in(M2_PACKAGE_FILE, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " M2_PACKAGE_FILE);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

struct PackageNames {
    std::vector<std::string> structs;
    std::vector<std::string> interfaces;
};

inline PackageNames packageNames() {
    std::istringstream in(packageText());
    boost::property_tree::ptree tree;
    boost::property_tree::read_xml(in, tree);
    PackageNames names;
    for (auto const& [tag, node] : tree.get_child("types.package")) {
        if (tag == "interface") names.interfaces.push_back(node.get<std::string>("<xmlattr>.name"));
        if (tag == "struct") names.structs.push_back(node.get<std::string>("<xmlattr>.name"));
    }
    return names;
}

/// The type-trait classes of the package: (class name, second template argument).
inline std::vector<std::pair<std::string, bool>> traitTypes() {
    auto const names = packageNames();
    std::vector<std::pair<std::string, bool>> types;
    for (auto const& s : names.structs) types.emplace_back(s, true);
    for (auto const& i : names.interfaces) {
        types.emplace_back(i, true);
        types.emplace_back(i + "Sync", true);
        types.emplace_back(i + "Async", true);
        types.emplace_back("Async" + i, false);
    }
    return types;
}

inline std::string lengthPrefixed(std::string const& name) {
    return std::to_string(name.size()) + name;
}

/// Itanium-mangled name of orv::zeb::ZebTypeTraits<m2Types::<type>, b>::<member>.
inline std::string traitSymbol(std::string const& type, bool b, std::string const& member) {
    return "_ZN3orv3zeb13ZebTypeTraitsIN7m2Types" + lengthPrefixed(type) + "ELb" + (b ? "1" : "0") + "EE" +
           lengthPrefixed(member) + "E";
}

/// Itanium-mangled name of std::string m2Types::<type>::serviceDescription().
inline std::string serviceDescriptionSymbol(std::string const& type) {
    return "_ZN7m2Types" + lengthPrefixed(type) + "18serviceDescriptionB5cxx11Ev";
}

/// A built library, opened by path, so that lookups go through its dynamic
/// symbol table: a symbol found there is exported.
class Library {
public:
    explicit Library(char const* path) : handle_(dlopen(path, RTLD_NOW | RTLD_LOCAL)) {
        if (!handle_) throw std::runtime_error(dlerror());
    }
    ~Library() { dlclose(handle_); }
    Library(Library const&) = delete;
    Library& operator=(Library const&) = delete;

    void* find(std::string const& symbol) const { return dlsym(handle_, symbol.c_str()); }

private:
    void* handle_;
};

}  // namespace m2test
