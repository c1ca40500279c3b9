/*
 * Resolves a URI's scheme to a shared Zeb instance. The factory's own map is searched first, then
 * the process-wide maker registry, and then the scheme's transport library is loaded, whose
 * initialisers register the maker. The chosen maker is called once per factory, and its result is
 * cached. Schemes are lowercased both when registered and when looked up.
 */
#include <zeb/zeb.hpp>

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <utility>

#include <network/uri.hpp>
#include <zeb/exceptions.hpp>
#include <zeb/util.hpp>

namespace orv::zeb {

Zeb::Zeb(Properties defaultProperties) : defaultProperties_(std::move(defaultProperties)) {}
Zeb::~Zeb() = default;

namespace {

// The character goes through unsigned char so that bytes above 127 never reach tolower as negative
// values; "OPC.TCP" becomes "opc.tcp".
std::string lowerCase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

struct MakerRegistry {
    std::mutex mutex;
    std::map<std::string, WexFactory::ZebMaker> makers;
};

MakerRegistry& makerRegistry() {
    // A function-local static exists before any transport library, while it loads, registers its
    // maker through it.
    static MakerRegistry registry;
    return registry;
}

// Returns a copy, so the maker can be called after this lock is released; an empty function means
// no maker for the scheme.
WexFactory::ZebMaker findMaker(std::string const& scheme) {
    auto& registry = makerRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    auto const found = registry.makers.find(scheme);
    return found == registry.makers.end() ? WexFactory::ZebMaker() : found->second;
}

// Loads the transport library of `scheme`, which registers the scheme's
// maker while it loads; an empty text when that worked, else why not.
std::string loadTransport(std::string const& scheme) {
    std::string const file = WexFactory::transportLibraryFile(scheme);
    if (file.empty()) return "no transport serves it";
#ifdef ZEB_DEFAULT_TRANSPORT_DIR
    std::string const buildDirectory = ZEB_DEFAULT_TRANSPORT_DIR;
#else
    // Left empty, loadLibrary skips the build-tree directory.
    std::string const buildDirectory;
#endif
    std::string errors;
    if (!util::loadLibrary(file, "ZEB_TRANSPORT_PATH", buildDirectory, errors))
        return "cannot load its transport " + file + ":" + errors;
    return {};
}

}  // namespace

WexFactory::WexFactory() = default;
WexFactory::~WexFactory() = default;

void WexFactory::registerZeb(std::string const& scheme, std::shared_ptr<Zeb> zeb) {
    if (!zeb) throw std::invalid_argument("cannot register an empty middleware instance for scheme \"" + scheme + "\"");
    std::lock_guard<std::mutex> lock(mutex_);
    // Replaces any instance the scheme had in this factory.
    zebs_[lowerCase(scheme)] = std::move(zeb);
}

void WexFactory::registerZebMaker(std::string const& scheme, ZebMaker maker) {
    if (!maker) throw std::invalid_argument("cannot register an empty middleware maker for scheme \"" + scheme + "\"");
    auto& registry = makerRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    // A later maker replaces an earlier one, but factories that already made an instance keep it.
    registry.makers[lowerCase(scheme)] = std::move(maker);
}

std::string WexFactory::transportLibraryFile(std::string const& scheme) {
    if (lowerCase(scheme) == "opc.tcp") return "libzeb-opcua.so";
    return {};
}

std::shared_ptr<Zeb> WexFactory::getZeb(std::string const& uri) {
    // network::uri throws for text that is not a URI.
    std::string const scheme = lowerCase(network::uri(uri).scheme());
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (auto found = zebs_.find(scheme); found != zebs_.end()) return found->second;
    }

    ZebMaker maker = findMaker(scheme);
    if (!maker) {
        // Loaded with no lock held: the library's initialisers take the maker
        // registry's lock, and the dynamic linker holds its own meanwhile.
        std::string const failure = loadTransport(scheme);
        maker = findMaker(scheme);
        if (!maker)
            throw ZebException("no middleware registered for URI scheme \"" + scheme + "\": " + uri + " (" +
                               (failure.empty() ? "its transport registered nothing" : failure) + ")");
    }

    // Made under the factory's lock so that one factory never makes two
    // instances for one scheme.
    std::lock_guard<std::mutex> lock(mutex_);
    // Another thread may have stored an instance between the unlocked search and this lock.
    if (auto found = zebs_.find(scheme); found != zebs_.end()) return found->second;
    // The maker runs with mutex_ held, so it must not call back into this factory.
    auto zeb = maker();
    // An empty result is not cached, so the next call tries the maker again.
    if (!zeb) throw ZebException("middleware for URI scheme \"" + scheme + "\" could not be created: " + uri);
    zebs_.emplace(scheme, zeb);
    return zeb;
}

}  // namespace orv::zeb
