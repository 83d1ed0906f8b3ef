// Functions whose C++ body is a coroutine, generator or async generator: `async def`, `def`
// with `yield`, `async def` with `yield`, as `inspect`, `asyncio` and FastAPI take them.
//
// A function object here has what those read of a Python function: `__name__`,
// `__qualname__`, `__module__`, `__globals__`, `__defaults__`, `__annotations__`, a real
// `inspect.signature`, a `__code__` whose flags say what it makes (so
// `inspect.iscoroutinefunction`, `isgeneratorfunction` and `isasyncgenfunction` hold), the
// descriptor of a function (it binds as a method, with no bound object made per call on a call
// site the interpreter specialises) and weak references. Calling it binds the arguments as
// `def` does (signature.hpp) and returns the body's object, not yet started.
#pragma once

#include "support/coroutines.hpp"
#include "support/heap_type.hpp"
#include "support/signature.hpp"

#include <functional>
#include <string>
#include <type_traits>
#include <utility>

namespace support {

namespace detail {

struct FunctionBody {
    Signature signature;
    FunctionCode code;
    std::function<py::object(const Arguments&, const FunctionCode&)> call;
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

inline PyTypeObject*& function_type() {
    static PyTypeObject* type = nullptr;  // one per module, as the coroutine types
    return type;
}

inline void register_function_type(py::module_& module) {
    if (function_type() != nullptr) return;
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
    // made per call, as for a Python function.
    function_type() = heap_type<FunctionObject>(
        module, "_Function",
        {slot(Py_tp_call, PyVectorcall_Call), slot(Py_tp_descr_get, function_get), slot(Py_tp_getset, getset)},
        Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR, members);
}

template <Kind kind>
constexpr int code_flag() {
    return kind == Kind::coroutine ? CO_COROUTINE : kind == Kind::generator ? CO_GENERATOR : CO_ASYNC_GENERATOR;
}

inline py::object make_function(py::handle module, Signature signature, int flags,
                                std::function<py::object(const Arguments&, const FunctionCode&)> call) {
    std::string module_name = py::str(module.attr("__name__"));
    const std::string& qualname = signature.qualname();
    std::string name = qualname.substr(qualname.rfind('.') + 1);
    FunctionCode code{py::str(name), py::str(qualname), signature.code(module_name, flags)};
    py::object function = make_boxed<FunctionObject>(
        function_type(), new FunctionBody{std::move(signature), code, std::move(call)});
    function_of(function.ptr()).vectorcall = function_vectorcall;
    FunctionBody& made = *function_of(function.ptr()).body;
    function.attr("__name__") = code.name;
    function.attr("__qualname__") = code.qualname;
    function.attr("__module__") = module.attr("__name__");
    function.attr("__doc__") = py::none();
    function.attr("__globals__") = module.attr("__dict__");
    function.attr("__signature__") = made.signature.inspect_signature();
    function.attr("__defaults__") = made.signature.defaults();
    function.attr("__kwdefaults__") = py::none();
    function.attr("__annotations__") = made.signature.annotations();
    function.attr("__code__") = code.code;
    return function;
}

}  // namespace detail

// The function `<qualname>(<parameters>)` of `module` whose body `body(arguments)` returns a
// Body<kind>; the caller binds it (module attribute, class attribute, route).
template <Kind kind, typename BodyOf>
py::object make_function(py::handle module, const std::string& qualname, std::initializer_list<Parameter> parameters,
                         BodyOf body) {
    static_assert(std::is_same_v<std::invoke_result_t<BodyOf&, const Arguments&>, Body<kind>>,
                  "a body of another kind than the function's");
    return detail::make_function(module, Signature(qualname, parameters), detail::code_flag<kind>(),
                                 [body = std::move(body)](const Arguments& arguments, const FunctionCode& code) {
                                     return wrap(body(arguments), code);
                                 });
}

// `<kind> def <name>(...)` at the top of `module`; returns it.
template <Kind kind, typename BodyOf>
py::object define_function(py::module_& module, const char* name, std::initializer_list<Parameter> parameters,
                           BodyOf body) {
    py::object function = make_function<kind>(module, name, parameters, std::move(body));
    module.attr(name) = function;
    return function;
}

// `<kind> def <name>(self, ...)` in the body of `cls`, a class of `module`; returns it.
template <Kind kind, typename BodyOf>
py::object define_method(py::module_& module, py::handle cls, const char* name,
                         std::initializer_list<Parameter> parameters, BodyOf body) {
    std::string qualname = py::str(cls.attr("__qualname__")).cast<std::string>() + "." + name;
    py::object function = make_function<kind>(module, qualname, parameters, std::move(body));
    cls.attr(name) = function;
    return function;
}

// What a body's object carries of a function that is no object of ours (a nested `def`, such
// as a route's event stream): its names and code object.
inline FunctionCode function_code(py::handle module, const std::string& qualname, int flags) {
    std::string name = qualname.substr(qualname.rfind('.') + 1);
    return {py::str(name), py::str(qualname), Signature(qualname, {}).code(py::str(module.attr("__name__")), flags)};
}

// Registers the bridge's Python types in `module`; call first in every module that uses it.
inline void register_bridge_types(py::module_& module) {
    detail::register_coroutine_types(module);
    detail::register_function_type(module);
}

}  // namespace support
