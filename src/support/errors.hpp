// Exceptions between C++ and Python: the one being handled, as the interpreter sees it, errors
// leaving the C slots of our types, and the traceback entries of our own functions.
#pragma once

#include "support/python.hpp"

#include <frameobject.h>

#include <exception>
#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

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
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "Caught an unknown exception!");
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

// NOTE [errors in slots]
// A C slot of ours (a type's `send`, `__next__`, a vectorcall) must return to the interpreter
// with the error set and no C++ exception in flight. `slot_call` is the one translator: Python
// errors go back as they are, pybind11's own exceptions as the Python errors they stand for,
// std::bad_alloc as MemoryError, any other C++ failure as RuntimeError with its text (what
// pybind11 raises for it at a module boundary).

// `body()`, or `failed` with the error of its C++ exception set (see the NOTE above).
template <typename Result, typename Body>
Result slot_call(Result failed, Body&& body) noexcept {
    try {
        return body();
    } catch (...) {
        current_python_error().restore();
    }
    return failed;
}

// `except` around a C++ `catch` block: while it lives, `error` is the exception being handled
// (what sys.exception() returns), so an error raised in the block gets it as `__context__`, as
// one raised in a Python `except` or `finally` block does.
class Handling {
public:
    explicit Handling(const py::error_already_set& error) : item_(PyThreadState_Get()->exc_info) {
        saved_ = item_->exc_value;
        item_->exc_value = Py_NewRef(error.value().ptr());
    }
    ~Handling() { Py_XSETREF(item_->exc_value, saved_); }
    Handling(const Handling&) = delete;
    Handling& operator=(const Handling&) = delete;

private:
    _PyErr_StackItem* item_;
    PyObject* saved_;
};

// `str(error)`: the error's text, possibly empty.
inline py::str error_text(const py::error_already_set& error) {
    return py::str(error.value());
}

// NOTE [traceback entries of our functions]
// The interpreter gives an error one traceback entry per Python frame it leaves. Our functions
// have no frames, so an error raised in our C++ (a division by zero, a missing attribute) would
// reach a traceback with no entry at all, and one raised by Python code we called would lack
// the entries of our functions on the way. As Cython does, each function of ours adds its own
// entry when an error leaves it: an empty code object named after the function, a frame of it,
// and the interpreter's PyTraceBack_Here, which puts the entry outermost, where the caller's
// frame is added next. The entry's file is "<module name>" (as "<frozen importlib._bootstrap>"
// names code without a source file) and its line 0; there is no source line to show.

// A frame of `code`, never run, for traceback entries and `cr_frame`; no object when there is
// no memory for it.
inline py::object code_frame(py::handle code) {
    py::dict globals;
    auto* frame = reinterpret_cast<PyObject*>(
        PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code.ptr()), globals.ptr(), nullptr));
    if (frame == nullptr) PyErr_Clear();
    return py::reinterpret_steal<py::object>(frame);
}

// A frame of an empty code object named `function` in the file "<module name>", for traceback
// entries (see the NOTE above); None when there is no memory for it.
inline py::object entry_frame(const std::string& module_name, const char* function) {
    std::string file = "<" + module_name + ">";
    auto code = py::reinterpret_steal<py::object>(
        reinterpret_cast<PyObject*>(PyCode_NewEmpty(file.c_str(), function, 0)));
    return code ? code_frame(code) : py::object();
}

// `error` with a traceback entry for `frame` put outermost (see the NOTE above). Type, value
// and the entries already there are kept.
inline py::error_already_set with_entry(const py::error_already_set& error, py::handle frame) {
    if (!frame) return error;  // out of memory for the entry: the error itself matters more
    // A copy goes back, not `error.restore()`, which pybind11 allows once per error.
    PyErr_Restore(error.type().inc_ref().ptr(), error.value().inc_ref().ptr(), error.trace().inc_ref().ptr());
    // On failure the interpreter leaves the original error chained to the new one; either way
    // the pending error is the one to raise.
    (void)PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.ptr()));
    return py::error_already_set();
}

// `error` with a traceback entry for `function` of the module `module_name` put outermost.
inline py::error_already_set with_frame(const py::error_already_set& error, const std::string& module_name,
                                        const char* function) {
    return with_entry(error, entry_frame(module_name, function));
}

}  // namespace support
