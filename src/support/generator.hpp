// Python generators written as C++ coroutines: the body `co_yield`s what the consumer receives.
//
// NOTE [generators in C++]
// A C++ function returning `support::Generator` is a coroutine whose body may
// `co_yield` py::objects. Returned to Python it is an iterator with the generator
// protocol (`__iter__`, `__next__`, `send`, `throw`, `close`) and behaves like a
// generator function's result: the call runs nothing; each request runs the body to
// its next `co_yield`, whose value the request returns; a `co_yield` evaluates to the
// value sent in (None for `__next__`). When the body ends the request raises
// StopIteration, when it raises the request raises the same error, and either way the
// generator is finished: later requests raise StopIteration. `throw` raises the given
// exception at the `co_yield` the body waits at; `close`, and dropping a suspended
// generator, raise GeneratorExit there, so the body unwinds through its RAII guards
// the way a Python generator runs its `finally` blocks.
//
// Rules for bodies: take parameters by value (the frame outlives the call that made
// it); there is no `finally`, so undo state with RAII guards (they run on every way
// out: the end, an error, `close`); the GIL is held throughout.
#pragma once

#include "support/errors.hpp"
#include "support/python.hpp"

#include <coroutine>
#include <exception>
#include <new>
#include <string>
#include <utility>

namespace support {

class Generator;

namespace detail {

struct GeneratorPromise;

// The suspension at one `co_yield`: resumes with the sent value or the thrown error.
struct YieldPoint {
    GeneratorPromise* promise;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<>) const noexcept {}
    py::object await_resume() const;
};

struct GeneratorPromise {
    py::object yielded;
    py::object sent;
    std::exception_ptr thrown;  // raised at the `co_yield` on resumption
    std::exception_ptr error;   // the body's own unhandled exception

    Generator get_return_object();
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    YieldPoint yield_value(py::object value) {
        yielded = std::move(value);
        return {this};
    }
    void return_void() noexcept {}
    void unhandled_exception() noexcept { error = std::current_exception(); }
};

inline py::object YieldPoint::await_resume() const {
    if (promise->thrown) std::rethrow_exception(std::exchange(promise->thrown, nullptr));
    return std::exchange(promise->sent, py::object());
}

}  // namespace detail

// A C++ coroutine that Python iterates as a generator (see the note at the top).
class Generator {
public:
    using promise_type = detail::GeneratorPromise;

    explicit Generator(std::coroutine_handle<promise_type> handle) : handle_(handle) {}
    Generator(Generator&& other) noexcept
        : handle_(std::exchange(other.handle_, {})), state_(std::exchange(other.state_, State::finished)) {}
    Generator& operator=(Generator&&) = delete;

    // Like a dropped Python generator: a body suspended at a `co_yield` is closed first.
    ~Generator() {
        if (state_ == State::suspended) {
            try {
                close();
            } catch (py::error_already_set& error) {
                error.discard_as_unraisable("closing a dropped generator");
            } catch (...) {
            }
        }
        if (handle_) handle_.destroy();
    }

    // gen.send(value), `__next__` being send(None): the value of the body's next `co_yield`,
    // or no object once the body has ended (the caller raises StopIteration for that).
    py::object send(py::object value) {
        if (state_ == State::created && !value.is_none())
            raise(PyExc_TypeError, "can't send non-None value to a just-started generator");
        return resume(std::move(value), nullptr);
    }

    // gen.throw(type[, value]): the exception enters where the body waits; results as send's.
    py::object throw_(py::handle type, py::handle value) {
        return resume(py::none(), thrown_exception(type, value));
    }

    // gen.close(): GeneratorExit enters the body, which must not yield again.
    void close() {
        if (state_ == State::running) raise(PyExc_ValueError, "generator already executing");
        if (state_ != State::suspended) {
            finish();
            return;
        }
        try {
            if (!resume(py::none(), thrown_exception(PyExc_GeneratorExit, py::none()))) return;
        } catch (py::error_already_set& error) {
            if (error.matches(PyExc_GeneratorExit)) return;
            throw;
        }
        raise(PyExc_RuntimeError, "generator ignored GeneratorExit");
    }

    // Makes the Python type once per module (each module compiles its own copy of this header).
    static void register_type(py::module_& module);

private:
    enum class State { created, suspended, running, finished };

    py::object resume(py::object sent, std::exception_ptr thrown) {
        if (state_ == State::running) raise(PyExc_ValueError, "generator already executing");
        if (state_ == State::finished || (state_ == State::created && thrown)) {
            // Like a Python generator that has ended, or is thrown into before it ran.
            finish();
            if (thrown) std::rethrow_exception(thrown);
            return py::object();
        }
        promise_type& promise = handle_.promise();
        promise.sent = std::move(sent);
        promise.thrown = std::move(thrown);
        state_ = State::running;
        handle_.resume();
        if (!handle_.done()) {
            state_ = State::suspended;
            return std::exchange(promise.yielded, py::object());
        }
        std::exception_ptr error = std::exchange(promise.error, nullptr);
        finish();  // frees the frame now, as a finished Python generator drops its frame
        if (!error) return py::object();
        try {
            std::rethrow_exception(error);
        } catch (py::error_already_set& raised) {
            // A StopIteration leaving the body would read as the end of the iteration.
            if (!raised.matches(PyExc_StopIteration)) throw;
            py::raise_from(raised, PyExc_RuntimeError, "generator raised StopIteration");
            throw py::error_already_set();
        }
    }

