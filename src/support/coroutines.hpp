// The Python objects around C++ bodies: coroutine, generator and async generator, as the
// interpreter's own behave (protocol, collection, finalisation, introspection).
//
// NOTE [our coroutine objects]
// Each is a plain C-API heap type (heap_type.hpp) holding one `Frame` (frames.hpp): the event
// loop steps a coroutine through its `am_send` slot and a consumer a generator through
// `tp_iternext`, with no method dispatch and no StopIteration object per result. What
// `inspect`, `asyncio` and `collections.abc` read is there: `__name__`, `__qualname__`, the
// `cr_*`/`gi_*`/`ag_*` attributes (the code object is the function's, the frame one of that
// code that never runs, there only while the body can still run), weak references, the
// registration with the abstract base classes, the interpreter's reprs. Dropped while
// suspended, an object's weak references are cleared and then it is closed, so GeneratorExit
// enters where the body waits and it unwinds; dropped unstarted, a coroutine warns that it was
// never awaited; an async generator goes to the event loop's finaliser hook as the
// interpreter's does. An error leaving a body gets the traceback entry of its frame. A
// coroutine is awaitable but neither iterable nor an iterator: a Python `await` steps the
// wrapper its `__await__()` returns. A second `await` of one that is suspended on an
// awaitable is refused, as for a native coroutine (a second `__await__()` is not).
#pragma once

#include "support/frames.hpp"
#include "support/heap_type.hpp"

#include <frameobject.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace support {

// What a body's object carries of the function that made it: names and code object.
struct FunctionCode {
    py::object name;
    py::object qualname;
    py::object code;
};

namespace detail {

struct FrameObject {
    static constexpr int spare_objects = 8;  // one made per call
    Frame frame;
    py::object name, qualname, code;
    py::object frame_object;  // `cr_frame`, made when first asked for
    py::object origin;        // `cr_origin`, when origin tracking is on
    // Async generators only (PEP 525).
    bool running_async = false;
    bool closed = false;
    bool hooks_set_up = false;
    py::object finalizer;

    template <Kind kind>
    FrameObject(Body<kind>&& body, const FunctionCode& function)
        : frame(std::move(body)), name(function.name), qualname(function.qualname), code(function.code) {
        frame.on_leaving(&FrameObject::with_entry_of, this);
        if constexpr (kind == Kind::coroutine) {
            if (int depth = PyThreadState_Get()->coroutine_origin_tracking_depth; depth > 0) origin = origin_of(depth);
        }
    }

    bool live() const { return frame.state() != Frame::State::finished; }
    bool needs_finalizing() const { return live(); }

    py::object python_frame() {
        if (!live()) return py::none();
        if (!frame_object) frame_object = code_frame(code);
        return frame_object ? frame_object : py::object(py::none());
    }

    static py::error_already_set with_entry_of(const py::error_already_set& error, void* self) {
        auto* object = static_cast<FrameObject*>(self);
        if (!object->frame_object) object->frame_object = code_frame(object->code);
        return with_entry(error, object->frame_object);
    }

    // The (file, line, function) of the callers, innermost first, as the interpreter records it.
    static py::object origin_of(int depth) {
        py::list entries;
        PyFrameObject* frame = PyEval_GetFrame();
        Py_XINCREF(frame);
        for (int i = 0; frame != nullptr && i < depth; ++i) {
            PyCodeObject* code = PyFrame_GetCode(frame);
            entries.append(py::make_tuple(py::reinterpret_borrow<py::object>(code->co_filename),
                                          PyFrame_GetLineNumber(frame),
                                          py::reinterpret_borrow<py::object>(code->co_name)));
            Py_DECREF(code);
            PyFrameObject* back = PyFrame_GetBack(frame);
            Py_DECREF(frame);
            frame = back;
        }
        Py_XDECREF(frame);
        return py::tuple(entries);
    }

