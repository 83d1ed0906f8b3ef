// The exception being handled, as the interpreter sees it once it has crossed into Python.
#pragma once

#include "support/python.hpp"

#include <exception>
#include <new>

namespace support {

// Call inside a `catch`: the handled exception as a Python error. Python errors come back as
// they are; pybind11's own exceptions (cast, index, key, ...) and C++ failures become the
// Python exception pybind11 would raise for them at the module boundary.
inline py::error_already_set current_python_error() {
    try {
        throw;
    } catch (py::error_already_set& error) {
        return error;
    } catch (py::builtin_exception& error) {
        error.set_error();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& error) {
        PyErr_SetString(PyExc_RuntimeError, error.what());
    }
    return py::error_already_set();
}

// `str(error)`: the error's text, possibly empty.
inline py::str error_text(const py::error_already_set& error) {
    return py::str(error.value());
}

}  // namespace support
