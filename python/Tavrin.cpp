// The module entry: imports the middleware's Python module first, so that its
// classes are in the shared registry, then builds "M2Types" with one
// submodule per interface and registers the interfaces and the structures.
// Any failure ends the import with an ImportError (pybind11's entry).

#include <vedovezu/bindings.hpp>

#include <string>

#include "M2Registrations.hpp"

namespace py = pybind11;

PYBIND11_MODULE(Tavrin, m) {
    py::object vedovezu = py::reinterpret_steal<py::object>(PyImport_ImportModule("vedovezu"));
    if (!vedovezu) throw py::error_already_set();
    // Deliveries and connection listeners stop entering Python at exit.
    orv::zeb::bindings::installExitHook();

    py::module_ types = m.def_submodule("M2Types", "Submodule");
    for (auto const& entry : m2tavrin::interfaceRegistrations) {
        entry.bind(types.def_submodule(entry.name, entry.doc));
    }
    for (auto bind : m2tavrin::structureRegistrations) {
        bind(types);
    }
}
