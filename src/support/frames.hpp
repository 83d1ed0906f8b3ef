// C++20 coroutine frames stepped as the interpreter steps a generator's, coroutine's or async
// generator's frame: one state machine for send, throw and close.
//
// NOTE [bodies in C++]
// A C++ function returning `support::Coroutine`, `support::Generator` or
// `support::AsyncGenerator` is the body of what a Python function with `await` or `yield`
// returns. A coroutine body may `co_await` any Python awaitable and `co_return` a py::object;
// a generator body `co_yield`s py::objects (a `co_yield` gives the value sent in, None for
// `__next__`); an async generator body does both and returns nothing. What an awaited
// iterator yields (a Future for the event loop) goes out unchanged and what the caller sends
// or throws (CancelledError included) goes in, exactly as `yield from` does; a Python error
// raised where the body waits surfaces as py::error_already_set and leaves the body the same
// way, a StopIteration leaving the body becomes RuntimeError (PEP 479).
//
// Rules for bodies: take parameters by value (the frame outlives the call); a Python object
// the body keeps across a suspension belongs in a parameter or a `support::Local`, where the
// cycle collector sees it, not in a plain local; no `co_await` or `co_yield` in a `catch`
// block (C++ has none), so a `finally` is a `catch (...)` that cleans up and rethrows plus the
// same clean-up after the `try`; inside a `catch` that raises a new Python error, hold a `support::Handling` so the
// new error gets the handled one as `__context__`; the GIL is held throughout.
#pragma once

#include "support/awaiting.hpp"
#include "support/errors.hpp"
#include "support/python.hpp"

#include <array>
#include <coroutine>
#include <exception>
#include <new>
#include <type_traits>
#include <utility>

namespace support {

enum class Kind { coroutine, generator, async_generator };

template <Kind kind>
class Body;
using Coroutine = Body<Kind::coroutine>;
using Generator = Body<Kind::generator>;
using AsyncGenerator = Body<Kind::async_generator>;

class Local;  // a local of a body that the cycle collector sees (below)

namespace detail {

// What every body's frame holds for the state machine, besides the body's own locals.
struct PromiseBase {
    // The frame's copies of the body's py::object parameters, for the cycle collector.
    static constexpr std::size_t max_parameters = 8;
    std::array<const py::handle*, max_parameters> parameters{};
    std::size_t parameter_count = 0;

    py::object result;           // what the body returned
    std::exception_ptr error;    // the body's own unhandled exception
    py::object awaiting;         // the iterator of the awaitable the body is suspended on
    py::object out;              // what leaves the step: the body's `co_yield` or the iterator's yield
    bool at_yield = false;       // suspended at a `co_yield` (else at a `co_await`, or not started)
    py::object resumed_with;     // what the suspension point gives the body
    std::exception_ptr resumed_error;  // or raises in it

    // Frames come from the interpreter's small-object allocator, as its own frames do; they
    // are made and freed with the GIL held.
    static void* operator new(std::size_t size) {
        void* memory = PyMem_Malloc(size);
        if (memory == nullptr) throw std::bad_alloc();
        return memory;
    }
    static void operator delete(void* memory) noexcept { PyMem_Free(memory); }

    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    void unhandled_exception() noexcept { error = std::current_exception(); }

    Local* locals = nullptr;  // the body's `support::Local`s alive now, newest first

    int traverse(visitproc visit, void* arg) const;
    int traverse_state(visitproc visit, void* arg) const {
        for (std::size_t i = 0; i < parameter_count; ++i) Py_VISIT(parameters[i]->ptr());
        Py_VISIT(result.ptr());
        Py_VISIT(awaiting.ptr());
        Py_VISIT(out.ptr());
        Py_VISIT(resumed_with.ptr());
        return 0;
    }

    // The value or the error at the suspension point the body resumes from.
    py::object resumed() {
        if (resumed_error) std::rethrow_exception(std::exchange(resumed_error, nullptr));
        return std::exchange(resumed_with, py::object());
    }

