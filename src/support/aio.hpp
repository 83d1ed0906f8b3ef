// Bridge between C++20 coroutines and Python's await protocol.
//
// NOTE [awaitables in C++]
// A C++ function returning `support::aio::Coroutine` is a coroutine whose body may
// `co_await` any Python awaitable (a coroutine, a Future, an asyncio primitive) and
// `co_return` a py::object. Returned to Python, it is a coroutine object: `__await__`,
// `send`, `throw`, `close` and `__next__`, so `await`, `asyncio.create_task` and
// `asyncio.wait_for` all take it. Each Python step drives the awaitable the body is
// suspended on, exactly as `yield from` does: what the inner awaitable yields (a
// Future for the event loop) goes out unchanged, what the loop sends or throws
// (CancelledError included) goes in, and when the inner awaitable finishes its
// result or exception resumes the C++ body at its `co_await`. Python exceptions
// surface in C++ as py::error_already_set and leave the body the same way, so a
// caller sees the exception type and text a Python coroutine would have raised.
//
// Rules for coroutine bodies: take parameters by value (the frame outlives the
// caller's arguments); there is no `finally`, so undo state with RAII guards or a
// `catch (...) { ...; throw; }`; the GIL is held throughout, as in any coroutine.
#pragma once

#include "support/errors.hpp"
#include "support/python.hpp"

#include <coroutine>
#include <exception>
#include <functional>
#include <utility>
#include <vector>

namespace support::aio {

class Coroutine;

namespace detail {

struct Promise;

// Awaiting one Python awaitable from a C++ body.
struct PythonAwait {
    Promise* promise;
    py::object awaitable;
    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<>);
    py::object await_resume();
};

struct Promise {
    py::object result = py::none();
    std::exception_ptr error;      // the body's own unhandled exception
    py::object awaiting;           // iterator of the awaitable the body is suspended on
    py::object resumed_with;       // its result, handed to the body at `co_await`
    std::exception_ptr resumed_error;

    Coroutine get_return_object();
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    void return_value(py::object value) { result = std::move(value); }
    void unhandled_exception() { error = std::current_exception(); }

    PythonAwait await_transform(py::object awaitable) { return {this, std::move(awaitable)}; }
    PythonAwait await_transform(py::handle awaitable) {
        return {this, py::reinterpret_borrow<py::object>(awaitable)};
    }
};

// What `await x` iterates: x itself for a native coroutine, else x.__await__().
inline py::object awaitable_iterator(py::handle awaitable) {
    if (PyCoro_CheckExact(awaitable.ptr())) return py::reinterpret_borrow<py::object>(awaitable);
    PyAsyncMethods* async_methods = Py_TYPE(awaitable.ptr())->tp_as_async;
    if (async_methods == nullptr || async_methods->am_await == nullptr) {
        std::string type_name = py::str(py::type::handle_of(awaitable).attr("__name__"));
        raise(PyExc_TypeError, "object " + type_name + " can't be used in 'await' expression");
    }
    PyObject* iterator = async_methods->am_await(awaitable.ptr());
    if (iterator == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(iterator);
}

// Suspends with the awaitable's iterator in place; an object that cannot be awaited
// raises at the `co_await` instead.
inline bool PythonAwait::await_suspend(std::coroutine_handle<>) {
    try {
        promise->awaiting = awaitable_iterator(awaitable);
        return true;
    } catch (py::error_already_set&) {
        promise->resumed_error = std::current_exception();
        return false;
    }
}

inline py::object PythonAwait::await_resume() {
    if (promise->resumed_error) std::rethrow_exception(std::exchange(promise->resumed_error, nullptr));
    return std::exchange(promise->resumed_with, py::none());
}

[[noreturn]] inline void raise_stop_iteration(py::handle value) {
    py::object stop = py::reinterpret_borrow<py::object>(PyExc_StopIteration)(value);
    PyErr_SetObject(PyExc_StopIteration, stop.ptr());
    throw py::error_already_set();
}

}  // namespace detail

// A C++ coroutine that Python awaits (see the note at the top).
class Coroutine {
public:
    using promise_type = detail::Promise;

