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
// caller sees the exception type and text a Python coroutine would have raised; a
// StopIteration leaving the body becomes RuntimeError("coroutine raised
// StopIteration"), as PEP 479 makes every Python coroutine do.
//
// The object finalises as a Python coroutine does: dropped while suspended (its last
// reference gone, or collected in a cycle with the task that ran it), it is closed
// first, so GeneratorExit enters at the body's `co_await` and the body unwinds; an
// error of that close goes to the interpreter's unraisable hook. It takes part in the
// cycle collector with what its frame holds: the awaitable it is suspended on and the
// body's py::object parameters (the promise is handed the frame's parameter copies).
//
// Rules for coroutine bodies: take parameters by value (the frame outlives the
// caller's arguments); a Python object the body keeps across a `co_await` belongs in a
// parameter, where the collector sees it, not in a local; there is no `finally`, so
// undo state with RAII guards, which run on every way out (an error, cancellation,
// `close`); the GIL is held throughout, as in any coroutine.
#pragma once

#include "support/errors.hpp"
#include "support/python.hpp"

#include <structmember.h>

#include <algorithm>
#include <array>
#include <coroutine>
#include <exception>
#include <functional>
#include <new>
#include <string>
#include <type_traits>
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

// `co_await noting_cancellation(awaitable)` (below) and what it gives.
struct NotingCancellation {
    py::object awaitable;
};

struct Noted {
    py::object result;
    std::exception_ptr cancellation;  // the CancelledError the awaitable swallowed, if it did
};

struct NotingAwait : PythonAwait {
    std::exception_ptr cancellation;
    bool await_suspend(std::coroutine_handle<> handle);
    Noted await_resume();
};

struct Promise {
    // The frame's copies of the body's py::object parameters, for the cycle collector.
    static constexpr std::size_t max_parameters = 6;
    std::array<const py::handle*, max_parameters> parameters{};
    std::size_t parameter_count = 0;

    py::object result = py::none();
    std::exception_ptr error;      // the body's own unhandled exception
    py::object awaiting;           // iterator of the awaitable the body is suspended on
    py::object resumed_with;       // its result, handed to the body at `co_await`
    std::exception_ptr resumed_error;
    std::exception_ptr* cancellation_sink = nullptr;  // see `noting_cancellation`

    template <typename... Args>
    explicit Promise(const Args&... arguments) {
        static_assert((std::size_t{std::is_base_of_v<py::handle, Args>} + ... + 0) <= max_parameters,
                      "more py::object parameters than the promise keeps for the cycle collector");
        (hold(arguments), ...);
    }

    // Frames come from the interpreter's small-object allocator, as its own coroutines'
    // frames do; they are made and freed with the GIL held.
    static void* operator new(std::size_t size) {
        void* memory = PyMem_Malloc(size);
        if (memory == nullptr) throw std::bad_alloc();
        return memory;
    }
    static void operator delete(void* memory) noexcept { PyMem_Free(memory); }

    Coroutine get_return_object();
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    void return_value(py::object value) { result = std::move(value); }
    void unhandled_exception() { error = std::current_exception(); }

    PythonAwait await_transform(py::object awaitable) { return {this, std::move(awaitable)}; }
    PythonAwait await_transform(py::handle awaitable) {
        return {this, py::reinterpret_borrow<py::object>(awaitable)};
    }
    NotingAwait await_transform(NotingCancellation noting);

    int traverse(visitproc visit, void* arg) const {
        for (std::size_t i = 0; i < parameter_count; ++i) Py_VISIT(parameters[i]->ptr());
        Py_VISIT(awaiting.ptr());
        Py_VISIT(resumed_with.ptr());
        Py_VISIT(result.ptr());
        return 0;
    }

private:
    template <typename T>
    void hold(const T& argument) {
        if constexpr (std::is_base_of_v<py::handle, T>) parameters[parameter_count++] = &argument;
    }
};