    void finish() {
        state_ = State::finished;
        if (handle_) std::exchange(handle_, {}).destroy();
    }

    std::coroutine_handle<promise_type> handle_;
    State state_ = State::created;
};

namespace detail {
inline Generator GeneratorPromise::get_return_object() {
    return Generator(std::coroutine_handle<GeneratorPromise>::from_promise(*this));
}

// The Python object around a Generator. A plain C-API type rather than a pybind11 class: each
// event request comes in through the iterator slot, with no method lookup, no argument
// dispatch and no StopIteration object at the end, as a Python generator's does.
struct GeneratorObject {
    PyObject_HEAD
    Generator generator;
};

inline PyTypeObject*& generator_type() {
    static PyTypeObject* type = nullptr;  // one per module: the header is compiled into each
    return type;
}

inline Generator& generator_of(PyObject* self) { return reinterpret_cast<GeneratorObject*>(self)->generator; }

// A slot's result: what `body` returns, or null with its C++ exception as the pending error.
template <typename Body>
PyObject* slot_result(Body&& body) {
    try {
        return body();
    } catch (...) {
        current_python_error().restore();
        return nullptr;
    }
}

// A method's result: a yielded value, or StopIteration once the body has ended.
inline PyObject* yielded_or_stop(py::object yielded) {
    if (!yielded) PyErr_SetNone(PyExc_StopIteration);
    return yielded.release().ptr();
}

// `__next__`: an end sets no error at all, the iterator protocol's plain end.
inline PyObject* generator_next(PyObject* self) {
    return slot_result([&] { return generator_of(self).send(py::none()).release().ptr(); });
}

inline PyObject* generator_send(PyObject* self, PyObject* value) {
    return slot_result([&] {
        return yielded_or_stop(generator_of(self).send(py::reinterpret_borrow<py::object>(value)));
    });
}

// throw(exception) or the older throw(type, value[, traceback]).
inline PyObject* generator_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    return slot_result([&] {
        if (nargs < 1) raise(PyExc_TypeError, "throw expected at least 1 argument, got 0");
        if (nargs > 3) raise(PyExc_TypeError, "throw expected at most 3 arguments, got " + std::to_string(nargs));
        return yielded_or_stop(generator_of(self).throw_(args[0], nargs > 1 ? args[1] : Py_None));
    });
}

inline PyObject* generator_close(PyObject* self, PyObject*) {
    return slot_result([&] {
        generator_of(self).close();
        return py::none().release().ptr();
    });
}

inline PyObject* generator_self(PyObject* self) { return Py_NewRef(self); }

// Dropping a suspended generator closes it (see ~Generator); an error already pending, as
// when the object goes with a frame that an error unwinds, is kept as it was.
inline void generator_dealloc(PyObject* self) {
    py::error_scope pending;
    PyTypeObject* type = Py_TYPE(self);
    generator_of(self).~Generator();
    type->tp_free(self);
    Py_DECREF(type);
}

// A new Python generator object that owns `generator`.
inline py::object wrap(Generator&& generator) {
    PyTypeObject* type = generator_type();
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) throw py::error_already_set();
    new (&generator_of(self)) Generator(std::move(generator));
    return py::reinterpret_steal<py::object>(self);
}
}  // namespace detail

inline void Generator::register_type(py::module_& module) {
    static PyMethodDef methods[] = {
        {"send", reinterpret_cast<PyCFunction>(detail::generator_send), METH_O, nullptr},
        {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(detail::generator_throw)),
         METH_FASTCALL, nullptr},
        {"close", detail::generator_close, METH_NOARGS, nullptr},
        {nullptr, nullptr, 0, nullptr},
    };
    static PyType_Slot slots[] = {
        {Py_tp_iter, reinterpret_cast<void*>(detail::generator_self)},
        {Py_tp_iternext, reinterpret_cast<void*>(detail::generator_next)},
        {Py_tp_methods, methods},
        {Py_tp_dealloc, reinterpret_cast<void*>(detail::generator_dealloc)},
        {0, nullptr},
    };
    // `<module>._Generator`, kept for the process as the spec points at it.
    static const std::string* name =
        new std::string(py::str(module.attr("__name__")).cast<std::string>() + "._Generator");
    static PyType_Spec spec = {name->c_str(), sizeof(detail::GeneratorObject), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
                               slots};
    PyObject* type = PyType_FromSpec(&spec);
    if (type == nullptr) throw py::error_already_set();
    detail::generator_type() = reinterpret_cast<PyTypeObject*>(type);  // kept for the process
}

}  // namespace support

namespace pybind11::detail {

// Functions bound with pybind11 return `support::Generator` as a Python generator object.
template <>
struct type_caster<support::Generator> {
    static constexpr auto name = const_name("collections.abc.Generator");
    static handle cast(support::Generator&& generator, return_value_policy, handle) {
        return support::detail::wrap(std::move(generator)).release();
    }
};

}  // namespace pybind11::detail
