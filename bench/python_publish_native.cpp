// The C++ side of the Python publish benchmark: the same publish as a
// script's, made in a loop from C++ in the script's own process.

#include <vedovezu/bindings.hpp>

#include <pybind11/stl.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include <m2Types/M2.hpp>
#include <m2Types/PackageLists.hpp>
#include <zeb/ps.hpp>
#include <zeb/zeb.hpp>

namespace py = pybind11;

namespace {

/// The value both sides publish: elements 0, 1, 2, ... of `size`.
template <class V>
V valueOf(std::size_t size) {
    if constexpr (std::is_same_v<V, std::string>) {
        return "mirror";
    } else if constexpr (std::is_same_v<V, std::vector<std::string>>) {
        V strings;
        for (std::size_t i = 0; i < size; ++i) strings.push_back("s" + std::to_string(i));
        return strings;
    } else if constexpr (std::is_arithmetic_v<V>) {
        return static_cast<V>(1);
    } else {
        using E = std::remove_const_t<typename V::value_type>;
        std::vector<E> elements;
        for (std::size_t i = 0; i < size; ++i) elements.push_back(static_cast<E>(i));
        return V(elements.begin(), elements.end());
    }
}

/// Seconds that `count` publishes of one sample take from C++.
template <class T>
double publishLoop(std::string const& uri, std::size_t size, std::size_t count, double timeoutSeconds) {
    orv::zeb::bindings::Unlocked unlocked;
    orv::zeb::WexFactory factory;
    auto publisher = factory.getPublisher<T>(uri, {}, {});
    auto sample = publisher->createDataEntity();
    sample->setValue0(valueOf<std::decay_t<decltype(sample->getValue0())>>(size));
    std::chrono::milliseconds const timeout(static_cast<long>(timeoutSeconds * 1000));
    auto const start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < count; ++i) publisher->publish(*sample, timeout);
    std::chrono::duration<double> const took = std::chrono::steady_clock::now() - start;
    publisher->close();
    return took.count();
}

}  // namespace

PYBIND11_MODULE(python_publish_native, m) {
    // Threads coming back from loops run without the lock stop at this
    // module's exit gate once the interpreter exits.
    orv::zeb::bindings::installExitHook();
    py::dict loops;
#define M2_LOOP(name) loops[#name] = py::cpp_function(&publishLoop<m2Types::name>)
    M2TYPES_STRUCTS(M2_LOOP);
#undef M2_LOOP
    m.attr("publishLoop") = loops;
}
