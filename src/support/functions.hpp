// The functions of our modules, as Python `def`s: plain ones, and those whose C++ body is a
// coroutine, generator or async generator (`async def`, `def` with `yield`, `async def` with
// `yield`), as `inspect`, `asyncio`, `pydoc` and FastAPI take them.
//
// A function object here has what those read of a Python function: `__name__`,
// `__qualname__`, `__module__`, `__doc__`, `__globals__`, `__defaults__`, `__kwdefaults__`,
// `__annotations__`, a real `inspect.signature`, a `__code__` whose flags say what it makes (so
// `inspect.iscoroutinefunction`, `isgeneratorfunction` and `isasyncgenfunction` hold), the
// repr `<function qualname at 0x...>`, the descriptor of a function (it binds as a method, with
// no bound object made per call on a call site the interpreter specialises) and weak
// references. Calling it binds the arguments as `def` does (signature.hpp); a plain function
// runs its body, whose errors leave with the function's traceback entry, and the others return
// the body's object, not yet started. In a class, `__init__` is the constructor as in Python.
#pragma once

#include "support/coroutines.hpp"
#include "support/heap_type.hpp"
#include "support/signature.hpp"

#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

namespace support {

// `name` in a module's namespace `globals`, read when the body runs, as a Python function
// reads its globals: a rebound or patched name takes effect. NameError when absent.
inline py::object module_global(py::handle globals, const char* name) {
    PyObject* value = PyDict_GetItemString(globals.ptr(), name);
    if (value == nullptr) raise(PyExc_NameError, "name '" + std::string(name) + "' is not defined");
    return py::reinterpret_borrow<py::object>(value);
}

// The kind of a function that neither awaits nor yields.
struct Plain {};
inline constexpr Plain plain{};

namespace detail {

using FunctionCall = std::function<py::object(const Arguments&, const FunctionCode&)>;

struct FunctionBody {
    Signature signature;
    FunctionCode code;
    FunctionCall call;
};

// Plain fields only, so the type can name their offsets.
struct FunctionObject {
    vectorcallfunc vectorcall;
    PyObject* dict;
    FunctionBody* body;

