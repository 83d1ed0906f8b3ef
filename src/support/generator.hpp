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

[[noreturn]] inline void stop_iteration() {
    PyErr_SetNone(PyExc_StopIteration);
    throw py::error_already_set();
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

    // gen.send(value); `__next__` is send(None).
    py::object send(py::object value) {
        if (state_ == State::created && !value.is_none())
            raise(PyExc_TypeError, "can't send non-None value to a just-started generator");
        return resume(std::move(value), nullptr);
    }

    // gen.throw(type[, value]): the exception enters where the body waits.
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
            resume(py::none(), thrown_exception(PyExc_GeneratorExit, py::none()));
        } catch (py::error_already_set& error) {
            if (error.matches(PyExc_GeneratorExit) || error.matches(PyExc_StopIteration)) return;
            throw;
        }
        raise(PyExc_RuntimeError, "generator ignored GeneratorExit");
    }

    // Makes the Python type once per module (module-local, so modules never share it).
    static void register_type(py::module_& module) {
        py::class_<Generator>(module, "_Generator", py::module_local())
            .def("__iter__", [](py::object self) { return self; })
            .def("__next__", [](Generator& self) { return self.send(py::none()); })
            .def("send", &Generator::send, py::arg("value"))
            .def("throw",
                 [](Generator& self, py::object type, py::object value, py::object /*traceback*/) {
                     return self.throw_(type, value);
                 },
                 py::arg("type"), py::arg("value") = py::none(), py::arg("traceback") = py::none())
            .def("close", &Generator::close);
        detail::hide_type(module, "_Generator");
    }

private:
    enum class State { created, suspended, running, finished };

    py::object resume(py::object sent, std::exception_ptr thrown) {
        if (state_ == State::running) raise(PyExc_ValueError, "generator already executing");
        if (state_ == State::finished || (state_ == State::created && thrown)) {
            // Like a Python generator that has ended, or is thrown into before it ran.
            finish();
            if (thrown) std::rethrow_exception(thrown);
            detail::stop_iteration();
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
        if (!error) detail::stop_iteration();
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
}  // namespace detail

}  // namespace support
