// C++ functions that take their arguments as a Python `def` does, with the interpreter's own
// TypeError for a wrong call.
//
// pybind11 answers a call that fits no overload with "incompatible function arguments ...
// Invoked with: ..." and the repr of every argument, which can carry a secret (a key, a
// token). A function defined here instead binds its arguments through a real Python function
// of the same signature and qualified name, so a wrong call fails exactly as it would in
// Python ("f() takes 1 positional argument but 2 were given", "got an unexpected keyword
// argument 'x'", on 3.13 with its "Did you mean" hint), naming the function and the
// parameters but never a value.
#pragma once

#include "support/classes.hpp"
#include "support/errors.hpp"
#include "support/operators.hpp"

#include <pybind11/eval.h>

#include <cstddef>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

namespace support {

// The parameter list of a Python `def` ("self, path, payload", "ctx=None", "self, **kwargs")
// under a qualified name ("OstraOpenAIProxy._post"). Defaults must be literals.
class Signature {
public:
    Signature(const std::string& qualname, const std::string& parameters) {
        std::string name = qualname.substr(qualname.rfind('.') + 1);
        // The body returns the parameters in their order; a function with no other locals.
        std::string source = "def " + name + "(" + parameters + "):\n    return tuple(locals().values())\n";
        py::dict scope;
        py::exec(py::str(source), scope);
        binder_ = scope[name.c_str()];
        binder_.attr("__qualname__") = qualname;
        size_ = binder_.attr("__code__").attr("co_nlocals").cast<std::size_t>();
    }

    // The arguments of a call as the parameters receive them, defaults applied (a `*args`
    // parameter as its tuple, a `**kwargs` one as its dict); a wrong call raises the
    // interpreter's TypeError.
    py::tuple bind(const py::args& args, const py::kwargs& kwargs) const {
        return checked(PyObject_Call(binder_.ptr(), args.ptr(), kwargs.ptr()));
    }

    std::size_t size() const { return size_; }

private:
    py::object binder_;
    std::size_t size_;
};

namespace detail {
// The number of parameters of a function type.
template <typename FunctionType>
struct arity;
template <typename Return, typename... Params>
struct arity<Return(Params...)> : std::integral_constant<std::size_t, sizeof...(Params)> {};

// `function(*args, **kwargs)` bound by `signature`: `function` takes one py::object per
// parameter, in the signature's order.
template <typename Function>
auto bound_by(Signature signature, Function function) {
    constexpr std::size_t n = arity<typename call_signature<Function>::type>::value;
    if (signature.size() != n) throw std::logic_error("a signature that does not fit its function");
    return [signature = std::move(signature), function = std::move(function)](py::args args, py::kwargs kwargs) {
        py::tuple bound = signature.bind(args, kwargs);
        return [&]<std::size_t... I>(std::index_sequence<I...>) {
            return function(py::object(bound[I])...);
        }(std::make_index_sequence<n>{});
    };
}
}  // namespace detail

// `def <name>(<parameters>):` at the top of `module`, its errors carrying its traceback entry.
template <typename Function>
void def_python_function(py::module_& module, const char* name, const char* parameters, Function function) {
    def(module, name, detail::bound_by(Signature(name, parameters), std::move(function)));
}

// `def <name>(<parameters>):` in class `cls`; the parameters start with `self`.
template <typename Function>
void def_python_method(py::handle cls, const char* name, const char* parameters, Function function) {
    std::string qualname = py::str(cls.attr("__qualname__")).cast<std::string>() + "." + name;
    def_method(cls, name, detail::bound_by(Signature(qualname, parameters), std::move(function)));
}

// `def __init__(<parameters>):` in class `cls`; the parameters start with `self`.
template <typename Function>
void def_python_init(py::handle cls, const char* parameters, Function function) {
    std::string qualname = py::str(cls.attr("__qualname__")).cast<std::string>() + ".__init__";
    def_init(cls, detail::bound_by(Signature(qualname, parameters), std::move(function)));
}

}  // namespace support
