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

// An exception instance (or class) as a pending C++ exception of the body.
inline std::exception_ptr as_exception(py::handle exception) {
    PyObject* instance = exception.ptr();
    py::object created;
    if (PyExceptionClass_Check(instance)) {
        created = py::reinterpret_borrow<py::object>(exception)();
        instance = created.ptr();
    }
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(instance)), instance);
    return std::make_exception_ptr(py::error_already_set());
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

    // coroutine.send(value): one step; returns what is yielded to the event loop, or
    // raises StopIteration(result) / the body's exception when it ends.
    py::object send(py::object value) { return step(std::move(value), nullptr); }

    // coroutine.throw(exception): the exception enters where the body waits.
    py::object throw_(py::object type, py::object value) {
        py::object exception = type;
        if (PyExceptionClass_Check(type.ptr()) && !value.is_none()) {
            exception = PyObject_TypeCheck(value.ptr(), reinterpret_cast<PyTypeObject*>(type.ptr()))
                            ? value
                            : type(value);
        }
        return step(py::none(), detail::as_exception(exception));
    }

    // coroutine.close(): GeneratorExit enters the body; it must not wait again.
    void close() {
        if (!handle_ || handle_.done() || !started_) {
            finished_ = true;
            return;
        }
        try {
            step(py::none(), detail::as_exception(PyExc_GeneratorExit));
        } catch (py::error_already_set& error) {
            if (error.matches(PyExc_GeneratorExit) || error.matches(PyExc_StopIteration)) return;
            throw;
        }
        raise(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
    }

    // Make the Python type once per module (module-local, so modules never share it).
    static void register_type(py::module_& module) {
        py::class_<Coroutine>(module, "_Coroutine", py::module_local())
            .def("__await__", [](py::object self) { return self; })
            .def("__iter__", [](py::object self) { return self; })
            .def("__next__", [](Coroutine& self) { return self.send(py::none()); })
            .def("send", &Coroutine::send)
            .def("throw",
                 [](Coroutine& self, py::object type, py::object value, py::object /*traceback*/) {
                     return self.throw_(std::move(type), std::move(value));
                 },
                 py::arg("type"), py::arg("value") = py::none(), py::arg("traceback") = py::none())
            .def("close", &Coroutine::close);
        // The type is an implementation detail, not a name of the module.
        py::delattr(module, "_Coroutine");
    }

private:
    py::object step(py::object value, std::exception_ptr thrown) {
        if (finished_ || !handle_ || handle_.done())
            raise(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        if (running_) raise(PyExc_ValueError, "coroutine already executing");
        running_ = true;
        struct Reset { bool& flag; ~Reset() { flag = false; } } reset{running_};

        promise_type& promise = handle_.promise();
        if (!started_ && thrown) {  // like a Python coroutine thrown into before it ran
            finished_ = true;
            std::rethrow_exception(thrown);
        }
        for (;;) {
            if (promise.awaiting) {
                py::object yielded;
                if (forward(promise, value, thrown, yielded)) return yielded;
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
                detail::raise_stop_iteration(promise.result);
            }
        }
    }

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
        py::delattr(module, "_AsyncIterator");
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
        py::delattr(module, "_AsyncFunction");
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
    Coroutine::register_type(module);
    AsyncIterator::register_type(module);
    AsyncFunction::register_type(module);
}

}  // namespace support::aio