    template <typename... Arguments>
    void hold(const Arguments&... arguments) {
        static_assert((std::size_t{std::is_base_of_v<py::handle, Arguments>} + ... + 0) <= max_parameters,
                      "more py::object parameters than the frame keeps for the cycle collector");
        (hold_one(arguments), ...);
    }

private:
    template <typename T>
    void hold_one(const T& argument) {
        if constexpr (std::is_base_of_v<py::handle, T>) parameters[parameter_count++] = &argument;
    }
};

}  // namespace detail

// What `co_await support::this_frame` gives a body: its own frame (no suspension).
class ThisFrame {
public:
    detail::PromiseBase* promise = nullptr;
};
struct ThisFrameRequest {};
inline constexpr ThisFrameRequest this_frame{};

// A Python object that a body keeps across its suspensions in a local (an iterator, a model):
// the frame's traversal reports it, so a cycle through it is collected. Made in the body as
// `support::Local iterator(co_await support::this_frame, value);`; it lets go when it goes
// out of scope or the frame is freed.
class Local {
public:
    Local(ThisFrame frame, py::object value)
        : value_(std::move(value)), promise_(frame.promise), next_(frame.promise->locals) {
        promise_->locals = this;
    }
    ~Local() {
        for (Local** link = &promise_->locals; *link != nullptr; link = &(*link)->next_) {
            if (*link == this) {
                *link = next_;
                break;
            }
        }
    }
    Local(const Local&) = delete;
    Local& operator=(const Local&) = delete;

    const py::object& operator*() const { return value_; }
    const py::object* operator->() const { return &value_; }
    Local& operator=(py::object value) {
        value_ = std::move(value);
        return *this;
    }

private:
    friend struct detail::PromiseBase;
    py::object value_;
    detail::PromiseBase* promise_;
    Local* next_ = nullptr;
};

namespace detail {

struct FoundFrame {
    PromiseBase* promise;
    bool await_ready() const noexcept { return true; }
    void await_suspend(std::coroutine_handle<>) const noexcept {}
    ThisFrame await_resume() const noexcept { return {promise}; }
};

inline int PromiseBase::traverse(visitproc visit, void* arg) const {
    for (const Local* local = locals; local != nullptr; local = local->next_) Py_VISIT(local->value_.ptr());
    return traverse_state(visit, arg);
}

// `co_await awaitable`: the awaitable's iterator takes its first step at once; only when it
// yields does the body suspend (an awaitable that is ready costs no trip through the caller).
struct AwaitPoint {
    PromiseBase* promise;
    py::object awaitable;  // let go of once its iterator is had: `await` keeps only that
    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<>) {
        py::object iterator;
        try {
            iterator = awaitable_iterator(std::exchange(awaitable, py::object()));
        } catch (...) {
            promise->resumed_error = std::current_exception();
            return false;
        }
        InnerStep step = send_into(iterator, Py_None);
        if (step.yielded) {
            promise->awaiting = std::move(iterator);
            promise->out = std::move(step.value);
            promise->at_yield = false;
            return true;
        }
        promise->resumed_with = std::move(step.value);
        promise->resumed_error = std::move(step.error);
        return false;
    }
    py::object await_resume() { return promise->resumed(); }
};

// `co_yield value`: the value leaves the step; resumes with what is sent or thrown in.
struct YieldPoint {
    PromiseBase* promise;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<>) const noexcept { promise->at_yield = true; }
    py::object await_resume() {
        promise->at_yield = false;
        return promise->resumed();
    }
};

template <typename Promise>
struct ReturnsValue {
    void return_value(py::object value) { static_cast<Promise*>(this)->result = std::move(value); }
};
template <typename Promise>
struct ReturnsNothing {
    void return_void() noexcept {}
};

template <Kind kind>
struct Promise : PromiseBase,
                 std::conditional_t<kind == Kind::coroutine, ReturnsValue<Promise<kind>>, ReturnsNothing<Promise<kind>>> {
    template <typename... Arguments>
    explicit Promise(const Arguments&... arguments) {
        hold(arguments...);
    }

    Body<kind> get_return_object();

    // By value and moved on, so no copy of a temporary awaitable outlives the suspension
    // unseen by the collector.
    AwaitPoint await_transform(py::object awaitable)
        requires(kind != Kind::generator)
    {
        return {this, std::move(awaitable)};
    }
    FoundFrame await_transform(ThisFrameRequest) { return {this}; }
    YieldPoint yield_value(py::object value)
        requires(kind != Kind::coroutine)
    {
        out = std::move(value);
        return {this};
    }
};

}  // namespace detail

