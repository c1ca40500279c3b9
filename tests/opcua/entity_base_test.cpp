// The entity base of publishers and subscribers, against the package's
// OPC UA server.

#include <generated/M2OpcUaImpl.hpp>
#include <zeb/opcua/detail/ps/basePubSub.hpp>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include <expect.hpp>
#include <log_capture.hpp>
#include <m2server/PackageServer.hpp>

namespace {

using orv::zeb::IllegalStateException;
using orv::zeb::opcua::OpcUaZeb;
using namespace orv::zeb::opcua::detail::ps;
using T = m2Types::M2FloatVector6;
using ST = generated::opcua::m2Types::M2FloatVector6;

// An entity with nothing of its own.
struct Entity : OpcUaBasePubSub<T, ST> {
    using OpcUaBasePubSub::OpcUaBasePubSub;
};

// The default fragment names the node of the one-field structure M2FloatVector6.
class EntityBase : public ::testing::Test {
protected:
    std::string uri(std::string const& fragment = "ns=1;s=M2FloatVector6") const {
        return server.endpoint() + "#" + fragment;
    }
    // Every entity gets the fixture's QoS list, properties and middleware instance, so the test
    // can compare them with what the entity kept.
    std::unique_ptr<Entity> make(std::string const& u) { return std::make_unique<Entity>(u, qos, properties, zeb); }

    m2server::PackageServer server;
    std::shared_ptr<OpcUaZeb> zeb = OpcUaZeb::create();
    // A single 5 ms Deadline, compared by pointer equality with what the entity stores.
    std::vector<std::shared_ptr<orv::zeb::ps::qos::QoS>> qos{
        std::make_shared<orv::zeb::ps::qos::Deadline>(std::chrono::milliseconds(5))};
    orv::zeb::Zeb::Properties properties{{"a", "b"}};
};

using m2test::messageOf;

TEST_F(EntityBase, KeepsWhatItWasMadeWithAndConnectsToTheUrisEndpoint) {
    auto const entity = make(uri());
    // A newly made entity is NOT_INITIALIZED.
    EXPECT_EQ(entity->m_state.load(), NOT_INITIALIZED);
    EXPECT_EQ(entity->m_uri, uri());
    EXPECT_EQ(entity->m_qos, qos);
    EXPECT_EQ(entity->m_properties, properties);
    EXPECT_EQ(entity->m_zeb, zeb);
    ASSERT_EQ(entity->m_nodeIds.size(), 1u);
    EXPECT_EQ(orv::zeb::opcua::detail::nodeIdToString(*entity->m_nodeIds[0]), "ns=1;s=M2FloatVector6");
    ASSERT_NE(entity->m_client, nullptr);
    // The client's endpoint is the URI without its fragment.
    EXPECT_EQ(entity->m_client->endpoint(), server.endpoint()) << "authority only, no fragment";
    // Same pointer as the instance's client for that endpoint, so entities on one endpoint share
    // one client.
    EXPECT_EQ(entity->m_client, zeb->getClient(server.endpoint(), {})) << "the instance's shared client";
}

TEST_F(EntityBase, ThePathIsPartOfTheEndpoint) {
    auto const entity = make(server.endpoint() + "/some/path#ns=1;s=M2FloatVector6");
    EXPECT_EQ(entity->m_client->endpoint(), server.endpoint() + "/some/path");
}

TEST_F(EntityBase, RefusesUrisThatAreNotPublishSubscribeUris) {
    // Three URIs that are refused: the wrong scheme, the endpoint without a fragment, and an
    // unparseable string. Each message ends with the refused URI.
    for (std::string const& bad : {std::string("http://127.0.0.1:1#ns=1;s=A"), server.endpoint(), std::string("junk")}) {
        EXPECT_EQ(messageOf<std::invalid_argument>([&] { make(bad); }), "URI is not publish/subscribe URI uri:" + bad);
    }
}

TEST_F(EntityBase, RefusesAUriThatNamesMoreNodesThanTheStructureHasFields) {
    auto const two = uri("ns=1;s=M2FloatVector6,ns=1;s=M2FloatValue0");
    // The message gives both counts: two nodes in the URI against one field.
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { make(two); }),
              "number of OPC-UA nodes in the URI (2) does not match the number of fields in the data type (1) Uri:" +
                  two);
}

