// Publishes a sample, receives it through a subscriber's listener, publishes
// an array member and calls one method, synchronously and asynchronously,
// against the package's server: first_steps opc.tcp://127.0.0.1:4840
#include <m2Types/M2.hpp>

#include <chrono>
#include <future>
#include <iostream>
#include <vector>

#include <log4cplus/configurator.h>
#include <log4cplus/initializer.h>
#include <log4cplus/logger.h>

using namespace std::chrono_literals;
using Sample = m2Types::M2Uint16Scalar;

int main(int argc, char** argv) {
    log4cplus::Initializer logging;  // the middleware's warnings (open62541's errors) to stderr
    log4cplus::BasicConfigurator(log4cplus::Logger::getDefaultHierarchy(), true).configure();
    log4cplus::Logger::getRoot().setLogLevel(log4cplus::WARN_LOG_LEVEL);
    log4cplus::Logger::getInstance("wex.zeb.opcua.transport.open62541").setLogLevel(log4cplus::ERROR_LOG_LEVEL);
    std::string const endpoint = argc > 1 ? argv[1] : "opc.tcp://127.0.0.1:4840";
    std::string const uri = endpoint + "#ns=1;s=M2Uint16Scalar";
    orv::zeb::WexFactory factory;

    auto subscriber = factory.getSubscriber<Sample>(uri, {}, {});
    std::promise<void> received;
    auto subscription = subscriber->subscribeAsync(
        orv::zeb::ps::DataEventFilter<Sample>(),
        [&, done = false](orv::zeb::ps::Subscriber<Sample>&, orv::zeb::ps::DataEvent<Sample> const& event) mutable {
            if (!done && event.hasValidData() && event.getData()->getValue0() == 42) {
                std::cout << "listener: value0 = " << event.getData()->getValue0() << std::endl;
                received.set_value();
                done = true;
            }
        });

    auto publisher = factory.getPublisher<Sample>(uri, {}, {});
    auto sample = publisher->createDataEntity();
    sample->setValue0(42);
    publisher->publish(*sample, 5s);
    if (received.get_future().wait_for(5s) != std::future_status::ready) return 1;

    // An array member is an orv::zeb::shared_vector<E const>, made from a
    // brace list, setValue0({0.5f, 1.0f, ...}), or from two iterators.
    auto vectorPublisher = factory.getPublisher<m2Types::M2FloatVector6>(endpoint + "#ns=1;s=M2FloatVector6", {}, {});
    auto vector = vectorPublisher->createDataEntity();
    std::vector<float> const positions{0.5f, 1.0f, 1.5f, 2.0f, 2.5f, 3.0f};
    vector->setValue0(orv::zeb::shared_vector<float const>(positions.begin(), positions.end()));
    vectorPublisher->publish(*vector, 5s);
    std::cout << "published M2FloatVector6:";
    for (float const v : vector->getValue0()) std::cout << ' ' << v;
    std::cout << std::endl;

    std::vector<std::shared_ptr<orv::zeb::rr::qos::QoS>> qos{std::make_shared<orv::zeb::rr::qos::ReplyTime>(5s)};
    std::string const stopUri = endpoint + "#ns=1;s=OpRpcSystemStop,ns=1;s=OpRpcSystemStop.RPC_Stop";
    auto stop = factory.getClient<m2Types::OpRpcSystemStopSync>(stopUri, qos, {});
    std::cout << "RPC_Stop(true) = " << std::boolalpha << stop->RPC_Stop(true) << std::endl;
    // The asynchronous client returns a future at once; get() waits for the answer.
    auto stopAsync = factory.getClient<m2Types::OpRpcSystemStopAsync>(stopUri, qos, {});
    boost::future<bool> answer = stopAsync->RPC_Stop(false);
    std::cout << "asynchronous RPC_Stop(false) = " << answer.get() << std::endl;
}
