// Exceptions between C++ and Python: the one being handled, as the interpreter will see it,
// and the one a caller hands to `throw()`.
#pragma once

#include "support/python.hpp"

#include <exception>
#include <new>
#include <optional>
#include <string>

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

// `try: body() except Exception as error: ...`: the ordinary (Exception-family) error that
// `body` raised, or nothing when it succeeded. Interrupts, exits and cancellation leave
// through the caller.
template <typename Body>
std::optional<py::error_already_set> ordinary_error_of(Body&& body) {
    try {
        body();
        return std::nullopt;
    } catch (...) {
        py::error_already_set error = current_python_error();
        if (!is_ordinary(error)) throw error;
        return error;
    }
}

// The exception `throw(type, value)` of a generator or coroutine raises, as a pending C++
// exception: an instance as it is, a class with the value as the interpreter normalises it
// (an instance of the class, a tuple of arguments, one argument or None), anything else the
// interpreter's TypeError.
inline std::exception_ptr thrown_exception(py::handle type, py::handle value) {
    if (PyExceptionInstance_Check(type.ptr())) {
        if (!value.is_none()) raise(PyExc_TypeError, "instance exception may not have a separate value");
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(type.ptr())), type.ptr());
    } else if (PyExceptionClass_Check(type.ptr())) {
        PyErr_SetObject(type.ptr(), value.ptr());
    } else {
        raise(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not " +
                                   std::string(py::str(py::type::handle_of(type).attr("__name__"))));
    }
    return std::make_exception_ptr(py::error_already_set());
}

// `str(error)`: the error's text, possibly empty.
inline py::str error_text(const py::error_already_set& error) {
    return py::str(error.value());
}

}  // namespace support