    explicit Coroutine(std::coroutine_handle<promise_type> handle) : handle_(handle) {}
    Coroutine(Coroutine&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
    Coroutine& operator=(Coroutine&&) = delete;
    ~Coroutine() {
        if (handle_) handle_.destroy();
    }

    // One step with `value` sent in (or `thrown` raised at the body's `co_await`):
    // PYGEN_NEXT with what goes out to the event loop, or PYGEN_RETURN with the body's
    // result; the body's exception propagates.
    std::pair<PySendResult, py::object> step(py::object value, std::exception_ptr thrown) {
        if (finished_ || !handle_ || handle_.done())
            raise(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        if (running_) raise(PyExc_ValueError, "coroutine already executing");
        running_ = true;
        struct Reset {
            bool& flag;
            ~Reset() { flag = false; }
        } reset{running_};

        promise_type& promise = handle_.promise();
        if (!started_ && thrown) {  // like a Python coroutine thrown into before it ran
            finished_ = true;
            std::rethrow_exception(thrown);
        }
        for (;;) {
            if (promise.awaiting) {
                py::object yielded;
                if (forward(promise, value, thrown, yielded)) return {PYGEN_NEXT, std::move(yielded)};
            } else if (thrown) {
                promise.resumed_error = thrown;
            }
            value = py::none();
            thrown = nullptr;
            started_ = true;
            handle_.resume();
            if (handle_.done()) {
                finished_ = true;
                if (promise.error) std::rethrow_exception(promise.error);
                return {PYGEN_RETURN, std::move(promise.result)};
            }
        }
    }

    // coroutine.close(): GeneratorExit enters the body; it must not wait again.
    void close() {
        if (!handle_ || handle_.done() || !started_) {
            finished_ = true;
            return;
        }
        try {
            if (step(py::none(), thrown_exception(PyExc_GeneratorExit, py::none())).first == PYGEN_RETURN) return;
        } catch (py::error_already_set& error) {
            if (error.matches(PyExc_GeneratorExit)) return;
            throw;
        }
        raise(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
    }

private:
    // Drives the awaited iterator one step. Returns true with `yielded` set when it
    // yielded; otherwise it has finished and its outcome waits for the body.
    static bool forward(promise_type& promise, py::object& value, std::exception_ptr thrown,
                        py::object& yielded) {
        py::object iterator = promise.awaiting;
        try {
            if (thrown && is_generator_exit(thrown)) {
                // As `yield from` does: close the inner iterator, then exit the body.
                promise.awaiting = py::object();
                if (py::hasattr(iterator, "close")) iterator.attr("close")();
                promise.resumed_error = thrown;
                return false;
            }
            if (thrown) {
                py::object throw_method = py::getattr(iterator, "throw", py::none());
                if (throw_method.is_none()) {
                    promise.awaiting = py::object();
                    promise.resumed_error = thrown;
                    return false;
                }
                try {
                    std::rethrow_exception(thrown);
                } catch (py::error_already_set& error) {
                    yielded = throw_method(error.value());
                }
                return true;
            }
            PyObject* result = nullptr;
            PySendResult status = PyIter_Send(iterator.ptr(), value.ptr(), &result);
            if (status == PYGEN_ERROR) throw py::error_already_set();
            if (status == PYGEN_NEXT) {
                yielded = py::reinterpret_steal<py::object>(result);
                return true;
            }
            promise.awaiting = py::object();
            promise.resumed_with = py::reinterpret_steal<py::object>(result);
            return false;
        } catch (py::error_already_set& error) {
            promise.awaiting = py::object();
            if (error.matches(PyExc_StopIteration)) {
                promise.resumed_with = error.value().attr("value");
            } else {
                promise.resumed_error = std::current_exception();
            }
            return false;
        }
    }

    static bool is_generator_exit(const std::exception_ptr& thrown) {
        try {
            std::rethrow_exception(thrown);
        } catch (py::error_already_set& error) {
            return error.matches(PyExc_GeneratorExit);
        } catch (...) {
            return false;
        }
    }

    std::coroutine_handle<promise_type> handle_;
    bool started_ = false;
    bool running_ = false;
    bool finished_ = false;
};

namespace detail {

// The Python coroutine object around a Coroutine. A plain C-API type rather than a
// pybind11 class: the event loop steps it through the `am_send` slot, with no method
// dispatch and no StopIteration object per result.
struct CoroutineObject {
    PyObject_HEAD
    Coroutine* coroutine;
};

inline PyTypeObject*& coroutine_type() {
    static PyTypeObject* type = nullptr;  // one per module: the header is compiled into each
    return type;
}

inline Coroutine& coroutine_of(PyObject* self) { return *reinterpret_cast<CoroutineObject*>(self)->coroutine; }

// Runs `body` and turns a C++ exception into the pending Python error; `failed` is
// what the slot returns then.
template <typename Result, typename Body>
Result guarded(Result failed, Body&& body) {
    try {
        return body();
    } catch (py::error_already_set& error) {
        error.restore();
    } catch (const std::exception& error) {
        PyErr_SetString(PyExc_RuntimeError, error.what());
    }
    return failed;
}

inline PySendResult coroutine_am_send(PyObject* self, PyObject* value, PyObject** result) {
    *result = nullptr;
    return guarded(PYGEN_ERROR, [&] {
        auto [status, out] = coroutine_of(self).step(py::reinterpret_borrow<py::object>(value), nullptr);
        *result = out.release().ptr();
        return status;
    });
}

// The outcome of a step as a method result: yielded values are returned, the body's
// result leaves as StopIteration(result).
inline PyObject* step_result(std::pair<PySendResult, py::object> outcome) {
    if (outcome.first == PYGEN_RETURN) raise_stop_iteration(outcome.second);
    return outcome.second.release().ptr();
}

inline PyObject* coroutine_send(PyObject* self, PyObject* value) {
    return guarded<PyObject*>(nullptr, [&] {
        return step_result(coroutine_of(self).step(py::reinterpret_borrow<py::object>(value), nullptr));
    });
}

inline PyObject* coroutine_next(PyObject* self) { return coroutine_send(self, Py_None); }

// throw(exception) or the older throw(type, value[, traceback]).
inline PyObject* coroutine_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    return guarded<PyObject*>(nullptr, [&] {
        if (nargs < 1 || nargs > 3) raise(PyExc_TypeError, "throw expected 1 to 3 arguments");
        py::handle value = nargs > 1 ? args[1] : Py_None;
        return step_result(coroutine_of(self).step(py::none(), thrown_exception(args[0], value)));
    });
}

inline PyObject* coroutine_close(PyObject* self, PyObject*) {
    return guarded<PyObject*>(nullptr, [&] {
        coroutine_of(self).close();
        return py::none().release().ptr();
    });
}

inline PyObject* coroutine_self(PyObject* self) { return Py_NewRef(self); }

inline void coroutine_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    delete reinterpret_cast<CoroutineObject*>(self)->coroutine;
    type->tp_free(self);
    Py_DECREF(type);
}

inline void register_coroutine_type(py::module_& module) {
    static std::string name = py::str(module.attr("__name__")).cast<std::string>() + "._Coroutine";
    static PyMethodDef methods[] = {
        {"send", reinterpret_cast<PyCFunction>(coroutine_send), METH_O, nullptr},
        {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(coroutine_throw)), METH_FASTCALL,
         nullptr},
        {"close", coroutine_close, METH_NOARGS, nullptr},
        {nullptr, nullptr, 0, nullptr},
    };
    static PyType_Slot slots[] = {
        {Py_am_await, reinterpret_cast<void*>(coroutine_self)},
        {Py_am_send, reinterpret_cast<void*>(coroutine_am_send)},
        {Py_tp_iter, reinterpret_cast<void*>(coroutine_self)},
        {Py_tp_iternext, reinterpret_cast<void*>(coroutine_next)},
        {Py_tp_methods, methods},
        {Py_tp_dealloc, reinterpret_cast<void*>(coroutine_dealloc)},
        {0, nullptr},
    };
    static PyType_Spec spec = {name.c_str(), sizeof(CoroutineObject), 0, Py_TPFLAGS_DEFAULT, slots};
    PyObject* type = PyType_FromSpec(&spec);
    if (type == nullptr) throw py::error_already_set();
    coroutine_type() = reinterpret_cast<PyTypeObject*>(type);  // kept for the process
}

// A new Python coroutine object that owns `coroutine`.
inline py::object wrap(Coroutine&& coroutine) {
    PyTypeObject* type = coroutine_type();
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) throw py::error_already_set();
    reinterpret_cast<CoroutineObject*>(self)->coroutine = new Coroutine(std::move(coroutine));
    return py::reinterpret_steal<py::object>(self);
}

inline Coroutine Promise::get_return_object() {
    return Coroutine(std::coroutine_handle<Promise>::from_promise(*this));
}
}  // namespace detail

