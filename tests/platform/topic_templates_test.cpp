// WexFactory's topic templates: one instance lookup, the instance's default
// properties with the caller's assigned over them, the type's names, and
// the instance's result handed over unchanged.

#include <zeb/ps.hpp>
#include <zeb/zeb.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// An empty payload type; only its registered names matter to these tests.
struct Thing {};

}  // namespace

// These specializations give Thing the type and library names that the templates pass on to the
// instance.
template <>
char const* orv::zeb::ZebTypeTraits<Thing, true>::name = "pkg_Thing";
template <>
char const* orv::zeb::ZebTypeTraits<Thing, true>::libraryName = "pkg";

namespace {

using orv::zeb::WexFactory;
using orv::zeb::Zeb;
using QoSList = std::vector<std::shared_ptr<orv::zeb::ps::qos::QoS>>;

// The smallest concrete MrvSubscriber<Thing>, so an object can come back through
// getMrvSubscriber's untyped result.
class FakeMrv : public orv::zeb::ps::MrvSubscriber<Thing> {
public:
    void close() override {}
    std::vector<std::shared_ptr<Thing>> readMostRecent(std::chrono::milliseconds const&) override { return {}; }
};

// Records what each factory operation was given.
class RecordingZeb : public Zeb {
public:
    // The defaults overlap `mine` on "shared" and "emptied", and each side has one key the other
    // lacks.
    RecordingZeb() : Zeb({{"shared", "default"}, {"onlyDefault", "d"}, {"emptied", "x"}}) {}

    struct Call {
        std::string kind, library, type, uri;
        QoSList const* qos = nullptr;
        Properties properties;
    };
    // The call is recorded before a failure is thrown, so failing calls are logged too. The qos
    // list is kept by address, so the test can check that the caller's own list arrived rather
    // than a copy.
    void* record(std::string kind, std::string library, std::string type, std::string const& uri,
                 QoSList const& qos, Properties properties) {
        calls.push_back({std::move(kind), std::move(library), std::move(type), uri, &qos, std::move(properties)});
        if (fail) throw std::runtime_error("refused");
        return result;
    }
    void* getPublisher(std::string l, std::string t, std::string const& u, QoSList const& q, Properties p) override {
        return record("Publisher", l, t, u, q, p);
    }
    void* getSubscriber(std::string l, std::string t, std::string const& u, QoSList const& q, Properties p) override {
        return record("Subscriber", l, t, u, q, p);
    }
    void* getMrvSubscriber(std::string l, std::string t, std::string const& u, QoSList const& q,
                           Properties p) override {
        return record("MrvSubscriber", l, t, u, q, p);
    }
    // These operations are not exercised here, so they return null.
    void* getClient(std::string, std::string, std::string, std::vector<std::shared_ptr<orv::zeb::rr::qos::QoS>> const&,
                    Properties) override {
        return nullptr;
    }
    void* createDataEntity(std::string, std::string) override { return nullptr; }

    std::vector<Call> calls;
    void* result = nullptr;
    bool fail = false;
};

class TopicTemplates : public ::testing::Test {
protected:
    // Registering under "fake" makes every URI in these tests reach the recording instance.
    void SetUp() override { factory.registerZeb("fake", zeb); }
    std::shared_ptr<RecordingZeb> zeb = std::make_shared<RecordingZeb>();
    WexFactory factory;
    std::string const uri = "fake://host#node";
    // One null entry is enough, since only the list's identity is checked.
    QoSList const qos{nullptr};
    Zeb::Properties const mine{{"shared", "mine"}, {"emptied", ""}, {"onlyMine", "m"}};
};

TEST_F(TopicTemplates, PassNamesUriQosAndTheMergedProperties) {
    EXPECT_EQ(factory.getPublisher<Thing>(uri, qos, mine), nullptr);
    EXPECT_EQ(factory.getSubscriber<Thing>(uri, qos, mine), nullptr);
    auto* made = new FakeMrv;
    // The pointer is converted to the MrvSubscriber<Thing> base before becoming void*, so getting
    // it back as that type yields the address of `made`.
    zeb->result = static_cast<orv::zeb::ps::MrvSubscriber<Thing>*>(made);
    auto mrv = factory.getMrvSubscriber<Thing>(uri, qos, mine);
    EXPECT_EQ(mrv.get(), made) << "the instance's result, unchanged";

    // The caller's values win, including the empty one for "emptied". Keys found on only one side
    // are kept.
    Zeb::Properties const merged{{"shared", "mine"}, {"onlyDefault", "d"}, {"emptied", ""}, {"onlyMine", "m"}};
    ASSERT_EQ(zeb->calls.size(), 3u);
    char const* kinds[] = {"Publisher", "Subscriber", "MrvSubscriber"};
    for (std::size_t i = 0; i < 3; ++i) {
        auto const& call = zeb->calls[i];
        EXPECT_EQ(call.kind, kinds[i]);
        EXPECT_EQ(call.library, "pkg");
        EXPECT_EQ(call.type, "pkg_Thing");
        EXPECT_EQ(call.uri, uri);
        EXPECT_EQ(call.qos, &qos) << "the caller's own list";
        EXPECT_EQ(call.properties, merged);
    }
    // Merging works on a copy; the instance's stored defaults still say "default".
    EXPECT_EQ(zeb->getDefaultProperties().at("shared"), "default") << "the defaults stay as they were";
}

TEST_F(TopicTemplates, LetTheInstancesExceptionThroughAndKeepNoReference) {
    zeb->fail = true;
    // The count is taken before the throwing calls and compared after them, so the factory must
    // hold no extra reference once an exception has gone through.
    long const uses = zeb.use_count();
    EXPECT_THROW(factory.getSubscriber<Thing>(uri, qos, mine), std::runtime_error);
    EXPECT_THROW(factory.getMrvSubscriber<Thing>(uri, qos, mine), std::runtime_error);
    EXPECT_THROW(factory.getPublisher<Thing>(uri, qos, mine), std::runtime_error);
    EXPECT_EQ(zeb.use_count(), uses);
    // Text that is not a URI gets std::invalid_argument from the factory's own parsing.
    EXPECT_THROW(factory.getSubscriber<Thing>("no uri", qos, mine), std::invalid_argument);
}

}  // namespace