    int traverse(visitproc visit, void* arg) const {
        Py_VISIT(name.ptr());
        Py_VISIT(qualname.ptr());
        Py_VISIT(code.ptr());
        Py_VISIT(frame_object.ptr());
        Py_VISIT(origin.ptr());
        Py_VISIT(finalizer.ptr());
        return frame.traverse(visit, arg);
    }

    void clear() {
        frame.clear();
        frame_object = py::object();
        finalizer = py::object();
    }

    // As the interpreter finalises a generator-like object: an error pending meanwhile is kept.
    void finalize(PyObject* self) {
        if (!live()) return;
        py::error_scope pending;
        if (frame.kind() == Kind::async_generator && finalizer && !closed) {
            py::object hook = finalizer;
            if (PyObject* done = PyObject_CallOneArg(hook.ptr(), self)) {
                Py_DECREF(done);
            } else {
                PyErr_WriteUnraisable(self);
            }
            return;
        }
        if (frame.kind() == Kind::coroutine && frame.state() == Frame::State::created) {
            warn_never_awaited(self);
            frame.clear();
            return;
        }
        try {
            frame.close();
        } catch (...) {
            current_python_error().restore();
            PyErr_WriteUnraisable(self);
        }
        frame_object = py::object();
    }

    // As the interpreter warns: through `warnings`' own report (its wording, the origin), else
    // with the plain text when that failed short of warning; an error of either (a warning
    // turned into an error, a failing `showwarning`) goes to sys.unraisablehook.
    void warn_never_awaited(PyObject* self) {
        bool warned = false;
        if (PyObject* warnings = PyImport_GetModule(py::str("warnings").ptr())) {
            PyObject* done = PyObject_CallMethodOneArg(warnings, py::str("_warn_unawaited_coroutine").ptr(), self);
            Py_DECREF(warnings);
            warned = done != nullptr || PyErr_ExceptionMatches(PyExc_RuntimeWarning);
            Py_XDECREF(done);
        }
        if (PyErr_Occurred()) PyErr_WriteUnraisable(self);
        if (!warned && PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%S' was never awaited", qualname.ptr()) < 0)
            PyErr_WriteUnraisable(self);
    }
};

inline FrameObject& frame_of(PyObject* self) { return unboxed<FrameObject>(self); }

// `<name object at 0x…>`, as the interpreter shows an object of its type `name`.
inline PyObject* object_repr(const char* name, PyObject* self) {
    return PyUnicode_FromFormat("<%s object at %p>", name, self);
}

// `<coroutine object Class.method at 0x…>`: the interpreter's type name and the body's qualname.
inline PyObject* frame_repr(PyObject* self) {
    FrameObject& object = frame_of(self);
    const char* type_name = object.frame.kind() == Kind::coroutine   ? "coroutine"
                            : object.frame.kind() == Kind::generator ? "generator"
                                                                     : "async_generator";
    return PyUnicode_FromFormat("<%s object %S at %p>", type_name, object.qualname.ptr(), self);
}

// Sets StopIteration(value) as the pending error, as a return from a Python frame does; a
// tuple or an exception must not be read as the arguments of the StopIteration.
inline void set_stop_iteration(py::handle value) {
    if (!PyTuple_Check(value.ptr()) && !PyExceptionInstance_Check(value.ptr())) {
        PyErr_SetObject(PyExc_StopIteration, value.ptr());
        return;
    }
    PyObject* stop = PyObject_CallOneArg(PyExc_StopIteration, value.ptr());
    if (stop == nullptr) return;
    PyErr_SetObject(PyExc_StopIteration, stop);
    Py_DECREF(stop);
}

// The types, one set per module (each module compiles this header in).
struct CoroutineTypes {
    PyTypeObject* coroutine = nullptr;
    PyTypeObject* generator = nullptr;
    PyTypeObject* async_generator = nullptr;
    PyTypeObject* async_step = nullptr;
    PyTypeObject* coroutine_wrapper = nullptr;
};
inline CoroutineTypes& coroutine_types() {
    static CoroutineTypes types;
    return types;
}

// A step's result as a method returns it: what goes out, or StopIteration(value) at the end.
inline PyObject* as_method_result(Stepped stepped) {
    if (stepped.suspension != Suspension::returned) return stepped.value.release().ptr();
    set_stop_iteration(stepped.value);
    return nullptr;
}

// `__next__` (and `am_send`'s end): an end with None sets no error, the iterator protocol's end.
inline PyObject* as_next_result(Stepped stepped) {
    if (stepped.suspension == Suspension::returned && stepped.value.is_none()) return nullptr;
    return as_method_result(std::move(stepped));
}

// throw(exception) or the deprecated throw(type, value[, traceback]), with the interpreter's checks.
inline Thrown thrown_arguments(const char* method, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs < 1) raise(PyExc_TypeError, std::string(method) + " expected at least 1 argument, got 0");
    if (nargs > 3)
        raise(PyExc_TypeError, std::string(method) + " expected at most 3 arguments, got " + std::to_string(nargs));
    auto borrowed = [&](Py_ssize_t i) { return i < nargs ? py::reinterpret_borrow<py::object>(args[i]) : py::object(); };
    return {borrowed(0), borrowed(1), borrowed(2), static_cast<int>(nargs)};
}

// The interpreter's warning for the (type, value[, traceback]) form of `method`.
inline void warn_three_argument_form(const std::string& method) {
    std::string text =
        "the (type, exc, tb) signature of " + method + "() is deprecated, use the single-arg signature instead.";
    if (PyErr_WarnEx(PyExc_DeprecationWarning, text.c_str(), 1) < 0) throw py::error_already_set();
}

// --- coroutine and generator -------------------------------------------------------------

inline PyObject* frame_send(PyObject* self, PyObject* value) {
    return slot_call<PyObject*>(nullptr, [&] { return as_method_result(frame_of(self).frame.send(value)); });
}

inline PyObject* frame_next(PyObject* self) {
    return slot_call<PyObject*>(nullptr, [&] { return as_next_result(frame_of(self).frame.send(Py_None)); });
}

inline PySendResult frame_am_send(PyObject* self, PyObject* value, PyObject** result) {
    *result = nullptr;
    return slot_call(PYGEN_ERROR, [&] {
        Stepped stepped = frame_of(self).frame.send(value);
        *result = stepped.value.release().ptr();
        return stepped.suspension == Suspension::returned ? PYGEN_RETURN : PYGEN_NEXT;
    });
}

inline PyObject* frame_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    return slot_call<PyObject*>(nullptr, [&] {
        Frame& frame = frame_of(self).frame;
        Thrown thrown = thrown_arguments("throw", args, nargs);
        // Handed down to a generator of the interpreter's, the arguments get its warning.
        if (thrown.count > 1 && !passes_arguments_down(frame.awaiting())) warn_three_argument_form("throw");
        return as_method_result(frame.throw_(thrown));
    });
}