// The frame of a body: owns the C++ coroutine until the Python object takes it.
template <Kind kind>
class Body {
public:
    using promise_type = detail::Promise<kind>;
    explicit Body(std::coroutine_handle<promise_type> handle) : handle_(handle) {}
    Body(Body&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
    Body& operator=(Body&&) = delete;
    ~Body() {
        if (handle_) handle_.destroy();
    }
    std::coroutine_handle<promise_type> release() { return std::exchange(handle_, {}); }

private:
    std::coroutine_handle<promise_type> handle_;
};

template <Kind kind>
Body<kind> detail::Promise<kind>::get_return_object() {
    return Body<kind>(std::coroutine_handle<Promise>::from_promise(*this));
}

// The outcome of one step of a frame.
enum class Suspension {
    awaiting,  // an awaited iterator yielded `value` (for the event loop)
    yielded,   // the body yielded `value`
    returned,  // the body ended with `value` (None for a generator)
};
struct Stepped {
    Suspension suspension;
    py::object value;
};

// The state machine around a body's frame, with the interpreter's rules and texts.
class Frame {
public:
    enum class State { created, suspended, running, finished };

    template <Kind body_kind>
    Frame(Body<body_kind>&& body) : kind_(body_kind) {
        auto handle = body.release();
        handle_ = handle;
        promise_ = &handle.promise();
    }
    Frame(Frame&&) = delete;
    ~Frame() { finish(); }

    Kind kind() const { return kind_; }
    State state() const { return state_; }
    // The iterator the suspended body waits on (`cr_await`, `gi_yieldfrom`), or None.
    py::object awaiting() const {
        return state_ == State::suspended && promise_->awaiting ? promise_->awaiting : py::object(py::none());
    }

    // send(value); `__next__` is send(None).
    Stepped send(py::handle value) {
        check_steppable(false);
        if (state_ == State::finished) return {Suspension::returned, py::none()};
        if (state_ == State::created && !value.is_none())
            raise(PyExc_TypeError, std::string("can't send non-None value to a just-started ") + noun());
        Running running(state_);
        if (promise_->awaiting) {
            InnerStep step = send_into(promise_->awaiting, value);
            if (step.yielded) return {Suspension::awaiting, std::move(step.value)};
            return resume_after_inner(std::move(step));
        }
        return resume(py::reinterpret_borrow<py::object>(value), nullptr);
    }

    // throw(...); `close_inner_on_exit` false for an async generator, whose awaited iterator
    // may still be awaited while it handles GeneratorExit.
    Stepped throw_(const Thrown& thrown, bool close_inner_on_exit = true, bool closing = false) {
        check_steppable(closing);
        if (state_ == State::finished) throw thrown.normalized();
        if (!promise_->awaiting) {
            // Checked before the body runs: a wrong throw() leaves it as it was.
            std::exception_ptr error = std::make_exception_ptr(thrown.normalized());
            if (state_ == State::created) {
                // Thrown into before it ran: it ends with that error as it is, raised where it starts.
                finish();
                leave(error, false);
            }
            Running running(state_);
            return resume(py::object(), error);
        }
        Running running(state_);
        py::object inner = promise_->awaiting;
        if (thrown.is_generator_exit() && close_inner_on_exit) {
            promise_->awaiting = py::object();
            std::exception_ptr failed = close_inner(inner);
            return resume(py::object(), failed ? failed : std::make_exception_ptr(thrown.normalized()));
        }
        InnerStep step = throw_into(inner, thrown);
        if (step.yielded) return {Suspension::awaiting, std::move(step.value)};
        return resume_after_inner(std::move(step));
    }

    // close(): GeneratorExit enters the body, which must not suspend again. Returns what the
    // body returned while closing (None when it let GeneratorExit out).
    py::object close() {
        if (state_ == State::running) raise(PyExc_ValueError, std::string(noun()) + " already executing");
        if (state_ != State::suspended) {
            finish();
            return py::none();
        }
        Stepped stepped;
        try {
            stepped = throw_(Thrown::of(PyExc_GeneratorExit), true, true);
        } catch (py::error_already_set& error) {
            if (error.matches(PyExc_GeneratorExit)) return py::none();
            throw;
        }
        if (stepped.suspension == Suspension::returned) return stepped.value;
        raise(PyExc_RuntimeError, std::string(noun()) + " ignored GeneratorExit");
    }