// What `await x` iterates: x itself for a native coroutine, else x.__await__().
inline py::object awaitable_iterator(py::object awaitable) {
    if (PyCoro_CheckExact(awaitable.ptr())) return awaitable;
    PyAsyncMethods* async_methods = Py_TYPE(awaitable.ptr())->tp_as_async;
    if (async_methods == nullptr || async_methods->am_await == nullptr) {
        std::string type_name = py::str(py::type::handle_of(awaitable).attr("__name__"));
        raise(PyExc_TypeError, "object " + type_name + " can't be used in 'await' expression");
    }
    PyObject* iterator = async_methods->am_await(awaitable.ptr());
    if (iterator == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(iterator);
}

// Suspends with only the awaitable's iterator held (as `await` keeps only that); an
// object that cannot be awaited raises at the `co_await` instead.
inline bool PythonAwait::await_suspend(std::coroutine_handle<>) {
    try {
        promise->awaiting = awaitable_iterator(std::move(awaitable));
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

inline NotingAwait Promise::await_transform(NotingCancellation noting) {
    return {{this, std::move(noting.awaitable)}, nullptr};
}

inline bool NotingAwait::await_suspend(std::coroutine_handle<> handle) {
    promise->cancellation_sink = &cancellation;
    return PythonAwait::await_suspend(handle);
}

inline Noted NotingAwait::await_resume() {
    promise->cancellation_sink = nullptr;
    py::object result = PythonAwait::await_resume();
    return {std::move(result), std::move(cancellation)};
}

// Sets StopIteration(value) as the pending error, as a Python coroutine's return does, with
// no C++ exception on the way: from 3.12 on, an `await` steps an object of ours through
// `__next__`, so this is every request's path.
inline void set_stop_iteration(py::handle value) {
    if (!PyTuple_Check(value.ptr()) && !PyExceptionInstance_Check(value.ptr())) {
        PyErr_SetObject(PyExc_StopIteration, value.ptr());  // the interpreter makes the instance when asked
        return;
    }
    PyObject* stop = PyObject_CallOneArg(PyExc_StopIteration, value.ptr());
    if (stop == nullptr) return;
    PyErr_SetObject(PyExc_StopIteration, stop);
    Py_DECREF(stop);
}

}  // namespace detail

// `co_await noting_cancellation(awaitable)` awaits `awaitable` and gives a `Noted`: its
// result, and the CancelledError thrown in while the body waited on it when the awaitable
// swallowed that error and returned anyway (asyncio.wait_for does before 3.12 when the
// cancellation comes in the iteration its inner wait ends), so the body can still raise it.
inline detail::NotingCancellation noting_cancellation(py::object awaitable) { return {std::move(awaitable)}; }

// A C++ coroutine that Python awaits (see the note at the top).
class Coroutine {
public:
    using promise_type = detail::Promise;

    explicit Coroutine(std::coroutine_handle<promise_type> handle) : handle_(handle) {}
    Coroutine(Coroutine&& other) noexcept
        : handle_(std::exchange(other.handle_, {})), state_(std::exchange(other.state_, State::finished)) {}
    Coroutine& operator=(Coroutine&&) = delete;
    // Destroys the frame as it stands; the Python object closes a suspended body first.
    ~Coroutine() { release_frame(); }

    // One step with `value` sent in (or `thrown` raised at the body's `co_await`):
    // PYGEN_NEXT with what goes out to the event loop, or PYGEN_RETURN with the body's
    // result; the body's exception propagates.
    std::pair<PySendResult, py::object> step(py::object value, std::exception_ptr thrown) {
        if (state_ == State::running) raise(PyExc_ValueError, "coroutine already executing");
        if (state_ == State::finished) raise(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        if (state_ == State::created) {
            if (thrown) {  // like a Python coroutine thrown into before it ran: it ends with that error,
                finish();  // which before 3.12 also passes the StopIteration rule of `leave`
#if PY_VERSION_HEX < 0x030C0000
                leave(thrown);
#else
                std::rethrow_exception(thrown);
#endif
            }
            if (!value.is_none()) raise(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
        }
        Running running(state_);
        promise_type& promise = handle_.promise();
        if (thrown && promise.cancellation_sink && matches(thrown, from("asyncio", "CancelledError")))
            *promise.cancellation_sink = thrown;
        for (;;) {
            if (promise.awaiting) {
                py::object yielded;
                if (forward(promise, value, thrown, yielded)) return {PYGEN_NEXT, std::move(yielded)};
            } else if (thrown) {
                promise.resumed_error = thrown;
            }
            value = py::none();
            thrown = nullptr;
            handle_.resume();
            if (handle_.done()) {
                std::exception_ptr error = std::exchange(promise.error, nullptr);
                py::object result = std::move(promise.result);
                finish();  // frees the frame now, as a finished Python coroutine drops its frame
                if (error) leave(error);
                return {PYGEN_RETURN, std::move(result)};
            }
        }
    }

    // coroutine.close(): GeneratorExit enters the body; it must not wait again.
    void close() {
        if (state_ == State::running) raise(PyExc_ValueError, "coroutine already executing");
        if (state_ != State::suspended) {
            finish();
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

    bool suspended() const noexcept { return state_ == State::suspended; }

    // The Python objects the frame holds, for the cycle collector.
    int traverse(visitproc visit, void* arg) const { return handle_ ? handle_.promise().traverse(visit, arg) : 0; }

    // Drops the frame and what it holds (the collector breaking a cycle), unless the body runs.
    void clear() {
        if (state_ != State::running) finish();
    }

private:
    enum class State { created, suspended, running, finished };

    // Marks the body running for one step; suspended after it, unless the step finished it.
    struct Running {
        State& state;
        explicit Running(State& s) : state(s) { state = State::running; }
        ~Running() {
            if (state == State::running) state = State::suspended;
        }
    };

    // Raises what the body raised; a StopIteration would read as its return, so it
    // leaves as RuntimeError with the StopIteration as its cause.
    [[noreturn]] static void leave(std::exception_ptr error) {
        try {
            std::rethrow_exception(error);
        } catch (py::error_already_set& raised) {
            if (!raised.matches(PyExc_StopIteration)) throw;
            py::raise_from(raised, PyExc_RuntimeError, "coroutine raised StopIteration");
            throw py::error_already_set();
        }
    }

    // Drives the awaited iterator one step. Returns true with `yielded` set when it
    // yielded; otherwise it has finished and its outcome waits for the body.
    static bool forward(promise_type& promise, const py::object& value, const std::exception_ptr& thrown,
                        py::object& yielded) {
        py::object iterator = promise.awaiting;
        try {
            if (thrown && matches(thrown, PyExc_GeneratorExit)) {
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

    static bool matches(const std::exception_ptr& thrown, py::handle type) {
        try {
            std::rethrow_exception(thrown);
        } catch (py::error_already_set& error) {
            return error.matches(type);
        } catch (...) {
            return false;
        }
    }

    void finish() {
        state_ = State::finished;
        release_frame();
    }

    void release_frame() {
        if (handle_) std::exchange(handle_, {}).destroy();
    }

    std::coroutine_handle<promise_type> handle_;
    State state_ = State::created;
};

namespace detail {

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

// The Python coroutine object around a Coroutine. A plain C-API type rather than a
// pybind11 class: the event loop steps it through the `am_send` slot, with no method
// dispatch and no StopIteration object per result, and it needs the collector's slots.
struct CoroutineObject {
    PyObject_HEAD
    Coroutine coroutine;
};

inline PyTypeObject*& coroutine_type() {
    static PyTypeObject* type = nullptr;  // one per module: the header is compiled into each
    return type;
}

inline Coroutine& coroutine_of(PyObject* self) { return reinterpret_cast<CoroutineObject*>(self)->coroutine; }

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
    if (outcome.first == PYGEN_RETURN) {
        set_stop_iteration(outcome.second);
        return nullptr;
    }
    return outcome.second.release().ptr();
}

inline PyObject* coroutine_send(PyObject* self, PyObject* value) {
    return guarded<PyObject*>(nullptr, [&] {
        return step_result(coroutine_of(self).step(py::reinterpret_borrow<py::object>(value), nullptr));
    });
}

// `__next__`: as a generator's, an end with None sets no error at all (the iterator
// protocol's plain end), any other result leaves as StopIteration(result).
inline PyObject* coroutine_next(PyObject* self) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        auto outcome = coroutine_of(self).step(py::none(), nullptr);
        if (outcome.first == PYGEN_RETURN && outcome.second.is_none()) return nullptr;
        return step_result(std::move(outcome));
    });
}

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

// As the interpreter finalises a suspended coroutine: close it, and report an error of
// the close to the unraisable hook, with whatever error was pending kept as it was.
inline void coroutine_finalize(PyObject* self) {
    if (!coroutine_of(self).suspended()) return;
    py::error_scope pending;
    PyObject* closed = coroutine_close(self, nullptr);
    if (closed == nullptr) {
        PyErr_WriteUnraisable(self);
    } else {
        Py_DECREF(closed);
    }
}

inline int coroutine_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    return coroutine_of(self).traverse(visit, arg);
}

inline int coroutine_clear(PyObject* self) {
    coroutine_of(self).clear();
    return 0;
}

inline void coroutine_dealloc(PyObject* self) {
    if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // the finaliser resurrected it
    PyObject_GC_UnTrack(self);
    PyTypeObject* type = Py_TYPE(self);
    coroutine_of(self).~Coroutine();
    type->tp_free(self);
    Py_DECREF(type);
}

// `<module>.<name>` as a type name, kept for the process (type specs point at it).
inline const char* type_name(py::module_& module, const char* name) {
    auto* qualified = new std::string(py::str(module.attr("__name__")).cast<std::string>() + "." + name);
    return qualified->c_str();
}

inline void register_coroutine_type(py::module_& module) {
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
        {Py_tp_finalize, reinterpret_cast<void*>(coroutine_finalize)},
        {Py_tp_traverse, reinterpret_cast<void*>(coroutine_traverse)},
        {Py_tp_clear, reinterpret_cast<void*>(coroutine_clear)},
        {Py_tp_dealloc, reinterpret_cast<void*>(coroutine_dealloc)},
        {0, nullptr},
    };
    static PyType_Spec spec = {type_name(module, "_Coroutine"), sizeof(CoroutineObject), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION |
                                   Py_TPFLAGS_IMMUTABLETYPE,
                               slots};
    PyObject* type = PyType_FromSpec(&spec);
    if (type == nullptr) throw py::error_already_set();
    coroutine_type() = reinterpret_cast<PyTypeObject*>(type);  // kept for the process
}

// A new Python coroutine object that owns `coroutine`.
inline py::object wrap(Coroutine&& coroutine) {
    PyTypeObject* type = coroutine_type();
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) throw py::error_already_set();
    new (&coroutine_of(self)) Coroutine(std::move(coroutine));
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

// One parameter of an AsyncFunction: its name, its annotation as a text (readers such
// as FastAPI resolve it in the module's namespace, `__globals__`) and its default.
struct Parameter {
    const char* name;
    const char* annotation = nullptr;
    py::object default_value = py::object();
};

// The arguments of one call of an AsyncFunction, in parameter order, borrowed for as long
// as the body takes to make its coroutine: the body keeps what it needs in its parameters.
class Arguments {
public:
    static constexpr std::size_t max_size = 8;

    py::object operator[](std::size_t index) const { return py::reinterpret_borrow<py::object>(items_[index]); }

    // All of them as one tuple, for a body that takes them so.
    operator py::tuple() const {
        py::tuple tuple(size_);
        for (std::size_t i = 0; i < size_; ++i) PyTuple_SET_ITEM(tuple.ptr(), i, Py_NewRef(items_[i]));
        return tuple;
    }

private:
    friend class AsyncFunction;
    std::array<PyObject*, max_size> items_{};
    std::size_t size_ = 0;
};

// An `async def` of a module or of one of its classes: a callable that asyncio, inspect
// and FastAPI take for a coroutine function, with a real `inspect.signature`, a
// `__code__` that carries the coroutine flag (what `inspect.iscoroutinefunction` reads
// before 3.12) and the descriptor of a function, so it binds as a method. Calling it
// binds the arguments as Python binds a function's and returns the body's coroutine,
// not yet started; the body gets the arguments in parameter order.
class AsyncFunction {
public:
    using Body = std::function<Coroutine(const Arguments& arguments)>;

    // `async def <name>(...)` at the top of `module`; returns it.
    static py::object define(py::module_& module, const char* name, std::initializer_list<Parameter> parameters,
                             Body body) {
        py::object function = make(module, name, name, parameters, std::move(body));
        module.attr(name) = function;
        return function;
    }

    // `async def <name>(self, ...)` in the body of `cls`, a class of `module`; returns it.
    static py::object define_method(py::module_& module, py::handle cls, const char* name,
                                    std::initializer_list<Parameter> parameters, Body body) {
        std::string qualname = py::str(cls.attr("__qualname__")).cast<std::string>() + "." + name;
        py::object function = make(module, name, qualname, parameters, std::move(body));
        cls.attr(name) = function;
        return function;
    }

    static void register_type(py::module_& module) {
        static PyMemberDef members[] = {
            {"__dictoffset__", T_PYSSIZET, offsetof(Object, dict), READONLY, nullptr},
            {"__vectorcalloffset__", T_PYSSIZET, offsetof(Object, vectorcall), READONLY, nullptr},
            {nullptr, 0, 0, 0, nullptr},
        };
        static PyGetSetDef getset[] = {
            {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
            {nullptr, nullptr, nullptr, nullptr, nullptr},
        };
        static PyType_Slot slots[] = {
            {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
            {Py_tp_descr_get, reinterpret_cast<void*>(descriptor_get)},
            {Py_tp_members, members},
            {Py_tp_getset, getset},
            {Py_tp_traverse, reinterpret_cast<void*>(traverse)},
            {Py_tp_clear, reinterpret_cast<void*>(clear)},
            {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
            {0, nullptr},
        };
        // METHOD_DESCRIPTOR: `obj.method(...)` calls it with `obj` first, with no bound
        // method made per call, as for a Python function; the interpreter specialises such
        // a call site only for a descriptor of an immutable type.
        static PyType_Spec spec = {detail::type_name(module, "_AsyncFunction"), sizeof(Object), 0,
                                   Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                                       Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_DISALLOW_INSTANTIATION |
                                       Py_TPFLAGS_IMMUTABLETYPE,
                                   slots};
        PyObject* type = PyType_FromSpec(&spec);
        if (type == nullptr) throw py::error_already_set();
        function_type() = reinterpret_cast<PyTypeObject*>(type);  // kept for the process
    }

private:
    struct Bound {
        py::str name;  // interned, so keywords usually match by identity
        py::object default_value;
    };

    struct Object {
        PyObject_HEAD
        vectorcallfunc vectorcall;
        PyObject* dict;
        AsyncFunction* function;
    };

    AsyncFunction(std::string qualname, std::vector<Bound> parameters, Body body)
        : qualname_(std::move(qualname)), parameters_(std::move(parameters)), body_(std::move(body)) {}

    static PyTypeObject*& function_type() {
        static PyTypeObject* type = nullptr;  // one per module, as the coroutine type
        return type;
    }

    static AsyncFunction& function_of(PyObject* self) { return *reinterpret_cast<Object*>(self)->function; }

    static py::object make(py::module_& module, const char* name, const std::string& qualname,
                           std::initializer_list<Parameter> parameters, Body body) {
        py::object inspect = py::reinterpret_borrow<py::object>(import("inspect"));
        py::object kind = inspect.attr("Parameter").attr("POSITIONAL_OR_KEYWORD");
        py::object empty = inspect.attr("Parameter").attr("empty");
        py::list signature_parameters;
        py::list defaults;
        py::dict annotations;
        if (parameters.size() > Arguments::max_size) raise(PyExc_SystemError, qualname + " has too many parameters");
        std::vector<Bound> bound;
        std::string names;
        for (const Parameter& parameter : parameters) {
            py::object annotation = parameter.annotation ? py::object(py::str(parameter.annotation)) : empty;
            py::object default_value = parameter.default_value ? parameter.default_value : empty;
            signature_parameters.append(inspect.attr("Parameter")(parameter.name, kind, "default"_a = default_value,
                                                                  "annotation"_a = annotation));
            if (parameter.default_value) defaults.append(parameter.default_value);
            if (parameter.annotation) annotations[parameter.name] = annotation;
            bound.push_back({py::reinterpret_steal<py::str>(PyUnicode_InternFromString(parameter.name)),
                             parameter.default_value});
            names += names.empty() ? parameter.name : std::string(", ") + parameter.name;
        }

        PyTypeObject* type = function_type();
        PyObject* self = type->tp_alloc(type, 0);
        if (self == nullptr) throw py::error_already_set();
        py::object function = py::reinterpret_steal<py::object>(self);
        auto* object = reinterpret_cast<Object*>(self);
        object->function = new AsyncFunction(qualname, std::move(bound), std::move(body));
        object->vectorcall = vectorcall;

        function.attr("__name__") = name;
        function.attr("__qualname__") = qualname;
        function.attr("__module__") = module.attr("__name__");
        function.attr("__doc__") = py::none();
        function.attr("__globals__") = module.attr("__dict__");
        function.attr("__signature__") = inspect.attr("Signature")(signature_parameters);
        function.attr("__defaults__") = defaults.empty() ? py::object(py::none()) : py::object(py::tuple(defaults));
        function.attr("__kwdefaults__") = py::none();
        function.attr("__annotations__") = annotations;
        function.attr("__code__") = coroutine_code(module, name, qualname, names);
        return function;
    }

    // The code object of `async def <name>(<names>): pass`: never run, it carries the
    // flags and the parameter names of this function for readers of `__code__`.
    static py::object coroutine_code(py::module_& module, const char* name, const std::string& qualname,
                                     const std::string& names) {
        std::string source = std::string("async def ") + name + "(" + names + "):\n    pass\n";
        py::object filename = py::getattr(module, "__file__", module.attr("__name__"));
        py::object compiled = from("builtins", "compile")(source, filename, "exec");
        for (py::handle constant : compiled.attr("co_consts"))
            if (PyCode_Check(constant.ptr())) return constant.attr("replace")("co_qualname"_a = qualname);
        raise(PyExc_SystemError, "no code object for " + qualname);
    }

    // The arguments in parameter order, bound as the interpreter binds a function's
    // positional-or-keyword parameters, with its TypeError texts.
    Arguments bind(PyObject* const* args, Py_ssize_t given, PyObject* keywords) const {
        // The interpreter's order of checks: keywords, then the positional count, then
        // what is missing.
        Arguments bound;
        bound.size_ = parameters_.size();
        const auto count = static_cast<Py_ssize_t>(bound.size_);
        std::copy(args, args + std::min(given, count), bound.items_.begin());
        const Py_ssize_t keyword_count = keywords == nullptr ? 0 : PyTuple_GET_SIZE(keywords);
        for (Py_ssize_t k = 0; k < keyword_count; ++k) {
            PyObject* keyword = PyTuple_GET_ITEM(keywords, k);
            Py_ssize_t index = position_of(keyword);
            if (index < 0) fail(qualname_ + "() got an unexpected keyword argument '" + text(keyword) + "'");
            if (bound.items_[index] != nullptr)
                fail(qualname_ + "() got multiple values for argument '" + text(keyword) + "'");
            bound.items_[index] = args[given + k];
        }
        if (given > count) too_many_positional(given);
        std::vector<std::string> missing;
        for (Py_ssize_t i = given; i < count; ++i) {
            if (bound.items_[i] != nullptr) continue;
            const Bound& parameter = parameters_[static_cast<std::size_t>(i)];
            if (parameter.default_value) {
                bound.items_[i] = parameter.default_value.ptr();
            } else {
                missing.push_back("'" + text(parameter.name) + "'");
            }
        }
        if (!missing.empty()) missing_arguments(missing);
        return bound;
    }

    Py_ssize_t position_of(PyObject* keyword) const {
        for (std::size_t i = 0; i < parameters_.size(); ++i)
            if (parameters_[i].name.ptr() == keyword) return static_cast<Py_ssize_t>(i);
        for (std::size_t i = 0; i < parameters_.size(); ++i)
            if (PyUnicode_Compare(parameters_[i].name.ptr(), keyword) == 0) return static_cast<Py_ssize_t>(i);
        return -1;
    }

    [[noreturn]] void too_many_positional(Py_ssize_t given) const {
        std::size_t required = 0;
        for (const Bound& parameter : parameters_) required += parameter.default_value ? 0 : 1;
        std::size_t count = parameters_.size();
        std::string takes = required < count ? "from " + std::to_string(required) + " to " + std::to_string(count)
                                             : std::to_string(count);
        bool plural = required < count || count != 1;
        fail(qualname_ + "() takes " + takes + " positional argument" + (plural ? "s" : "") + " but " +
             std::to_string(given) + (given == 1 ? " was" : " were") + " given");
    }

    // "f() missing 2 required positional arguments: 'a' and 'b'", as the interpreter says it.
    [[noreturn]] void missing_arguments(const std::vector<std::string>& names) const {
        std::string listed;
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (i > 0) listed += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
            listed += names[i];
        }
        fail(qualname_ + "() missing " + std::to_string(names.size()) + " required positional argument" +
             (names.size() == 1 ? "" : "s") + ": " + listed);
    }

    [[noreturn]] static void fail(const std::string& message) { raise(PyExc_TypeError, message); }

    static std::string text(py::handle name) { return py::str(name).cast<std::string>(); }

    static PyObject* vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* keywords) {
        return detail::guarded<PyObject*>(nullptr, [&] {
            AsyncFunction& function = function_of(self);
            return detail::wrap(function.body_(function.bind(args, PyVectorcall_NARGS(nargsf), keywords)))
                .release()
                .ptr();
        });
    }

    // As a function's `__get__`: bound to an instance it is a method, else itself.
    static PyObject* descriptor_get(PyObject* self, PyObject* instance, PyObject*) {
        if (instance == nullptr || instance == Py_None) return Py_NewRef(self);
        return PyMethod_New(self, instance);
    }

    static int traverse(PyObject* self, visitproc visit, void* arg) {
        Py_VISIT(Py_TYPE(self));
        Py_VISIT(reinterpret_cast<Object*>(self)->dict);
        return 0;
    }

    static int clear(PyObject* self) {
        Py_CLEAR(reinterpret_cast<Object*>(self)->dict);
        return 0;
    }

    static void dealloc(PyObject* self) {
        PyObject_GC_UnTrack(self);
        clear(self);
        delete reinterpret_cast<Object*>(self)->function;
        PyTypeObject* type = Py_TYPE(self);
        type->tp_free(self);
        Py_DECREF(type);
    }

    std::string qualname_;
    std::vector<Bound> parameters_;
    Body body_;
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