inline PyObject* frame_close(PyObject* self, PyObject*) {
    return slot_call<PyObject*>(nullptr, [&] { return frame_of(self).frame.close().release().ptr(); });
}

// What `coroutine.__await__()` returns, as the interpreter's `coroutine_wrapper`: the iterator
// a Python `await` steps, so the coroutine itself is no iterator.
struct CoroutineWrapper {
    static constexpr int spare_objects = 8;  // one made per Python `await`
    py::object coroutine;

    int traverse(visitproc visit, void* arg) const {
        Py_VISIT(coroutine.ptr());
        return 0;
    }
    // Keeps the coroutine, which its methods step: the coroutine's own clear breaks a cycle.
    void clear() {}
};

inline PyObject* wrapped_coroutine(PyObject* self) { return unboxed<CoroutineWrapper>(self).coroutine.ptr(); }
inline PyObject* wrapper_send(PyObject* self, PyObject* value) { return frame_send(wrapped_coroutine(self), value); }
inline PyObject* wrapper_next(PyObject* self) { return frame_next(wrapped_coroutine(self)); }
inline PyObject* wrapper_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    return frame_throw(wrapped_coroutine(self), args, nargs);
}
inline PyObject* wrapper_close(PyObject* self, PyObject*) { return frame_close(wrapped_coroutine(self), nullptr); }
inline PyObject* wrapper_repr(PyObject* self) { return object_repr("coroutine_wrapper", self); }

