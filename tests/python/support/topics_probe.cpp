// What the tests of Tavrin's topic classes need around them: middleware
// objects made from Python values, the server's value of a structure's node,
// and a middleware instance that records what it is asked.

#include <vedovezu/bindings.hpp>

#include <pybind11/stl.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <tuple>
#include <cstdint>
#include <string>
#include <typeinfo>
#include <vector>

#include <m2Types/M2.hpp>
#include <m2Types/PackageLists.hpp>
#include <network/uri.hpp>
#include <zeb/opcua/OpcUaZeb.hpp>
#include <zeb/opcua/UriHelper.hpp>
#include <zeb/opcua/detail/ps/OpcUaSerializer.hpp>
#include <zeb/opcua/values.hpp>
#include <zeb/shared_vector.hpp>
#include <zeb/zeb.hpp>

namespace py = pybind11;
namespace zeb = orv::zeb;

using QoSList = std::vector<std::shared_ptr<orv::zeb::ps::qos::QoS>>;

namespace {

/// Records every creation request; answers with null or throws.
class RecordingZeb : public zeb::Zeb {
public:
    // Default properties handed to the base Zeb; each record shows the properties a request
    // arrived with, for comparison against these defaults.
    RecordingZeb() : Zeb({{"both", "default"}, {"defaultOnly", "d"}}) {}

    // Each publish/subscribe creation only records the request and returns null, or throws when
    // failure is set; the QoS list is reduced to its length.
    void* getPublisher(std::string libraryName, std::string typeName, std::string const& uri,
                       std::vector<std::shared_ptr<zeb::ps::qos::QoS>> const& qos, Properties properties) override {
        return record("publisher", libraryName, typeName, uri, qos.size(), properties);
    }
    void* getSubscriber(std::string libraryName, std::string typeName, std::string const& uri,
                        std::vector<std::shared_ptr<zeb::ps::qos::QoS>> const& qos, Properties properties) override {
        return record("subscriber", libraryName, typeName, uri, qos.size(), properties);
    }
    void* getMrvSubscriber(std::string libraryName, std::string typeName, std::string const& uri,
                           std::vector<std::shared_ptr<zeb::ps::qos::QoS>> const& qos,
                           Properties properties) override {
        return record("mrvSubscriber", libraryName, typeName, uri, qos.size(), properties);
    }
    // Client requests are neither recorded nor refused: this returns null even when failure is
    // set.
    void* getClient(std::string, std::string, std::string, std::vector<std::shared_ptr<zeb::rr::qos::QoS>> const&,
                    Properties) override {
        return nullptr;
    }
    // A data entity has no URI or QoS, so it is recorded with an empty URI, a count of 0 and empty
    // properties.
    void* createDataEntity(std::string libraryName, std::string typeName) override {
        return record("dataEntity", libraryName, typeName, "", 0, {});
    }

    /// kind, library name, type name, URI, QoS count, properties, and whether
    /// the calling thread held the interpreter lock.
    using Record = std::tuple<std::string, std::string, std::string, std::string, std::size_t, Properties, bool>;
    // Appended to without a lock, so requests must not reach one instance from several threads at
    // once.
    std::vector<Record> records;
    std::string failure;  ///< when not empty, requests throw it as invalid_argument

private:
    void* record(char const* kind, std::string const& libraryName, std::string const& typeName,
                 std::string const& uri, std::size_t qosCount, Properties const& properties) {
        // PyGILState_Check returns 1 when the calling thread holds the GIL; the flag lets tests
        // check that creation calls arrive with the lock released.
        records.emplace_back(kind, libraryName, typeName, uri, qosCount, properties, PyGILState_Check() == 1);
        // The record is appended before the throw, so a refused request still shows up in records.
        if (!failure.empty()) throw std::invalid_argument(failure);
        return nullptr;
    }
};

// The instance made by the most recent recordingFactory call, replaced on each call; recordingZeb,
// recorded and recordingUseCount all read it.
std::shared_ptr<RecordingZeb> recording;

/// The structure's node as the server holds it: a new sample of T and the
/// value's source timestamp.
template <class T>
py::tuple readBack(zeb::WexFactory& factory, std::string const& uri) {
    // Filled inside the unlocked block and turned into Python objects only once the lock is back,
    // since py::make_tuple needs the interpreter lock.
    std::shared_ptr<T> back;
    double sourceTimestamp = 0.0;
    {
        orv::zeb::bindings::Unlocked unlocked;
        auto const instance = factory.getZeb(uri);
        auto const authority = uri.substr(0, uri.find('#'));
        auto client = std::static_pointer_cast<zeb::opcua::OpcUaZeb>(instance)->getClient(authority, {});
        auto nodes = zeb::opcua::detail::getNodeIds(uri);
        auto items = zeb::opcua::detail::OpcUaClient::makeReadValueIds(nodes);
        // One five-second deadline bounds both the read request and the wait for its reply.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        auto future = client->readValuesAsync(items.data(), items.size(), deadline);
        if (zeb::opcua::detail::awaitReply(future, deadline) != boost::future_status::ready) {
            throw std::runtime_error("no reply to the read");
        }
        auto reply = future.get();
        std::string const typeName = zeb::ZebTypeTraits<T, true>::name;
        // The sample is made by the same instance, under library "m2" and T's type name, so it can
        // be cast to the OPC UA serializer and filled from the read's results.
        back.reset(static_cast<T*>(instance->createDataEntity("m2", typeName)));
        dynamic_cast<zeb::opcua::detail::ps::OpcUaSerializer&>(*back).setOpcUaDataValues(reply->results);
        // Only the first result gives the timestamp, with its picoseconds when the server sent
        // them and 0 otherwise.
        UA_DataValue const& value = reply->results[0];
        sourceTimestamp = zeb::opcua::detail::unixTimestamp(value.sourceTimestamp,
                                                    value.hasSourcePicoseconds ? value.sourcePicoseconds : 0);
    }
    return py::make_tuple(back, sourceTimestamp);
}

// Registers a module-local SharedVector class only when no module has registered one for this
// element type. It then adds helpers that build a vector from a Python list, read its elements
// back, and return its buffer address as an integer, so tests can tell whether two vectors share
// storage.
template <class E>
void vectorOf(py::module_& m, char const* suffix) {
    using V = zeb::shared_vector<E const>;
    if (py::detail::get_global_type_info(typeid(V)) == nullptr) {
        py::class_<V>(m, (std::string("SharedVector") + suffix).c_str(), py::module_local());
    }
    m.def((std::string("vector_") + suffix).c_str(), [](std::vector<E> const& values) {
        return V(values.begin(), values.end());
    });
    m.def((std::string("elements_") + suffix).c_str(), [](V const& vector) {
        return std::vector<E>(vector.begin(), vector.end());
    });
    m.def((std::string("buffer_") + suffix).c_str(),
          [](V const& vector) { return reinterpret_cast<std::uintptr_t>(vector.data()); });
}

}  // namespace

