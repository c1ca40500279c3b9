#pragma once

// An in-process server for tests: it keeps every service registered with
// it, under its name, with the library name and type name it was given, and
// serves nothing. Python sees it as vedovezu.RecordingServer (a subclass of
// vedovezu.Server); native test code reaches the kept services through
// `service`.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <zeb/rr.hpp>

namespace orv::zeb::bindings {

class RecordingServer : public orv::zeb::rr::Server {
public:
    struct Registration {
        std::shared_ptr<orv::zeb::rr::RrEntity> service;
        std::string libraryName;
        std::string typeName;
    };

    void registerService(std::string const& name, std::shared_ptr<orv::zeb::rr::RrEntity> service,
                         std::string libraryName, std::string typeName) override {
        Registration registration{std::move(service), std::move(libraryName), std::move(typeName)};
        std::shared_ptr<orv::zeb::rr::RrEntity> replaced;
        std::lock_guard<std::mutex> lock(mutex_);
        auto& slot = registrations_[name];
        replaced = std::move(slot.service);  // destroyed after the lock is given up
        slot = std::move(registration);
    }

    /// Names registered so far, in name order.
    std::vector<std::string> names() const {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> result;
        for (auto const& entry : registrations_) result.push_back(entry.first);
        return result;
    }

    /// What was registered under `name`; throws std::out_of_range for a
    /// name never registered.
    Registration registration(std::string const& name) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return registrations_.at(name);
    }

    std::shared_ptr<orv::zeb::rr::RrEntity> service(std::string const& name) const {
        return registration(name).service;
    }

    /// Forgets the service of `name` (a no-op for an unknown name); the
    /// server's reference to the service object is dropped here.
    void drop(std::string const& name) {
        Registration removed;
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = registrations_.find(name);
        if (found == registrations_.end()) return;
        removed = std::move(found->second);
        registrations_.erase(found);
    }

private:
    mutable std::mutex mutex_;
    std::map<std::string, Registration> registrations_;
};

}  // namespace orv::zeb::bindings