inline py::object wrapper_of(PyObject* coroutine) {
    return make_boxed<CoroutineWrapper>(coroutine_types().coroutine_wrapper,
                                        py::reinterpret_borrow<py::object>(coroutine));
}

// `coroutine.__await__()`: asking for the iterator again is no second await.
inline PyObject* coroutine_dunder_await(PyObject* self, PyObject*) {
    return slot_call<PyObject*>(nullptr, [&] { return wrapper_of(self).release().ptr(); });
}

// `await coroutine` in Python code, unless another await is already stepping it.
inline PyObject* coroutine_await(PyObject* self) {
    return slot_call<PyObject*>(nullptr, [&] {
        refuse_second_await(frame_of(self).frame.awaiting());
        return wrapper_of(self).release().ptr();
    });
}

inline PyObject* self_iterator(PyObject* self) { return Py_NewRef(self); }

// --- attributes --------------------------------------------------------------------------

inline PyObject* get_name(PyObject* self, void*) { return Py_NewRef(frame_of(self).name.ptr()); }
inline PyObject* get_qualname(PyObject* self, void*) { return Py_NewRef(frame_of(self).qualname.ptr()); }

inline int set_text(PyObject* value, py::object& field, const char* what) {
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
        return -1;
    }
    field = py::reinterpret_borrow<py::object>(value);
    return 0;
}
inline int set_name(PyObject* self, PyObject* value, void*) { return set_text(value, frame_of(self).name, "__name__"); }
inline int set_qualname(PyObject* self, PyObject* value, void*) {
    return set_text(value, frame_of(self).qualname, "__qualname__");
}

inline PyObject* get_running(PyObject* self, void*) {
    FrameObject& object = frame_of(self);
    // An async generator counts as running while one of its awaitables is under way.
    bool running = object.frame.state() == Frame::State::running || object.running_async;
    return PyBool_FromLong(running);
}
inline PyObject* get_suspended(PyObject* self, void*) {
    return PyBool_FromLong(frame_of(self).frame.state() == Frame::State::suspended);
}
inline PyObject* get_awaiting(PyObject* self, void*) { return frame_of(self).frame.awaiting().release().ptr(); }
inline PyObject* get_code(PyObject* self, void*) { return Py_NewRef(frame_of(self).code.ptr()); }
inline PyObject* get_frame(PyObject* self, void*) {
    return slot_call<PyObject*>(nullptr, [&] { return frame_of(self).python_frame().release().ptr(); });
}
inline PyObject* get_origin(PyObject* self, void*) {
    const py::object& origin = frame_of(self).origin;
    return Py_NewRef(origin ? origin.ptr() : Py_None);
}

#define SUPPORT_FRAME_ATTRIBUTES(prefix)                                                          \
    {"__name__", get_name, set_name, nullptr, nullptr},                                           \
        {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},                           \
        {prefix "_running", get_running, nullptr, nullptr, nullptr},                              \
        {prefix "_suspended", get_suspended, nullptr, nullptr, nullptr},                          \
        {prefix "_code", get_code, nullptr, nullptr, nullptr},                                    \
        {prefix "_frame", get_frame, nullptr, nullptr, nullptr}

// --- async generator (PEP 525) -----------------------------------------------------------

