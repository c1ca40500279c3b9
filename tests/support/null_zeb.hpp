#pragma once

// A middleware instance that makes nothing: every factory answers null. Tests
// derive from it to tell instances apart, to record requests or to watch the
// instance go away.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <zeb/zeb.hpp>

namespace m2test {

class NullZeb : public orv::zeb::Zeb {
public:
    explicit NullZeb(Properties defaults = {}) : Zeb(std::move(defaults)) {}

    void* getPublisher(std::string, std::string, std::string const&,
                       std::vector<std::shared_ptr<orv::zeb::ps::qos::QoS>> const&, Properties) override {
        return nullptr;
    }
    void* getSubscriber(std::string, std::string, std::string const&,
                        std::vector<std::shared_ptr<orv::zeb::ps::qos::QoS>> const&, Properties) override {
        return nullptr;
    }
    void* getMrvSubscriber(std::string, std::string, std::string const&,
                           std::vector<std::shared_ptr<orv::zeb::ps::qos::QoS>> const&, Properties) override {
        return nullptr;
    }
    void* getClient(std::string, std::string, std::string, std::vector<std::shared_ptr<orv::zeb::rr::qos::QoS>> const&,
                    Properties) override {
        return nullptr;
    }
    void* createDataEntity(std::string, std::string) override { return nullptr; }
};

}  // namespace m2test