TEST_F(EntityBase, RefusesAMissingMiddlewareInstance) {
    // Constructed directly, since make always passes the fixture's instance.
    EXPECT_THROW(Entity(uri(), qos, properties, nullptr), std::invalid_argument);
}

TEST_F(EntityBase, OnlyAnInitializedEntityPassesTheStateCheck) {
    m2test::LogCapture log("wex.zeb.opcua.internal");
    auto const entity = make(uri());
    // NOT_INITIALIZED and CLOSED are refused with different messages, and each refusal is logged
    // at ERROR level on the internal logger.
    EXPECT_EQ(messageOf<IllegalStateException>([&] { entity->checkState(); }), "Entity is not INITIALIZED. Uri:" + uri());
    entity->m_state = INITIALIZED;
    EXPECT_NO_THROW(entity->checkState());
    entity->m_state = CLOSED;
    EXPECT_EQ(messageOf<IllegalStateException>([&] { entity->checkState(); }), "Entity closed. Uri:" + uri());
    EXPECT_EQ(log.messages(log4cplus::ERROR_LOG_LEVEL),
              (std::vector<std::string>{"Entity is not INITIALIZED. Uri:" + uri(), "Entity closed. Uri:" + uri()}));
}

TEST_F(EntityBase, WithErrorDisabledTheRefusalIsThrownButNotLogged) {
    // With capture at FATAL level, ERROR records are dropped, but checkState still throws.
    m2test::LogCapture log("wex.zeb.opcua.internal", log4cplus::FATAL_LOG_LEVEL);
    auto const entity = make(uri());
    entity->m_state = CLOSED;
    EXPECT_THROW(entity->checkState(), IllegalStateException);
    EXPECT_TRUE(log.records().empty());
}

// Another implementation of the package class than the OPC UA one.
struct Foreign : T {
    // Every override returns null, false or an empty value; the object is a T but not an ST.
    std::unique_ptr<T> clone() const override { return nullptr; }
    bool keyEquals(T const&) const override { return false; }
    std::unique_ptr<T> cloneKey() const override { return nullptr; }
    bool hasKey() const override { return false; }
    orv::zeb::shared_vector<float const> getValue0() const override { return {}; }
    void setValue0(orv::zeb::shared_vector<float const> const&) override {}
    void swapValue0(orv::zeb::shared_vector<float const>&) override {}
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winaccessible-base"
// A subclass of the data class, which obtainImpl accepts through its ST part.
struct Derived : ST {};
#pragma GCC diagnostic pop

TEST(ObtainImpl, ReturnsTheDataClassItselfAndRefusesOtherImplementations) {
    m2test::LogCapture log("wex.zeb.opcua.publisher");
    auto logger = log4cplus::Logger::getInstance("wex.zeb.opcua.publisher");
    ST data;
    Derived derived;
    // Both the data class and its subclass come back as the same object, seen as ST.
    EXPECT_EQ((&obtainImpl<T, ST>(data, logger)), &data);
    EXPECT_EQ((&obtainImpl<T, ST>(derived, logger)), static_cast<ST*>(&derived));
    Foreign foreign;
    // A foreign T is refused with IllegalStateException, and the same text is logged at ERROR
    // level on the publisher logger.
    EXPECT_EQ(messageOf<IllegalStateException>([&] { obtainImpl<T, ST>(foreign, logger); }),
              "data type for instance or value is incorrect. Not a OpcUa supported type");
    EXPECT_EQ(log.messages(log4cplus::ERROR_LOG_LEVEL),
              (std::vector<std::string>{"data type for instance or value is incorrect. Not a OpcUa supported type"}));
}

TEST(CreateDataEntity, MakesNewEmptySamplesOfTheDataClass) {
    auto logger = log4cplus::Logger::getInstance("wex.zeb.opcua.publisher");
    auto const a = createDataEntityInternal<T, ST>(logger);
    auto const b = createDataEntityInternal<T, ST>(logger);
    // Each call makes a new object that the returned pointer owns alone, of dynamic type ST and
    // with an empty value.
    EXPECT_NE(a, b);
    EXPECT_EQ(a.use_count(), 1);
    EXPECT_NE(dynamic_cast<ST*>(a.get()), nullptr);
    EXPECT_EQ(a->getValue0().size(), 0u);
    // The Impl form builds the same kind of empty sample.
    auto const c = createDataEntityImpl<ST>(logger);
    EXPECT_EQ(c->getValue0().size(), 0u);
}

}  // namespace