    FunctionObject(FunctionBody* made) : vectorcall(nullptr), dict(nullptr), body(made) {}
    ~FunctionObject() {
        Py_CLEAR(dict);
        delete body;
    }
    int traverse(visitproc visit, void* arg) const {
        Py_VISIT(dict);
        Py_VISIT(body->code.name.ptr());
        Py_VISIT(body->code.qualname.ptr());
        Py_VISIT(body->code.code.ptr());
        return 0;
    }
    void clear() { Py_CLEAR(dict); }
};

inline FunctionObject& function_of(PyObject* self) { return unboxed<FunctionObject>(self); }

inline PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* keywords) {
    return slot_call<PyObject*>(nullptr, [&] {
        FunctionBody& function = *function_of(self).body;
        return function.call(function.signature.bind(args, PyVectorcall_NARGS(nargsf), keywords), function.code)
            .release()
            .ptr();
    });
}

// As a function's `__get__`: bound to an instance it is a method, else itself.
inline PyObject* function_get(PyObject* self, PyObject* instance, PyObject*) {
    if (instance == nullptr || instance == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, instance);
}

inline PyObject* function_repr(PyObject* self) {
    return PyUnicode_FromFormat("<function %U at %p>", function_of(self).body->code.qualname.ptr(), self);
}

inline PyTypeObject* made_function_type(py::handle module) {
    constexpr auto at = offsetof(Boxed<FunctionObject>, value);
    std::vector<PyMemberDef> members = {
        {"__dictoffset__", Py_T_PYSSIZET, at + offsetof(FunctionObject, dict), Py_READONLY, nullptr},
        {"__vectorcalloffset__", Py_T_PYSSIZET, at + offsetof(FunctionObject, vectorcall), Py_READONLY, nullptr},
    };
    static PyGetSetDef getset[] = {
        {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr},
    };
    // METHOD_DESCRIPTOR: `obj.method(...)` calls it with `obj` first, with no bound method
    // made per call, as for a Python function. Named as the interpreter's type, which is what
    // `help()` calls it.
    return heap_type<FunctionObject>(module, "function",
                                     {slot(Py_tp_call, PyVectorcall_Call), slot(Py_tp_descr_get, function_get),
                                      slot(Py_tp_repr, function_repr), slot(Py_tp_getset, getset)},
                                     Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR, members);
}

// One type per module (the first module of the shared object that asks), as the coroutine
// types.
inline PyTypeObject* function_type(py::handle module) {
    static PyTypeObject* type = made_function_type(module);
    return type;
}

inline py::object make_function(py::handle module, Signature signature, int flags, const char* doc,
                                FunctionCall call) {
    std::string module_name = py::str(module.attr("__name__"));
    const std::string& qualname = signature.qualname();
    std::string name = qualname.substr(qualname.rfind('.') + 1);
    FunctionCode code{py::str(name), py::str(qualname), signature.code(module_name, flags)};
    py::object function = make_boxed<FunctionObject>(
        function_type(module), new FunctionBody{std::move(signature), code, std::move(call)});
    function_of(function.ptr()).vectorcall = function_vectorcall;
    FunctionBody& made = *function_of(function.ptr()).body;
    function.attr("__name__") = code.name;
    function.attr("__qualname__") = code.qualname;
    function.attr("__module__") = module.attr("__name__");
    function.attr("__doc__") = py::str(doc);
    function.attr("__globals__") = module.attr("__dict__");
    function.attr("__signature__") = made.signature.inspect_signature();
    function.attr("__defaults__") = made.signature.defaults();
    function.attr("__kwdefaults__") = made.signature.keyword_defaults();
    function.attr("__annotations__") = made.signature.annotations();
    function.attr("__code__") = code.code;
    return function;
}

// An argument as a body's C++ parameter takes it: objects as they are; a bool, an integer or
// a floating-point number by the interpreter's own protocols (truth value, `__index__`,
// `__float__`), which raise its own errors.
template <typename T>
T argument_as(const py::object& value) {
    using Plain = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<Plain, py::handle> || std::is_same_v<Plain, py::object>) {
        return value;
    } else if constexpr (std::is_same_v<Plain, bool>) {
        return truthy(value);
    } else if constexpr (std::is_integral_v<Plain>) {
        Py_ssize_t number = PyNumber_AsSsize_t(value.ptr(), PyExc_OverflowError);
        if (number == -1 && PyErr_Occurred()) throw py::error_already_set();
        return static_cast<Plain>(number);
    } else {
        static_assert(std::is_floating_point_v<Plain>, "a parameter type the binder does not convert");
        double number = PyFloat_AsDouble(value.ptr());
        if (number == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        return static_cast<Plain>(number);
    }
}

// A body's result as a Python object.
template <typename Result>
py::object result_object(Result&& result) {
    if constexpr (std::is_convertible_v<Result&&, py::object>) {  // objects, attribute and item accessors
        return std::forward<Result>(result);
    } else {
        return py::cast(std::forward<Result>(result));
    }
}

// The function type `R(Args...)` of a callable: a function pointer or a lambda.
template <typename T>
struct call_signature : call_signature<decltype(&T::operator())> {};
template <typename R, typename... Args>
struct call_signature<R (*)(Args...)> {
    using type = R(Args...);
};
template <typename R, typename C, typename... Args>
struct call_signature<R (C::*)(Args...) const> {
    using type = R(Args...);
};

template <typename FunctionType>
struct parameter_types;
template <typename Return, typename... Params>
struct parameter_types<Return(Params...)> {
    using result = Return;
    static constexpr std::size_t count = sizeof...(Params);
    template <std::size_t I>
    using at = std::tuple_element_t<I, std::tuple<Params...>>;
};

// A plain body as `py::object(const Arguments&)`: one that takes the Arguments already, or a
// function with one C++ parameter per Python parameter (see argument_as), whose result is
// cast to Python (nothing: None).
template <typename Body>
auto arguments_body(std::size_t parameter_count, Body body) {
    if constexpr (std::is_invocable_v<Body&, const Arguments&>) {
        return body;
    } else {
        using Types = parameter_types<typename call_signature<Body>::type>;
        if (parameter_count != Types::count) throw std::logic_error("a signature that does not fit its function");
        return [body = std::move(body)](const Arguments& arguments) -> py::object {
            return [&]<std::size_t... I>(std::index_sequence<I...>) -> py::object {
                if constexpr (std::is_void_v<typename Types::result>) {
                    body(argument_as<typename Types::template at<I>>(arguments[I])...);
                    return py::none();
                } else {
                    return result_object(body(argument_as<typename Types::template at<I>>(arguments[I])...));
                }
            }(std::make_index_sequence<Types::count>{});
        };
    }
}

template <auto kind>
constexpr bool is_plain = std::is_same_v<std::remove_cvref_t<decltype(kind)>, Plain>;

template <auto kind>
constexpr int code_flag() {
    if constexpr (is_plain<kind>) {
        return 0;
    } else {
        return kind == Kind::coroutine ? CO_COROUTINE : kind == Kind::generator ? CO_GENERATOR : CO_ASYNC_GENERATOR;
    }
}

// What a call of the function does with its bound arguments: a plain body runs, its errors
// leaving with the function's traceback entry as a Python function's do (NOTE [traceback
// entries of our functions]); any other makes the object of its kind, not yet started.
template <auto kind, typename BodyOf>
FunctionCall call_of(std::size_t parameter_count, BodyOf body) {
    if constexpr (is_plain<kind>) {
        auto run = arguments_body(parameter_count, std::move(body));
        return [run = std::move(run)](const Arguments& arguments, const FunctionCode& code) {
            try {
                return py::object(run(arguments));
            } catch (...) {
                throw with_entry(current_python_error(), code_frame(code.code));
            }
        };
    } else {
        static_assert(std::is_same_v<std::invoke_result_t<BodyOf&, const Arguments&>, Body<kind>>,
                      "a body of another kind than the function's");
        return [body = std::move(body)](const Arguments& arguments, const FunctionCode& code) {
            return wrap(body(arguments), code);
        };
    }
}

}  // namespace detail

