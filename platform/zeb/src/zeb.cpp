#include <zeb/zeb.hpp>

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <utility>

#include <network/uri.hpp>
#include <zeb/exceptions.hpp>

namespace orv::zeb {

Zeb::Zeb(Properties defaultProperties) : defaultProperties_(std::move(defaultProperties)) {}
Zeb::~Zeb() = default;

namespace {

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
    static MakerRegistry registry;
    return registry;
}

}  // namespace

WexFactory::WexFactory() = default;
WexFactory::~WexFactory() = default;

void WexFactory::registerZeb(std::string const& scheme, std::shared_ptr<Zeb> zeb) {
    if (!zeb) throw std::invalid_argument("cannot register an empty middleware instance for scheme \"" + scheme + "\"");
    std::lock_guard<std::mutex> lock(mutex_);
    zebs_[lowerCase(scheme)] = std::move(zeb);
}

void WexFactory::registerZebMaker(std::string const& scheme, ZebMaker maker) {
    if (!maker) throw std::invalid_argument("cannot register an empty middleware maker for scheme \"" + scheme + "\"");
    auto& registry = makerRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    registry.makers[lowerCase(scheme)] = std::move(maker);
}

std::shared_ptr<Zeb> WexFactory::getZeb(std::string const& uri) {
    std::string const scheme = lowerCase(network::uri(uri).scheme());

    std::lock_guard<std::mutex> lock(mutex_);
    if (auto found = zebs_.find(scheme); found != zebs_.end()) return found->second;

    ZebMaker maker;
    {
        auto& registry = makerRegistry();
        std::lock_guard<std::mutex> registryLock(registry.mutex);
        if (auto found = registry.makers.find(scheme); found != registry.makers.end()) maker = found->second;
    }
    if (!maker) throw ZebException("no middleware registered for URI scheme \"" + scheme + "\": " + uri);

    // Made under the factory's lock so that one factory never makes two
    // instances for one scheme.
    auto zeb = maker();
    if (!zeb) throw ZebException("middleware for URI scheme \"" + scheme + "\" could not be created: " + uri);
    zebs_.emplace(scheme, zeb);
    return zeb;
}

}  // namespace orv::zeb
