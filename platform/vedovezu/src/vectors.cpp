/*
 * Builds read-only shared vectors of float, double, unsigned short and int from Python sequences
 * or buffers, and exposes each as a Python class with length, indexing, iteration, equality, repr
 * and a read-only buffer view. vectorFromPython picks the path: objects with the buffer protocol
 * go through elementsFromBuffer, which reads raw items by format code and size; other non-string
 * sequences go item by item through elementFromObject. Both paths check ranges through
 * integerElement and floatingElement, raising OverflowError with index and value instead of
 * wrapping. Elements are gathered in a std::vector and copied into the shared vector once.
 */
#include <vedovezu/bindings.hpp>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include <zeb/shared_vector.hpp>

#include "registration.hpp"

namespace py = pybind11;

namespace vedovezu {
namespace {

// Names the element type in error messages; only the four types registered at the end are covered.
template <class E>
char const* elementName() {
    if constexpr (std::is_same_v<E, float>) return "float";
    if constexpr (std::is_same_v<E, double>) return "double";
    if constexpr (std::is_same_v<E, unsigned short>) return "unsigned short";
    if constexpr (std::is_same_v<E, int>) return "int";
}

// Setting the error and throwing error_already_set makes pybind11 raise exactly this OverflowError
// in Python.
[[noreturn]] void throwOverflow(std::string const& message) {
    PyErr_SetString(PyExc_OverflowError, message.c_str());
    throw py::error_already_set();
}

template <class E>
std::string outOfRange(std::string const& value, std::size_t index) {
    // For example outOfRange<int>("3000000000", 2) gives "element 2 (3000000000) is out of range
    // for int".
    return "element " + std::to_string(index) + " (" + value + ") is out of range for " + elementName<E>();
}

// An integer element, range-checked: a value that does not fit is refused,
// never wrapped.
template <class E>
E integerElement(long long value, std::size_t index) {
    // For unsigned short the range is 0 to 65535, so -1 and 70000 are both refused.
    if (value < static_cast<long long>(std::numeric_limits<E>::min()) ||
        value > static_cast<long long>(std::numeric_limits<E>::max()))
        throwOverflow(outOfRange<E>(std::to_string(value), index));
    return static_cast<E>(value);
}

template <class E>
E integerElement(unsigned long long value, std::size_t index) {
    // An unsigned value is never below any of the element minimums, so only the maximum is
    // checked; a uint64 item of 2^32 is refused for int.
    if (value > static_cast<unsigned long long>(std::numeric_limits<E>::max()))
        throwOverflow(outOfRange<E>(std::to_string(value), index));
    return static_cast<E>(value);
}

// A floating element; for float, a finite value beyond its range is refused
// rather than turned into an infinity.
template <class E>
E floatingElement(double value, std::size_t index) {
    // 1e39 is beyond FLT_MAX and refused; infinities and NaN pass, and finite values in range are
    // rounded by the cast.
    if constexpr (std::is_same_v<E, float>) {
        if (std::isfinite(value) && std::fabs(value) > static_cast<double>(FLT_MAX))
            throwOverflow(outOfRange<E>(py::repr(py::float_(value)).cast<std::string>(), index));
    }
    return static_cast<E>(value);
}

template <class E>
E elementFromObject(py::handle item, std::size_t index) {
    if constexpr (std::is_integral_v<E>) {
        // Refused even when integral, e.g. 2.0, so the message can name the index and the element
        // type.
        if (PyFloat_Check(item.ptr()))
            throw py::type_error("element " + std::to_string(index) + " is a float; a vector of " +
                                 elementName<E>() + " takes integers only");
        // Accepts int and any object with __index__, bool included.
        PyObject* integer = PyNumber_Index(item.ptr());
        if (integer == nullptr) throw py::error_already_set();
        // Owning the new reference releases it on every exit, throws included.
        py::object owned = py::reinterpret_steal<py::object>(integer);
        int overflow = 0;
        // On overflow the result is -1 with overflow set to 1 or -1 and no Python error, hence the
        // two separate checks.
        long long const value = PyLong_AsLongLongAndOverflow(integer, &overflow);
        if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (overflow != 0) throwOverflow(outOfRange<E>(py::str(owned).cast<std::string>(), index));
        return integerElement<E>(value, index);
    } else {
        // Python refuses what is not a number with a TypeError of its own.
        double const value = PyFloat_AsDouble(item.ptr());
        // -1.0 is also an ordinary value, so only a pending error marks a failure.
        if (value == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        return floatingElement<E>(value, index);
    }
}

// memcpy reads items at any alignment, which strided buffers do not guarantee.
template <class T>
T readRaw(char const* at) {
    T value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

// Elements from an object that offers the buffer protocol: one dimension,
// any stride, native byte order, integer or floating items.
template <class E>
std::vector<E> elementsFromBuffer(py::handle source) {
    // Fails with a Python error when the object cannot export a buffer.
    py::buffer_info const info = py::reinterpret_borrow<py::buffer>(source).request();
    if (info.ndim != 1) throw py::value_error("a vector is made from a one-dimensional buffer, not " +
                                              std::to_string(info.ndim) + " dimensions");
    std::string format = info.format;
    // Only the native, standard and little-endian prefixes are removed; '>' and '!' stay and fail
    // the size check below.
    if (!format.empty() && (format[0] == '@' || format[0] == '=' || format[0] == '<')) format.erase(0, 1);
    // Formats of several characters, such as "2i" or struct layouts, are refused.
    if (format.size() != 1) throw py::type_error("buffer items of format '" + info.format + "' are not numbers");
    char const code = format[0];
    bool const isFloat = code == 'f' || code == 'd';
    // '?' (bool) counts as an integer and is read unsigned.
    bool const isInteger = std::strchr("bBhHiIlLqQnN?", code) != nullptr;
    if (!isFloat && !isInteger) throw py::type_error("buffer items of format '" + info.format + "' are not numbers");
    if (isFloat && std::is_integral_v<E>)
        throw py::type_error(std::string("buffer items are floating point; a vector of ") + elementName<E>() +
                             " takes integers only");
    // Lowercase codes are the signed ones: b, h, i, l, q, n.
    bool const isSigned = isInteger && code != '?' && code >= 'a' && code <= 'z';
    std::size_t const size = static_cast<std::size_t>(info.itemsize);
    // Sizes are checked here, so the switches below fall to 8 bytes in their default cases.
    if (isFloat ? (size != 4 && size != 8) : (size != 1 && size != 2 && size != 4 && size != 8))
        throw py::type_error("buffer items of format '" + info.format + "' have an unexpected size");

    std::vector<E> elements;
    // shape[0] is the item count of the single dimension.
    elements.reserve(static_cast<std::size_t>(info.shape[0]));
    char const* const base = static_cast<char const*>(info.ptr);
    for (py::ssize_t i = 0; i < info.shape[0]; ++i) {
        // strides[0] may exceed the item size or be negative, as for a reversed view.
        char const* at = base + i * info.strides[0];
        std::size_t const index = static_cast<std::size_t>(i);
        if (isFloat) {
            // Float items are widened to double before the range check.
            double const value = size == 4 ? static_cast<double>(readRaw<float>(at)) : readRaw<double>(at);
            elements.push_back(floatingElement<E>(value, index));
        } else if (isSigned) {
            long long value = 0;
            switch (size) {
            case 1: value = readRaw<std::int8_t>(at); break;
            case 2: value = readRaw<std::int16_t>(at); break;
            case 4: value = readRaw<std::int32_t>(at); break;
            default: value = readRaw<std::int64_t>(at); break;
            }
            // Integer elements are range-checked; a floating vector takes the cast, so an int64
            // item may round in float.
            if constexpr (std::is_integral_v<E>)
                elements.push_back(integerElement<E>(value, index));
            else
                elements.push_back(static_cast<E>(value));
        } else {
            unsigned long long value = 0;
            switch (size) {
            case 1: value = readRaw<std::uint8_t>(at); break;
            case 2: value = readRaw<std::uint16_t>(at); break;
            case 4: value = readRaw<std::uint32_t>(at); break;
            default: value = readRaw<std::uint64_t>(at); break;
            }
            if constexpr (std::is_integral_v<E>)
                elements.push_back(integerElement<E>(value, index));
            else
                elements.push_back(static_cast<E>(value));
        }
    }
    return elements;
}

template <class E>
orv::zeb::shared_vector<E const> vectorFromPython(py::handle source) {
    std::vector<E> elements;
    // Checked before the sequence path, so bytes objects are read as unsigned byte items:
    // b"\x01\x02" gives 1 and 2.
    if (PyObject_CheckBuffer(source.ptr())) {
        elements = elementsFromBuffer<E>(source);
    } else if (!PyUnicode_Check(source.ptr()) && PySequence_Check(source.ptr())) {
        py::sequence sequence = py::reinterpret_borrow<py::sequence>(source);
        std::size_t const size = sequence.size();
        elements.reserve(size);
        // The size is read once; each item is fetched by index and converted with that index for
        // messages.
        for (std::size_t i = 0; i < size; ++i) elements.push_back(elementFromObject<E>(sequence[i], i));
    } else {
        throw py::type_error(std::string("a vector of ") + elementName<E>() +
                             " is made from a sequence or a buffer, not " + Py_TYPE(source.ptr())->tp_name);
    }
    // The shared vector gets its own copy of the gathered elements.
    return orv::zeb::shared_vector<E const>(elements.begin(), elements.end());
}

template <class E>
void registerVector(py::module_& m, char const* name) {
    using Vector = orv::zeb::shared_vector<E const>;
    // The buffer protocol lets other libraries view the elements without copying.
    py::class_<Vector> cls(m, name, py::buffer_protocol(),
                           "Read-only shared array; copies share the elements. Made from a sequence or a buffer.");
    cls.def(py::init(&vectorFromPython<E>), py::arg("elements"));
    cls.def("__len__", [](Vector const& self) { return self.size(); });
    // Negative indexes count from the end: -1 with size 3 gives index 2.
    cls.def("__getitem__", [](Vector const& self, py::ssize_t index) {
        py::ssize_t const size = static_cast<py::ssize_t>(self.size());
        if (index < 0) index += size;
        if (index < 0 || index >= size) throw py::index_error("vector index out of range");
        return self[static_cast<std::size_t>(index)];
    });
    // keep_alive<0, 1> keeps the vector alive for as long as its iterator lives.
    cls.def("__iter__", [](Vector const& self) { return py::make_iterator(self.begin(), self.end()); },
            py::keep_alive<0, 1>());
    cls.def("__eq__", [](Vector const& self, Vector const& other) { return self == other; }, py::is_operator());
    cls.def("__ne__", [](Vector const& self, Vector const& other) { return self != other; }, py::is_operator());
    // Equal vectors of different buffers hash alike only if hashing looked at
    // the elements; vectors are values that can still be swapped, so none.
    cls.attr("__hash__") = py::none();
    // The class name goes before a Python list of the elements, e.g. SharedVectorInt32([1, 2, 3]).
    cls.def("__repr__", [name](Vector const& self) {
        py::list elements;
        for (E const& element : self) elements.append(element);
        return std::string(name) + "(" + py::repr(elements).cast<std::string>() + ")";
    });
    // One dimension, stride of one element, readonly, so writers through the view are refused.
    cls.def_buffer([](Vector const& self) {
        // An empty vector has no buffer; the view still needs an address.
        static E const none{};
        // The address of the static element stands in only when the size is zero, so it is never
        // read.
        E const* data = self.empty() ? &none : self.data();
        return py::buffer_info(const_cast<E*>(data), static_cast<py::ssize_t>(sizeof(E)),
                               py::format_descriptor<E>::format(), 1, {static_cast<py::ssize_t>(self.size())},
                               {static_cast<py::ssize_t>(sizeof(E))}, /*readonly=*/true);
    });
}

}  // namespace

// Each element type is paired with the Python class name used for it.
void registerVectors(py::module_& m) {
    registerVector<float>(m, "SharedVectorFloat");
    registerVector<double>(m, "SharedVectorDouble");
    registerVector<unsigned short>(m, "SharedVectorUInt16");
    registerVector<int>(m, "SharedVectorInt32");
}

}  // namespace vedovezu