// `raise StopAsyncIteration`, the end of an AsyncIterator.
[[noreturn]] inline void stop_async_iteration() {
    PyErr_SetNone(PyExc_StopAsyncIteration);
    throw py::error_already_set();
}

// An async iterator (`__aiter__` / `__anext__`) whose every step is a C++ coroutine;
// the step ends the iteration with `stop_async_iteration()`.
class AsyncIterator {
public:
    using Step = std::function<Coroutine()>;
    explicit AsyncIterator(Step step) : step_(std::move(step)) {}

    static void register_type(py::module_& module) {
        py::class_<AsyncIterator>(module, "_AsyncIterator", py::module_local())
            .def("__aiter__", [](py::object self) { return self; })
            .def("__anext__", [](AsyncIterator& self) { return self.step_(); });
        support::detail::hide_type(module, "_AsyncIterator");
    }

private:
    Step step_;
};

// One parameter of an AsyncFunction: its name and its annotation as a text, which
// readers such as FastAPI resolve in the module's namespace (`__globals__`).
struct Parameter {
    const char* name;
    const char* annotation;
};

// A module-level `async def`: a callable that asyncio, inspect and FastAPI take for a
// coroutine function, with a real `inspect.signature`. Calling it binds the arguments
// like Python does and returns the body's coroutine, not yet started.
class AsyncFunction {
public:
    using Body = std::function<Coroutine(py::tuple arguments)>;

