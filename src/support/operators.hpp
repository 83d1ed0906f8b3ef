// Python operators and conversions that pybind11 does not spell, raising the interpreter's own errors.
#pragma once

#include "support/python.hpp"

namespace support {

// A new reference from the C API, or the pending Python error.
inline py::object checked(PyObject* result) {
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

// `float(value)` as a double: a float, an int or a one-element tensor.
inline double as_double(py::handle value) {
    double result = PyFloat_AsDouble(value.ptr());
    if (result == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return result;
}

// `abs(value)`
inline py::object absolute(py::handle value) { return checked(PyNumber_Absolute(value.ptr())); }

// `a @ b`
inline py::object matmul(py::handle a, py::handle b) { return checked(PyNumber_MatrixMultiply(a.ptr(), b.ptr())); }

// `a % b`, with Python's sign rule and its ZeroDivisionError
inline py::object remainder(py::handle a, py::handle b) { return checked(PyNumber_Remainder(a.ptr(), b.ptr())); }

// `a ** b`
inline py::object power(py::handle a, py::handle b) { return checked(PyNumber_Power(a.ptr(), b.ptr(), Py_None)); }

}  // namespace support