// The awaitable that `asend`, `__anext__`, `athrow` and `aclose` return.
struct AsyncStep {
    enum class Mode { send, throw_, close } mode;
    enum class State { initial, iterating, closed } state = State::initial;
    py::object generator;
    py::object sent;  // asend's value
    Thrown thrown;    // athrow's arguments

    int traverse(visitproc visit, void* arg) const {
        Py_VISIT(generator.ptr());
        Py_VISIT(sent.ptr());
        Py_VISIT(thrown.type.ptr());
        Py_VISIT(thrown.value.ptr());
        Py_VISIT(thrown.traceback.ptr());
        return 0;
    }
    void clear() {
        generator = py::object();
        sent = py::object();
        thrown = Thrown{};
    }
};

// The async generator's outcome through one of its awaitables: an await's yield goes out, a
// `co_yield` ends the awaitable with StopIteration(value), the end is StopAsyncIteration. An
// awaitable that ended is spent: a later send or throw is refused, never steps the generator.
inline PyObject* unwrapped(FrameObject& generator, AsyncStep& step, std::function<Stepped()> run) {
    try {
        Stepped stepped = run();
        if (stepped.suspension == Suspension::awaiting) return stepped.value.release().ptr();
        if (stepped.suspension == Suspension::yielded) {
            set_stop_iteration(stepped.value);
        } else {
            PyErr_SetNone(PyExc_StopAsyncIteration);
        }
    } catch (...) {
        current_python_error().restore();
    }
    if (PyErr_ExceptionMatches(PyExc_StopAsyncIteration) || PyErr_ExceptionMatches(PyExc_GeneratorExit))
        generator.closed = true;
    generator.running_async = false;
    step.state = AsyncStep::State::closed;
    return nullptr;
}

inline void set_up_hooks(PyObject* self) {
    FrameObject& generator = frame_of(self);
    if (generator.hooks_set_up) return;
    generator.hooks_set_up = true;
    PyThreadState* thread = PyThreadState_Get();
    if (thread->async_gen_finalizer != nullptr)
        generator.finalizer = py::reinterpret_borrow<py::object>(thread->async_gen_finalizer);
    if (thread->async_gen_firstiter != nullptr) {
        py::object firstiter = py::reinterpret_borrow<py::object>(thread->async_gen_firstiter);
        call(firstiter, py::handle(self));
    }
}

inline py::object async_step(PyObject* self, AsyncStep::Mode mode, py::object sent, Thrown thrown) {
    set_up_hooks(self);
    return make_boxed<AsyncStep>(coroutine_types().async_step,
                                 AsyncStep{mode, AsyncStep::State::initial,
                                           py::reinterpret_borrow<py::object>(self), std::move(sent), std::move(thrown)});
}

inline PyObject* agen_anext(PyObject* self) {
    return slot_call<PyObject*>(nullptr, [&] {
        return async_step(self, AsyncStep::Mode::send, py::none(), Thrown{}).release().ptr();
    });
}
inline PyObject* agen_asend(PyObject* self, PyObject* value) {
    return slot_call<PyObject*>(nullptr, [&] {
        return async_step(self, AsyncStep::Mode::send, py::reinterpret_borrow<py::object>(value), Thrown{})
            .release()
            .ptr();
    });
}
inline PyObject* agen_athrow(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    return slot_call<PyObject*>(nullptr, [&] {
        Thrown thrown = thrown_arguments("athrow", args, nargs);
        if (thrown.count > 1) warn_three_argument_form("athrow");
        return async_step(self, AsyncStep::Mode::throw_, py::none(), std::move(thrown)).release().ptr();
    });
}
inline PyObject* agen_aclose(PyObject* self, PyObject*) {
    return slot_call<PyObject*>(nullptr, [&] {
        return async_step(self, AsyncStep::Mode::close, py::none(), Thrown{}).release().ptr();
    });
}

inline AsyncStep& step_of(PyObject* self) { return unboxed<AsyncStep>(self); }