    // Defines `module.<name>` and returns it.
    static py::object define(py::module_& module, const char* name,
                             std::initializer_list<Parameter> parameters, Body body) {
        py::object inspect = py::reinterpret_borrow<py::object>(import("inspect"));
        py::object kind = inspect.attr("Parameter").attr("POSITIONAL_OR_KEYWORD");
        py::list signature_parameters;
        for (const Parameter& parameter : parameters)
            signature_parameters.append(
                inspect.attr("Parameter")(parameter.name, kind, "annotation"_a = parameter.annotation));
        py::object signature = inspect.attr("Signature")(signature_parameters);
        py::object function = py::cast(AsyncFunction(std::move(body), signature));
        function.attr("__signature__") = signature;
        function.attr("__name__") = name;
        function.attr("__qualname__") = name;
        function.attr("__module__") = module.attr("__name__");
        function.attr("__doc__") = py::none();
        function.attr("__globals__") = module.attr("__dict__");
        // asyncio.iscoroutinefunction (before 3.13) and inspect.iscoroutinefunction
        // (from 3.12) each look for their own mark.
        py::object coroutines = py::reinterpret_borrow<py::object>(import("asyncio.coroutines"));
        if (py::hasattr(coroutines, "_is_coroutine"))
            function.attr("_is_coroutine") = coroutines.attr("_is_coroutine");
        if (py::hasattr(inspect, "markcoroutinefunction")) inspect.attr("markcoroutinefunction")(function);
        module.attr(name) = function;
        return function;
    }

    static void register_type(py::module_& module) {
        py::class_<AsyncFunction>(module, "_AsyncFunction", py::module_local(), py::dynamic_attr())
            .def("__call__",
                 [](AsyncFunction& self, py::args args, py::kwargs kwargs) {
                     py::object bound = self.signature_.attr("bind")(*args, **kwargs);
                     bound.attr("apply_defaults")();
                     return self.body_(bound.attr("args"));
                 })
            // A descriptor, like a function: inspect.isroutine() holds.
            .def("__get__", [](py::object self, py::object instance, py::object) -> py::object {
                if (instance.is_none()) return self;
                return from("types", "MethodType")(self, instance);
            });
        support::detail::hide_type(module, "_AsyncFunction");
    }

private:
    AsyncFunction(Body body, py::object signature)
        : body_(std::move(body)), signature_(std::move(signature)) {}
    Body body_;
    py::object signature_;
};

// Registers the bridge's Python types in `module`; call first in every module that
// uses the bridge.
inline void register_types(py::module_& module) {
    detail::register_coroutine_type(module);
    AsyncIterator::register_type(module);
    AsyncFunction::register_type(module);
}

}  // namespace support::aio

namespace pybind11::detail {

// Functions bound with pybind11 return `support::aio::Coroutine` as a Python coroutine object.
template <>
struct type_caster<support::aio::Coroutine> {
    static constexpr auto name = const_name("collections.abc.Coroutine");
    static handle cast(support::aio::Coroutine&& coroutine, return_value_policy, handle) {
        return support::aio::detail::wrap(std::move(coroutine)).release();
    }
};

}  // namespace pybind11::detail