PYBIND11_MODULE(tavrin_topics_probe, m) {
    py::module_::import("vedovezu");
    // Threads coming back from calls made without the lock stop at this
    // module's exit gate once the interpreter exits.
    orv::zeb::bindings::installExitHook();

    // Stand-ins (module-local, so vedovezu's own classes, when it has them,
    // serve every other module) for the middleware's classes that vedovezu may not have yet.
    if (py::detail::get_global_type_info(typeid(zeb::WexFactory)) == nullptr) {
        py::class_<zeb::WexFactory>(m, "WexFactory", py::module_local()).def(py::init<>());
    }
    if (py::detail::get_global_type_info(typeid(zeb::Zeb)) == nullptr) {
        py::class_<zeb::Zeb, std::shared_ptr<zeb::Zeb>>(m, "Zeb", py::module_local());
    }
    if (py::detail::get_global_type_info(typeid(network::uri)) == nullptr) {
        py::class_<network::uri>(m, "Uri", py::module_local());
    }
    if (py::detail::get_global_type_info(typeid(QoSList)) == nullptr) {
        py::class_<QoSList>(m, "QoSList", py::module_local());
    }
    if (py::detail::get_global_type_info(typeid(zeb::rr::da::DataAccessSync)) == nullptr) {
        py::class_<zeb::rr::da::DataAccessSync>(m, "DataAccessSync", py::module_local());
    }
    if (py::detail::get_global_type_info(typeid(zeb::rr::da::SampleInfo)) == nullptr) {
        py::class_<zeb::rr::da::SampleInfo>(m, "SampleInfo", py::module_local()).def(py::init<>());
    }
    vectorOf<float>(m, "float");
    vectorOf<double>(m, "double");
    vectorOf<unsigned short>(m, "uint16");
    vectorOf<int>(m, "int32");

    // The factory is returned by unique_ptr, so Python owns it.
    m.def("factory", [] { return std::make_unique<zeb::WexFactory>(); });
    m.def("uri", [](std::string const& text) { return network::uri(text); });
    m.def("qos", [] { return QoSList(); });
    // getZeb runs with the interpreter lock released.
    m.def("zebFor", [](zeb::WexFactory& factory, std::string const& uri) {
        orv::zeb::bindings::Unlocked unlocked;
        return factory.getZeb(uri);
    });

    // A factory whose scheme "rec" is served by the recording instance.
    m.def("recordingFactory", [](std::string const& failure) {
        // Each call replaces the shared recording instance, so records and the use count refer to
        // the newest one; failure is set before the factory can route any request to it.
        recording = std::make_shared<RecordingZeb>();
        recording->failure = failure;
        auto factory = std::make_unique<zeb::WexFactory>();
        // URIs with scheme "rec" reach the recording instance through this factory.
        factory->registerZeb("rec", recording);
        return factory;
    });
    m.def("recordingZeb", [] { return std::shared_ptr<zeb::Zeb>(recording); });
    m.def("recorded", [] { return recording->records; });
    // The count includes the module's own pointer, so 1 means no factory or Python object holds
    // the instance any more.
    m.def("recordingUseCount", [] { return recording.use_count(); });

    // Maps each structure name listed by M2TYPES_STRUCTS to its readBack instantiation, so Python
    // calls readBack["Name"](factory, uri); the macro is undefined right after use.
    py::dict readers;
#define M2_READER(name) readers[#name] = py::cpp_function(&readBack<m2Types::name>)
    M2TYPES_STRUCTS(M2_READER);
#undef M2_READER
    m.attr("readBack") = readers;

}