// As the interpreter names them: asend's and `__anext__`'s, athrow's and aclose's.
inline PyObject* async_step_repr(PyObject* self) {
    return object_repr(step_of(self).mode == AsyncStep::Mode::send ? "async_generator_asend" : "async_generator_athrow",
                       self);
}

inline PyObject* refuse_running(AsyncStep& step) {
    step.state = AsyncStep::State::closed;
    const char* message = step.mode == AsyncStep::Mode::send     ? "anext(): asynchronous generator is already running"
                          : step.mode == AsyncStep::Mode::throw_ ? "athrow(): asynchronous generator is already running"
                                                                 : "aclose(): asynchronous generator is already running";
    PyErr_SetString(PyExc_RuntimeError, message);
    return nullptr;
}

// aclose()'s ending: GeneratorExit or the end means done; a `co_yield` means it ignored the close.
inline PyObject* close_outcome(FrameObject& generator, AsyncStep& step, std::function<Stepped()> run) {
    try {
        Stepped stepped = run();
        if (stepped.suspension == Suspension::awaiting) return stepped.value.release().ptr();
        generator.running_async = false;
        step.state = AsyncStep::State::closed;
        if (stepped.suspension == Suspension::yielded) {
            PyErr_SetString(PyExc_RuntimeError, "async generator ignored GeneratorExit");
            return nullptr;
        }
        PyErr_SetNone(PyExc_StopIteration);
        return nullptr;
    } catch (...) {
        current_python_error().restore();
    }
    generator.running_async = false;
    step.state = AsyncStep::State::closed;
    if (PyErr_ExceptionMatches(PyExc_StopAsyncIteration) || PyErr_ExceptionMatches(PyExc_GeneratorExit)) {
        PyErr_Clear();
        PyErr_SetNone(PyExc_StopIteration);
    }
    return nullptr;
}

inline PyObject* async_step_send(PyObject* self, PyObject* value) {
    return slot_call<PyObject*>(nullptr, [&]() -> PyObject* {
        AsyncStep& step = step_of(self);
        FrameObject& generator = frame_of(step.generator.ptr());
        Frame& frame = generator.frame;
        if (step.mode == AsyncStep::Mode::send) {
            if (step.state == AsyncStep::State::closed)
                raise(PyExc_RuntimeError, "cannot reuse already awaited __anext__()/asend()");
            py::handle sent = value;
            if (step.state == AsyncStep::State::initial) {
                if (generator.running_async) return refuse_running(step);
                if (value == nullptr || value == Py_None) sent = step.sent;
                step.state = AsyncStep::State::iterating;
            }
            generator.running_async = true;
            return unwrapped(generator, step, [&] { return frame.send(sent); });
        }
        if (step.state == AsyncStep::State::closed)
            raise(PyExc_RuntimeError, "cannot reuse already awaited aclose()/athrow()");
        if (frame.state() == Frame::State::finished) {
            step.state = AsyncStep::State::closed;
            PyErr_SetNone(PyExc_StopIteration);
            return nullptr;
        }
        if (step.state == AsyncStep::State::initial) {
            if (generator.running_async) return refuse_running(step);
            if (generator.closed) {
                step.state = AsyncStep::State::closed;
                PyErr_SetNone(PyExc_StopAsyncIteration);
                return nullptr;
            }
            if (value != Py_None) raise(PyExc_RuntimeError, "can't send non-None value to a just-started coroutine");
            step.state = AsyncStep::State::iterating;
            generator.running_async = true;
            if (step.mode == AsyncStep::Mode::close) {
                generator.closed = true;
                return close_outcome(generator, step, [&] { return frame.throw_(Thrown::of(PyExc_GeneratorExit), false); });
            }
            return unwrapped(generator, step, [&] { return frame.throw_(step.thrown, false); });
        }
        if (step.mode == AsyncStep::Mode::throw_) return unwrapped(generator, step, [&] { return frame.send(value); });
        return close_outcome(generator, step, [&] { return frame.send(value); });
    });
}