// The function `<qualname>(<parameters>)` of `module` with the one-line docstring `doc`; the
// caller binds it (module attribute, class attribute, route). A plain one's `body` takes the
// `const Arguments&` and returns a py::object, or takes one C++ parameter per Python parameter
// (py::object, py::handle, bool, an integer or a floating-point type, converted as the
// interpreter converts them) and returns anything pybind11 casts. The body of a function of a
// `Kind` takes the `const Arguments&` and returns a Body<kind>.
template <auto kind = plain, typename BodyOf>
py::object make_function(py::handle module, const std::string& qualname, std::initializer_list<Parameter> parameters,
                         const char* doc, BodyOf body) {
    Signature signature(qualname, parameters);
    detail::FunctionCall call = detail::call_of<kind>(signature.size(), std::move(body));
    return detail::make_function(module, std::move(signature), detail::code_flag<kind>(), doc, std::move(call));
}

// `def <name>(...): "<doc>"` at the top of `module` (`async def`, ... with a Kind); returns it.
template <auto kind = plain, typename BodyOf>
py::object define_function(py::module_& module, const char* name, std::initializer_list<Parameter> parameters,
                           const char* doc, BodyOf body) {
    py::object function = make_function<kind>(module, name, parameters, doc, std::move(body));
    module.attr(name) = function;
    return function;
}

// `def <name>(self, ...): "<doc>"` in the body of `cls`, a class of `module` (`async def`, ...
// with a Kind); returns it. A plain `__init__` of a class of ours (not pybind11's) is its
// constructor, whose wrong calls read as the interpreter's ("C.__init__() takes 1 positional
// argument but 2 were given").
template <auto kind = plain, typename BodyOf>
py::object define_method(py::module_& module, py::handle cls, const char* name,
                         std::initializer_list<Parameter> parameters, const char* doc, BodyOf body) {
    std::string qualname = py::str(cls.attr("__qualname__")).cast<std::string>() + "." + name;
    py::object function = make_function<kind>(module, qualname, parameters, doc, std::move(body));
    cls.attr(name) = function;
    return function;
}

// What a body's object carries of a function that is no object of ours (a nested `def`, such
// as a route's event stream): its names and code object.
inline FunctionCode function_code(py::handle module, const std::string& qualname, int flags) {
    std::string name = qualname.substr(qualname.rfind('.') + 1);
    return {py::str(name), py::str(qualname), Signature(qualname, {}).code(py::str(module.attr("__name__")), flags)};
}

// Registers the coroutine, generator and async generator types in `module`; call first in every
// module whose functions make them.
inline void register_bridge_types(py::module_& module) { detail::register_coroutine_types(module); }

}  // namespace support
