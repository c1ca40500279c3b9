/*
 * Tests that an `OpcUaZeb` is handed out per factory for opc.tcp URIs and keeps one client per
 * endpoint. They also check that it runs posted work on its own I/O thread and can be released
 * from that thread. The mapping tests cover per-package libraries found through
 * `ZEB_OPCUA_MAPPING_PATH`, which build publishers, subscribers, clients and data entities. Each
 * factory in those libraries returns a `FactoryCall` from `testmap.hpp` as an opaque pointer, and
 * the test takes ownership of it.
 */
#include <zeb/opcua/OpcUaZeb.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>
#include <memory>
#include <stdexcept>

#include <boost/asio/post.hpp>
#include <m2server/PackageServer.hpp>
#include <zeb/exceptions.hpp>

#include "testmap.hpp"

namespace {

using orv::zeb::WexFactory;
using orv::zeb::opcua::OpcUaZeb;

TEST(OpcUaZeb, ServesTheOpcTcpSchemeOfEveryFactory) {
    WexFactory factory;
    auto zeb = factory.getZeb("opc.tcp://127.0.0.1:4840#ns=1;s=M2FloatValue0");
    ASSERT_NE(std::dynamic_pointer_cast<OpcUaZeb>(zeb), nullptr);
    // A different host and node in the same factory still yield the same instance, while a new
    // factory gets its own.
    EXPECT_EQ(factory.getZeb("opc.tcp://other:1#ns=1;s=A"), zeb);
    WexFactory second;
    EXPECT_NE(second.getZeb("opc.tcp://127.0.0.1:4840#ns=1;s=A"), zeb);
}

TEST(OpcUaZeb, SharesOneClientPerEndpoint) {
    m2server::PackageServer server;
    auto zeb = OpcUaZeb::create();
    auto a = zeb->getClient(server.endpoint(), {});
    // The properties differ from the first call yet the cached client comes back, so the endpoint
    // alone selects it.
    auto b = zeb->getClient(server.endpoint(), {{"x", "y"}});
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, b);
    // A different endpoint gets a separate client.
    EXPECT_NE(zeb->getClient("opc.tcp://127.0.0.1:1", {}), a);
    // Only bare opc.tcp endpoints are accepted; another scheme, a node fragment or a non-URI
    // string throws `invalid_argument`.
    EXPECT_THROW(zeb->getClient("http://127.0.0.1:1", {}), std::invalid_argument);
    EXPECT_THROW(zeb->getClient("opc.tcp://127.0.0.1:1#ns=1;s=A", {}), std::invalid_argument);
    EXPECT_THROW(zeb->getClient("no uri", {}), std::invalid_argument);
}

TEST(OpcUaZeb, RunsPostedWorkOnItsOwnThread) {
    auto zeb = OpcUaZeb::create();
    std::promise<std::thread::id> ran;
    boost::asio::post(zeb->ioContext(), [&] { ran.set_value(std::this_thread::get_id()); });
    auto id = ran.get_future();
    ASSERT_EQ(id.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    // The handler ran on a thread other than the test's, so the instance drives `ioContext`
    // itself.
    EXPECT_NE(id.get(), std::this_thread::get_id());
}

TEST(OpcUaZeb, DestroyedFromItsOwnThreadDoesNotHang) {
    auto zeb = OpcUaZeb::create();
    auto& context = zeb->ioContext();
    std::promise<void> released;
    std::promise<void> done;
    // The handler waits until this thread has let go, so that its reference
    // is the last one and the instance ends on its own I/O thread.
    boost::asio::post(context, [zeb, released = released.get_future(), &done]() mutable {
        released.wait();
        zeb.reset();
        done.set_value();
    });
    zeb.reset();
    released.set_value();
    // If tearing down the instance waited on its own I/O thread from that thread, `done` would
    // never be set and this wait would time out after five seconds.
    EXPECT_EQ(done.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

class MappingLibrary : public ::testing::Test {
protected:
    // The first entry does not exist, so the search has to move on to the next colon-separated
    // directory; the overwrite flag 1 replaces any inherited value.
    static void SetUpTestSuite() { setenv("ZEB_OPCUA_MAPPING_PATH", "/nonexistent:" TESTMAP_DIR, 1); }
    std::shared_ptr<OpcUaZeb> zeb = OpcUaZeb::create();
};

TEST_F(MappingLibrary, IsFoundByTheLibraryNameAndCalledByKindAndTypeName) {
    std::vector<std::shared_ptr<orv::zeb::ps::qos::QoS>> const qos{
        std::make_shared<orv::zeb::ps::qos::Latency>(std::chrono::milliseconds(5))};
    auto check = [&](void* made, char const* kind) {
        // The library's factory returns a heap `FactoryCall` as `void*`; the `unique_ptr` frees
        // it, and the checks show what the library received.
        std::unique_ptr<FactoryCall> call(static_cast<FactoryCall*>(made));
        ASSERT_NE(call, nullptr);
        EXPECT_EQ(call->kind, kind);
        EXPECT_EQ(call->uri, "opc.tcp://h#ns=1;s=A");
        EXPECT_EQ(call->properties, (orv::zeb::Zeb::Properties{{"k", "v"}}));
        EXPECT_EQ(call->zeb, zeb) << "the instance passes itself";
    };
    // The first argument picks the library, and the kind plus the type name pick the factory
    // inside it.
    check(zeb->getPublisher("testmap", "testmap_Thing", "opc.tcp://h#ns=1;s=A", qos, {{"k", "v"}}), "Publisher");
    check(zeb->getSubscriber("testmap", "testmap_Thing", "opc.tcp://h#ns=1;s=A", qos, {{"k", "v"}}), "Subscriber");
    check(zeb->getMrvSubscriber("testmap", "testmap_Thing", "opc.tcp://h#ns=1;s=A", qos, {{"k", "v"}}),
          "MrvSubscriber");
    check(zeb->getClient("testmap", "testmap_Thing", "opc.tcp://h#ns=1;s=A", {}, {{"k", "v"}}), "Client");
    // `createDataEntity` takes no URI, QoS or properties, so only the kind is checked.
    std::unique_ptr<FactoryCall> entity(static_cast<FactoryCall*>(zeb->createDataEntity("testmap", "testmap_Thing")));
    EXPECT_EQ(entity->kind, "DataEntity");
}

TEST_F(MappingLibrary, AMissingLibraryOrFactoryIsAZebException) {
    try {
        zeb->createDataEntity("nosuchpackage", "nosuchpackage_Thing");
        FAIL() << "no exception";
    } catch (orv::zeb::ZebException const& e) {
        // The message names the library file built from the package name.
        EXPECT_NE(std::string(e.what()).find("libnosuchpackage-opcua.so"), std::string::npos) << e.what();
    }
    try {
        zeb->createDataEntity("testmap", "testmap_Other");
        FAIL() << "no exception";
    } catch (orv::zeb::ZebException const& e) {
        // The library loads but lacks this symbol, so the message names the factory it looked for.
        EXPECT_NE(std::string(e.what()).find("generated_opcua_DataEntity_testmap_Other"), std::string::npos) << e.what();
    }
}

TEST(OpcUaZeb, MappingLibraryFileFollowsTheLibraryName) {
    // The package name becomes `lib<name>-opcua.so`.
    EXPECT_EQ(OpcUaZeb::mappingLibraryFile("m2"), "libm2-opcua.so");
}

}  // namespace
