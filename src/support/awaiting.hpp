// The engine that awaits: what `await x` iterates, and one step of it as `yield from` takes it.
#pragma once

#include "support/python.hpp"

#include <exception>
#include <string>

namespace support {

// The arguments of `throw(type[, value[, traceback]])` as the caller gave them: they go on
// to the iterator the body awaits as they are, and are checked only where they are raised.
struct Thrown {
    py::object type;
    py::object value;      // no object when not given
    py::object traceback;  // no object when not given
    int count = 1;

    static Thrown of(py::handle exception) {
        return {py::reinterpret_borrow<py::object>(exception), py::object(), py::object(), 1};
    }

    // The exception to raise, as the interpreter makes it from the arguments, or its TypeError.
    py::error_already_set normalized() const {
        PyObject* trace = traceback && !traceback.is_none() ? traceback.ptr() : nullptr;
        if (trace != nullptr && !PyTraceBack_Check(trace))
            raise(PyExc_TypeError, "throw() third argument must be a traceback object");
        PyObject* kind = Py_NewRef(type.ptr());
        PyObject* instance = Py_XNewRef(value.ptr());
        Py_XINCREF(trace);
        if (PyExceptionClass_Check(kind)) {
            PyErr_NormalizeException(&kind, &instance, &trace);
        } else if (PyExceptionInstance_Check(kind)) {
            if (instance != nullptr && instance != Py_None) {
                Py_DECREF(kind);
                Py_DECREF(instance);
                Py_XDECREF(trace);
                raise(PyExc_TypeError, "instance exception may not have a separate value");
            }
            Py_XSETREF(instance, kind);
            kind = Py_NewRef(PyExceptionInstance_Class(instance));
            if (trace == nullptr) trace = PyException_GetTraceback(instance);
        } else {
            std::string name = Py_TYPE(kind)->tp_name;
            Py_DECREF(kind);
            Py_XDECREF(instance);
            Py_XDECREF(trace);
            raise(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not " + name);
        }
        PyErr_Restore(kind, instance, trace);
        return py::error_already_set();
    }

    bool is_generator_exit() const { return PyErr_GivenExceptionMatches(type.ptr(), PyExc_GeneratorExit) != 0; }
};

namespace detail {
// The coroutine type of this module's bridge (coroutines.hpp), once registered.
inline PyTypeObject*& own_coroutine_type() {
    static PyTypeObject* type = nullptr;
    return type;
}

// A coroutine object, the interpreter's or this module's own: `await` takes it as it is.
inline bool is_coroutine(PyObject* object) {
    return PyCoro_CheckExact(object) || Py_IS_TYPE(object, own_coroutine_type());
}

// A generator made by a `@types.coroutine` function: awaitable as it is.
inline bool is_generator_coroutine(PyObject* object) {
    return PyGen_CheckExact(object) &&
           (PyGen_GetCode(reinterpret_cast<PyGenObject*>(object))->co_flags & CO_ITERABLE_COROUTINE) != 0;
}

// A coroutine suspended on an awaitable (`awaited`, its `cr_await`, is not None) belongs to the
// await that steps it; a second await would step it from two places.
inline void refuse_second_await(py::handle awaited) {
    if (!awaited.is_none()) raise(PyExc_RuntimeError, "coroutine is being awaited already");
}

// The definition behind the attribute `name` of `type`, a C getter: read through it, a hot path
// pays no attribute lookup.
inline const PyGetSetDef& attribute_definition(PyTypeObject* type, const char* name) {
    auto descriptor =
        py::reinterpret_steal<py::object>(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), name));
    if (!descriptor) throw py::error_already_set();
    if (!Py_IS_TYPE(descriptor.ptr(), &PyGetSetDescr_Type))
        raise(PyExc_TypeError, std::string(type->tp_name) + "." + name + " is no C getter");
    return *reinterpret_cast<PyGetSetDescrObject*>(descriptor.ptr())->d_getset;
}

// `coroutine.cr_await`; every await of a coroutine reads it.
inline py::object cr_await_of(PyObject* coroutine) {
    const PyGetSetDef* definition = nullptr;
    if (PyCoro_CheckExact(coroutine)) {
        static const PyGetSetDef& native = attribute_definition(&PyCoro_Type, "cr_await");
        definition = &native;
    } else {
        static const PyGetSetDef& own = attribute_definition(own_coroutine_type(), "cr_await");
        definition = &own;
    }
    auto awaited = py::reinterpret_steal<py::object>(definition->get(coroutine, definition->closure));
    if (!awaited) throw py::error_already_set();
    return awaited;
}
}  // namespace detail