inline PyObject* async_step_next(PyObject* self) { return async_step_send(self, Py_None); }

inline PySendResult async_step_am_send(PyObject* self, PyObject* value, PyObject** result) {
    *result = async_step_send(self, value);
    if (*result != nullptr) return PYGEN_NEXT;
    if (!PyErr_ExceptionMatches(PyExc_StopIteration)) return PYGEN_ERROR;
    py::error_already_set stop;
    *result = Py_NewRef(reinterpret_cast<PyStopIterationObject*>(stop.value().ptr())->value);
    return PYGEN_RETURN;
}

inline PyObject* async_step_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    return slot_call<PyObject*>(nullptr, [&]() -> PyObject* {
        AsyncStep& step = step_of(self);
        FrameObject& generator = frame_of(step.generator.ptr());
        if (step.state == AsyncStep::State::closed)
            raise(PyExc_RuntimeError, step.mode == AsyncStep::Mode::send
                                          ? "cannot reuse already awaited __anext__()/asend()"
                                          : "cannot reuse already awaited aclose()/athrow()");
        Thrown thrown = thrown_arguments("throw", args, nargs);
        if (thrown.count > 1) warn_three_argument_form("throw");
        if (step.state == AsyncStep::State::initial) {
            if (generator.running_async) return refuse_running(step);
            step.state = AsyncStep::State::iterating;
            generator.running_async = true;
        }
        if (step.mode == AsyncStep::Mode::close)
            return close_outcome(generator, step, [&] { return generator.frame.throw_(thrown); });
        return unwrapped(generator, step, [&] { return generator.frame.throw_(thrown); });
    });
}

inline PyObject* async_step_close(PyObject* self, PyObject*) {
    AsyncStep& step = step_of(self);
    if (step.state == AsyncStep::State::closed) Py_RETURN_NONE;
    PyObject* exit = PyExc_GeneratorExit;
    PyObject* result = async_step_throw(self, &exit, 1);
    if (result != nullptr) {
        Py_DECREF(result);
        PyErr_SetString(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
        return nullptr;
    }
    if (PyErr_ExceptionMatches(PyExc_StopIteration) || PyErr_ExceptionMatches(PyExc_StopAsyncIteration) ||
        PyErr_ExceptionMatches(PyExc_GeneratorExit)) {
        PyErr_Clear();
        Py_RETURN_NONE;
    }
    return nullptr;
}

// --- registration ------------------------------------------------------------------------

inline void register_with_abc(const char* abc, PyTypeObject* type) {
    from("collections.abc", abc).attr("register")(py::handle(reinterpret_cast<PyObject*>(type)));
}

// The table of a `send(value)` / `throw(...)` / `close()` trio, under the names given, and
// `more`; kept for the process.
template <typename Method>
struct Named {
    const char* name;
    Method method;
};
inline PyMethodDef* protocol_methods(Named<PyCFunction> send, Named<_PyCFunctionFast> throw_,
                                     Named<PyCFunction> close, std::initializer_list<PyMethodDef> more = {}) {
    auto* methods = new std::vector<PyMethodDef>{
        {send.name, send.method, METH_O, nullptr},
        {throw_.name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(throw_.method)), METH_FASTCALL,
         nullptr},
        {close.name, close.method, METH_NOARGS, nullptr},
    };
    methods->insert(methods->end(), more);
    methods->push_back({nullptr, nullptr, 0, nullptr});
    return methods->data();
}

