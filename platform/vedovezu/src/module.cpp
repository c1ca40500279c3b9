#include <vedovezu/bindings.hpp>

namespace py = pybind11;
namespace b = orv::zeb::bindings;

PYBIND11_MODULE(vedovezu, m) {
    py::class_<b::rr::ClientRrEntityBaseDelegate, std::unique_ptr<b::rr::ClientRrEntityBaseDelegate>>(
        m, "ClientRrEntityBaseDelegate");
}