// What `await awaitable` iterates, with the interpreter's texts: a coroutine (or a
// `@types.coroutine` generator) itself, unless another await is stepping it, else what
// `__await__` returns, which must be an iterator and no coroutine.
inline py::object awaitable_iterator(py::handle awaitable) {
    PyObject* object = awaitable.ptr();
    if (detail::is_coroutine(object)) {
        detail::refuse_second_await(detail::cr_await_of(object));
        return py::reinterpret_borrow<py::object>(object);
    }
    if (detail::is_generator_coroutine(object)) return py::reinterpret_borrow<py::object>(object);
    PyAsyncMethods* async_methods = Py_TYPE(object)->tp_as_async;
    if (async_methods == nullptr || async_methods->am_await == nullptr)
        raise(PyExc_TypeError,
              std::string("object ") + Py_TYPE(object)->tp_name + " can't be used in 'await' expression");
    auto iterator = py::reinterpret_steal<py::object>(async_methods->am_await(object));
    if (!iterator) throw py::error_already_set();
    if (detail::is_coroutine(iterator.ptr()) || detail::is_generator_coroutine(iterator.ptr()))
        raise(PyExc_TypeError, "__await__() returned a coroutine");
    if (!PyIter_Check(iterator.ptr()))
        raise(PyExc_TypeError, std::string("__await__() returned non-iterator of type '") +
                                   Py_TYPE(iterator.ptr())->tp_name + "'");
    return iterator;
}

// The outcome of one step of an awaited iterator.
struct InnerStep {
    bool yielded;        // it yielded `value` (for the event loop); else it finished
    py::object value;    // what it yielded, or the value it finished with
    std::exception_ptr error;  // or the error it finished with
};

namespace detail {
inline InnerStep inner_outcome(PySendResult status, PyObject* result) {
    if (status == PYGEN_NEXT) return {true, py::reinterpret_steal<py::object>(result), nullptr};
    if (status == PYGEN_RETURN) return {false, py::reinterpret_steal<py::object>(result), nullptr};
    // A StopIteration of an iterator that is no generator carries its result.
    if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
        py::error_already_set stop;
        return {false, py::reinterpret_borrow<py::object>(
                           reinterpret_cast<PyStopIterationObject*>(stop.value().ptr())->value),
                nullptr};
    }
    return {false, py::object(), std::make_exception_ptr(py::error_already_set())};
}
}  // namespace detail

// `iterator.send(value)` as `yield from` sends (None through `__next__`).
inline InnerStep send_into(py::handle iterator, py::handle value) {
    PyObject* result = nullptr;
    PySendResult status = PyIter_Send(iterator.ptr(), value.ptr(), &result);
    return detail::inner_outcome(status, result);
}

// A generator or coroutine of the interpreter's, or a coroutine of ours: a throw() goes down
// it as it came in.
inline bool passes_arguments_down(py::handle iterator) {
    return detail::is_coroutine(iterator.ptr()) || PyGen_CheckExact(iterator.ptr());
}

// `iterator.throw(...)` as `yield from` throws: the arguments as given, or, for an iterator
// with no `throw`, the exception raised where the body awaits (`error` left set).
inline InnerStep throw_into(py::handle iterator, const Thrown& thrown) {
    PyObject* result = nullptr;
    if (passes_arguments_down(iterator) && thrown.count == 1) {
        result = PyObject_CallMethodOneArg(iterator.ptr(), py::str("throw").ptr(), thrown.type.ptr());
    } else if (passes_arguments_down(iterator)) {
        // As the interpreter hands them down a chain of generators: as they are, checked where
        // they are raised (the generator's throw() gives the one deprecation warning).
        PyObject* arguments[] = {iterator.ptr(), thrown.type.ptr(), thrown.value.ptr(), thrown.traceback.ptr()};
        result = PyObject_VectorcallMethod(py::str("throw").ptr(), arguments,
                                           static_cast<size_t>(thrown.count) + 1, nullptr);
    } else {
        py::object method;
        PyObject* found = nullptr;
        if (PyObject_GetOptionalAttrString(iterator.ptr(), "throw", &found) < 0) throw py::error_already_set();
        method = py::reinterpret_steal<py::object>(found);
        if (!method) return {false, py::object(), std::make_exception_ptr(thrown.normalized())};
        PyObject* arguments[] = {thrown.type.ptr(), thrown.value.ptr(), thrown.traceback.ptr()};
        result = PyObject_Vectorcall(method.ptr(), arguments, static_cast<size_t>(thrown.count), nullptr);
    }
    if (result != nullptr) return {true, py::reinterpret_steal<py::object>(result), nullptr};
    return detail::inner_outcome(PYGEN_ERROR, nullptr);
}

// `iterator.close()` as `yield from` closes it when GeneratorExit comes in: the error of the
// close, if any (an iterator without `close` is just dropped).
inline std::exception_ptr close_inner(py::handle iterator) {
    PyObject* method = nullptr;
    if (PyObject_GetOptionalAttrString(iterator.ptr(), "close", &method) < 0) {
        PyErr_WriteUnraisable(iterator.ptr());
        return nullptr;
    }
    if (method == nullptr) return nullptr;
    PyObject* result = PyObject_CallNoArgs(method);
    Py_DECREF(method);
    if (result == nullptr) return std::make_exception_ptr(py::error_already_set());
    Py_DECREF(result);
    return nullptr;
}

}  // namespace support