inline void register_coroutine_types(py::module_& module) {
    CoroutineTypes& types = coroutine_types();
    if (types.coroutine != nullptr) return;
    PyMethodDef* frame_methods = protocol_methods({"send", frame_send}, {"throw", frame_throw}, {"close", frame_close});
    // COEXIST: the method stands in for the slot's, so only an `await` refuses a second one.
    PyMethodDef* coroutine_methods =
        protocol_methods({"send", frame_send}, {"throw", frame_throw}, {"close", frame_close},
                         {{"__await__", coroutine_dunder_await, METH_NOARGS | METH_COEXIST, nullptr}});
    static PyGetSetDef coroutine_attributes[] = {
        SUPPORT_FRAME_ATTRIBUTES("cr"),
        {"cr_await", get_awaiting, nullptr, nullptr, nullptr},
        {"cr_origin", get_origin, nullptr, nullptr, nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr},
    };
    static PyGetSetDef generator_attributes[] = {
        SUPPORT_FRAME_ATTRIBUTES("gi"),
        {"gi_yieldfrom", get_awaiting, nullptr, nullptr, nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr},
    };
    static PyGetSetDef async_generator_attributes[] = {
        SUPPORT_FRAME_ATTRIBUTES("ag"),
        {"ag_await", get_awaiting, nullptr, nullptr, nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr},
    };
    PyMethodDef* async_generator_methods =
        protocol_methods({"asend", agen_asend}, {"athrow", agen_athrow}, {"aclose", agen_aclose});
    PyMethodDef* async_step_methods =
        protocol_methods({"send", async_step_send}, {"throw", async_step_throw}, {"close", async_step_close});
    PyMethodDef* wrapper_methods = protocol_methods({"send", wrapper_send}, {"throw", wrapper_throw},
                                                    {"close", wrapper_close});
    // A coroutine is no iterator, as the interpreter's: tasks and our bodies step it through
    // am_send, a Python `await` through its wrapper.
    types.coroutine = heap_type<FrameObject>(
        module, "_Coroutine",
        {slot(Py_am_await, coroutine_await), slot(Py_am_send, frame_am_send), slot(Py_tp_repr, frame_repr),
         slot(Py_tp_methods, coroutine_methods), slot(Py_tp_getset, coroutine_attributes)});
    types.coroutine_wrapper = heap_type<CoroutineWrapper>(
        module, "_CoroutineWrapper",
        {slot(Py_tp_iter, self_iterator), slot(Py_tp_iternext, wrapper_next), slot(Py_tp_repr, wrapper_repr),
         slot(Py_tp_methods, wrapper_methods)});
    types.generator = heap_type<FrameObject>(
        module, "_Generator",
        {slot(Py_tp_iter, self_iterator), slot(Py_tp_iternext, frame_next), slot(Py_tp_repr, frame_repr),
         slot(Py_tp_methods, frame_methods), slot(Py_tp_getset, generator_attributes)});
    types.async_generator = heap_type<FrameObject>(
        module, "_AsyncGenerator",
        {slot(Py_am_aiter, self_iterator), slot(Py_am_anext, agen_anext), slot(Py_tp_repr, frame_repr),
         slot(Py_tp_methods, async_generator_methods), slot(Py_tp_getset, async_generator_attributes)});
    types.async_step = heap_type<AsyncStep>(
        module, "_AsyncGeneratorStep",
        {slot(Py_am_await, self_iterator), slot(Py_am_send, async_step_am_send), slot(Py_tp_iter, self_iterator),
         slot(Py_tp_iternext, async_step_next), slot(Py_tp_repr, async_step_repr),
         slot(Py_tp_methods, async_step_methods)});
    own_coroutine_type() = types.coroutine;
    register_with_abc("Coroutine", types.coroutine);
    register_with_abc("Generator", types.generator);
    register_with_abc("AsyncGenerator", types.async_generator);
}

}  // namespace detail

// The Python object of `body`, made by `function`.
template <Kind kind>
py::object wrap(Body<kind>&& body, const FunctionCode& function) {
    detail::CoroutineTypes& types = detail::coroutine_types();
    PyTypeObject* type = kind == Kind::coroutine   ? types.coroutine
                         : kind == Kind::generator ? types.generator
                                                   : types.async_generator;
    return make_boxed<detail::FrameObject>(type, std::move(body), function);
}

}  // namespace support