    // Drops the frame and what it holds (the collector breaking a cycle), unless it runs.
    void clear() {
        if (state_ != State::running) finish();
    }

    int traverse(visitproc visit, void* arg) const { return promise_ ? promise_->traverse(visit, arg) : 0; }

    const char* noun() const {
        switch (kind_) {
            case Kind::coroutine: return "coroutine";
            case Kind::generator: return "generator";
            default: return "async generator";
        }
    }

    // Called with each error that leaves the body (a traceback entry goes on it).
    void on_leaving(py::error_already_set (*entry)(const py::error_already_set&, void*), void* context) {
        entry_ = entry;
        entry_context_ = context;
    }

private:
    // Marks the body running for one step: suspended after it, unless the step finished it.
    struct Running {
        State& state;
        explicit Running(State& s) : state(s) { state = State::running; }
        ~Running() {
            if (state == State::running) state = State::suspended;
        }
    };

    void check_steppable(bool closing) {
        if (state_ == State::running) raise(PyExc_ValueError, std::string(noun()) + " already executing");
        if (state_ == State::finished && kind_ == Kind::coroutine && !closing)
            raise(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
    }

    Stepped resume_after_inner(InnerStep step) {
        promise_->awaiting = py::object();
        return resume(std::move(step.value), std::move(step.error));
    }

    // Runs the body from where it waits to its next suspension or its end.
    Stepped resume(py::object value, std::exception_ptr error) {
        promise_->resumed_with = std::move(value);
        promise_->resumed_error = std::move(error);
        handle_.resume();
        if (!handle_.done())
            return {promise_->at_yield ? Suspension::yielded : Suspension::awaiting,
                    std::exchange(promise_->out, py::object())};
        std::exception_ptr failed = std::exchange(promise_->error, nullptr);
        py::object result = std::exchange(promise_->result, py::object());
        finish();  // frees the frame now, as a finished Python frame is dropped
        if (failed) leave(failed);
        return {Suspension::returned, result ? result : py::object(py::none())};
    }

    // Raises what left the body, with the body's traceback entry; a StopIteration (or, from an
    // async generator, a StopAsyncIteration) would read as an end, so it leaves as RuntimeError
    // with the original as its cause (PEP 479).
    [[noreturn]] void leave(std::exception_ptr error, bool stop_rule = true) const {
        py::error_already_set raised = [&] {
            try {
                std::rethrow_exception(error);
            } catch (...) {
                return current_python_error();
            }
        }();
        if (entry_) raised = entry_(raised, entry_context_);
        const char* message = nullptr;
        if (!stop_rule) {
        } else if (raised.matches(PyExc_StopIteration)) {
            message = kind_ == Kind::coroutine   ? "coroutine raised StopIteration"
                      : kind_ == Kind::generator ? "generator raised StopIteration"
                                                 : "async generator raised StopIteration";
        } else if (kind_ == Kind::async_generator && raised.matches(PyExc_StopAsyncIteration)) {
            message = "async generator raised StopAsyncIteration";
        }
        if (message == nullptr) throw raised;
        py::object replacement = py::reinterpret_borrow<py::object>(PyExc_RuntimeError)(message);
        PyException_SetCause(replacement.ptr(), raised.value().inc_ref().ptr());
        PyException_SetContext(replacement.ptr(), raised.value().inc_ref().ptr());
        PyErr_SetObject(PyExc_RuntimeError, replacement.ptr());
        py::error_already_set converted;
        throw entry_ ? entry_(converted, entry_context_) : converted;
    }

    void finish() {
        state_ = State::finished;
        if (handle_) std::exchange(handle_, {}).destroy();
        promise_ = nullptr;
    }

    Kind kind_;
    std::coroutine_handle<> handle_;
    detail::PromiseBase* promise_ = nullptr;
    State state_ = State::created;
    py::error_already_set (*entry_)(const py::error_already_set&, void*) = nullptr;
    void* entry_context_ = nullptr;
};

}  // namespace support
