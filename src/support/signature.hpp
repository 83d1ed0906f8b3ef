// Arguments bound as a Python `def` binds them, with the interpreter's own TypeError texts.
//
// pybind11 answers a call that fits no overload with "incompatible function arguments ...
// Invoked with: ..." and the repr of every argument, which can carry a secret (a key, a
// token). A `Signature` binds positional-or-keyword parameters (with defaults) and an optional
// `**kwargs` as CPython 3.13 does, and a wrong call fails with its texts ("f() takes 1
// positional argument but 2 were given", "got an unexpected keyword argument 'x'. Did you
// mean 'y'?", "missing 1 required positional argument: 'a'"), naming the function and the
// parameters but never a value. It also makes what `inspect` reads of such a function: its
// `inspect.Signature` and a code object with the parameter names and the function's flags.
#pragma once

#include "support/classes.hpp"
#include "support/errors.hpp"
#include "support/python.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace support {

// One parameter of a `def`: its name, its default (none: required) and its annotation as a
// text (readers such as FastAPI resolve it in the function's `__globals__`); `var_keyword`
// makes it the `**name` parameter, which must come last.
struct Parameter {
    const char* name;
    py::object default_value = py::object();
    const char* annotation = nullptr;
    bool var_keyword = false;
};

// The arguments of one call, in parameter order (a `**kwargs` parameter as its new dict),
// borrowed for the duration of the call.
class Arguments {
public:
    static constexpr std::size_t max_size = 8;

    py::object operator[](std::size_t index) const { return py::reinterpret_borrow<py::object>(items_[index]); }
    std::size_t size() const { return size_; }

private:
    friend class Signature;
    std::array<PyObject*, max_size> items_{};
    std::size_t size_ = 0;
    py::object extra_keywords_;  // made only for a `**kwargs` parameter
};

class Signature {
public:
    Signature(std::string qualname, std::initializer_list<Parameter> parameters) : qualname_(std::move(qualname)) {
        if (parameters.size() > Arguments::max_size) raise(PyExc_SystemError, qualname_ + " has too many parameters");
        for (const Parameter& parameter : parameters) {
            if (parameter.var_keyword) {
                var_keyword_ = interned(parameter.name);
                var_keyword_annotation_ = parameter.annotation;
                continue;
            }
            if (var_keyword_) throw std::logic_error("the **kwargs parameter comes last");
            parameters_.push_back({interned(parameter.name), parameter.default_value, parameter.annotation});
        }
    }

    const std::string& qualname() const { return qualname_; }
    std::size_t size() const { return parameters_.size() + (var_keyword_ ? 1 : 0); }

    // A vectorcall's arguments bound to the parameters (see the note at the top).
    Arguments bind(PyObject* const* args, Py_ssize_t given, PyObject* keywords) const {
        // The interpreter's order of checks: keywords, then the positional count, then what
        // is missing.
        Arguments bound;
        bound.size_ = size();
        if (var_keyword_) bound.extra_keywords_ = py::dict();
        const auto count = static_cast<Py_ssize_t>(parameters_.size());
        std::copy(args, args + std::min(given, count), bound.items_.begin());
        const Py_ssize_t keyword_count = keywords == nullptr ? 0 : PyTuple_GET_SIZE(keywords);
        for (Py_ssize_t k = 0; k < keyword_count; ++k) {
            PyObject* keyword = PyTuple_GET_ITEM(keywords, k);
            Py_ssize_t index = position_of(keyword);
            if (index < 0) {
                if (!var_keyword_) unexpected_keyword(keyword);
                if (PyDict_SetItem(bound.extra_keywords_.ptr(), keyword, args[given + k]) < 0)
                    throw py::error_already_set();
                continue;
            }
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
        if (var_keyword_) bound.items_[parameters_.size()] = bound.extra_keywords_.ptr();
        return bound;
    }

    // pybind11's `(*args, **kwargs)` bound the same way.
    Arguments bind(const py::args& args, const py::kwargs& kwargs) const {
        std::vector<PyObject*> stack(args.size() + kwargs.size());
        for (std::size_t i = 0; i < args.size(); ++i) stack[i] = PyTuple_GET_ITEM(args.ptr(), i);
        py::tuple names(kwargs.size());
        std::size_t k = 0;
        for (auto [key, value] : kwargs) {
            PyTuple_SET_ITEM(names.ptr(), k, key.inc_ref().ptr());
            stack[args.size() + k++] = value.ptr();
        }
        return bind(stack.data(), static_cast<Py_ssize_t>(args.size()), kwargs.size() ? names.ptr() : nullptr);
    }

    // `inspect.Signature` of the `def`.
    py::object inspect_signature() const {
        py::object parameter_type = from("inspect", "Parameter");
        py::object empty = parameter_type.attr("empty");
        py::list made;
        for (const Bound& parameter : parameters_)
            made.append(parameter_type(parameter.name, parameter_type.attr("POSITIONAL_OR_KEYWORD"),
                                       "default"_a = parameter.default_value ? parameter.default_value : empty,
                                       "annotation"_a = annotation(parameter.annotation, empty)));
        if (var_keyword_)
            made.append(parameter_type(var_keyword_, parameter_type.attr("VAR_KEYWORD"),
                                       "annotation"_a = annotation(var_keyword_annotation_, empty)));
        return from("inspect", "Signature")(made);
    }

    // `__defaults__`: None when no parameter has one.
    py::object defaults() const {
        py::list values;
        for (const Bound& parameter : parameters_)
            if (parameter.default_value) values.append(parameter.default_value);
        return values.empty() ? py::object(py::none()) : py::object(py::tuple(values));
    }

    // `__annotations__`.
    py::dict annotations() const {
        py::dict made;
        for (const Bound& parameter : parameters_)
            if (parameter.annotation) made[parameter.name] = py::str(parameter.annotation);
        if (var_keyword_ && var_keyword_annotation_) made[var_keyword_] = py::str(var_keyword_annotation_);
        return made;
    }

    // The code object of the `def` (never run): its parameter names, `flags` (CO_COROUTINE,
    // CO_GENERATOR, ...) and names, in the file "<module name>" as our traceback entries have.
    py::object code(const std::string& module_name, int flags) const {
        std::string file = "<" + module_name + ">";
        std::string name = qualname_.substr(qualname_.rfind('.') + 1);
        auto empty = py::reinterpret_steal<py::object>(
            reinterpret_cast<PyObject*>(PyCode_NewEmpty(file.c_str(), name.c_str(), 0)));
        if (!empty) throw py::error_already_set();
        py::tuple names(size());
        for (std::size_t i = 0; i < parameters_.size(); ++i)
            PyTuple_SET_ITEM(names.ptr(), i, parameters_[i].name.inc_ref().ptr());
        if (var_keyword_) PyTuple_SET_ITEM(names.ptr(), parameters_.size(), var_keyword_.inc_ref().ptr());
        flags |= CO_OPTIMIZED | CO_NEWLOCALS | (var_keyword_ ? CO_VARKEYWORDS : 0);
        return empty.attr("replace")("co_argcount"_a = parameters_.size(), "co_nlocals"_a = size(),
                                     "co_varnames"_a = names, "co_flags"_a = flags, "co_qualname"_a = qualname_);
    }

private:
    struct Bound {
        py::str name;  // interned, so keywords usually match by identity
        py::object default_value;
        const char* annotation;
    };

    static py::str interned(const char* name) {
        return py::reinterpret_steal<py::str>(PyUnicode_InternFromString(name));
    }

    static py::object annotation(const char* text, const py::object& empty) {
        return text ? py::object(py::str(text)) : empty;
    }

    Py_ssize_t position_of(PyObject* keyword) const {
        for (std::size_t i = 0; i < parameters_.size(); ++i)
            if (parameters_[i].name.ptr() == keyword) return static_cast<Py_ssize_t>(i);
        for (std::size_t i = 0; i < parameters_.size(); ++i) {
            int equal = PyObject_RichCompareBool(parameters_[i].name.ptr(), keyword, Py_EQ);
            if (equal < 0) throw py::error_already_set();
            if (equal) return static_cast<Py_ssize_t>(i);
        }
        return -1;
    }

    // With the interpreter's "Did you mean" hint, from its own suggestion finder.
    [[noreturn]] void unexpected_keyword(PyObject* keyword) const {
        std::string message = qualname_ + "() got an unexpected keyword argument '" + text(keyword) + "'";
        py::list names;
        for (const Bound& parameter : parameters_) names.append(parameter.name);
        if (PyObject* suggestions = PyImport_ImportModule("_suggestions")) {
            PyObject* suggestion =
                PyObject_CallMethod(suggestions, "_generate_suggestions", "OO", names.ptr(), keyword);
            Py_DECREF(suggestions);
            if (suggestion != nullptr && suggestion != Py_None) message += ". Did you mean '" + text(suggestion) + "'?";
            Py_XDECREF(suggestion);
        }
        PyErr_Clear();
        fail(message);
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

    std::string qualname_;
    std::vector<Bound> parameters_;
    py::object var_keyword_;  // the name of the `**kwargs` parameter, if any
    const char* var_keyword_annotation_ = nullptr;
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
        Arguments bound = signature.bind(args, kwargs);
        return [&]<std::size_t... I>(std::index_sequence<I...>) {
            return function(bound[I]...);
        }(std::make_index_sequence<n>{});
    };
}
}  // namespace detail

// `def <name>(<parameters>):` at the top of `module`, its errors carrying its traceback entry.
template <typename Function>
void def_python_function(py::module_& module, const char* name, std::initializer_list<Parameter> parameters,
                         Function function) {
    def(module, name, detail::bound_by(Signature(name, parameters), std::move(function)));
}

// `def <name>(<parameters>):` in class `cls`; the parameters start with `self`.
template <typename Function>
void def_python_method(py::handle cls, const char* name, std::initializer_list<Parameter> parameters,
                       Function function) {
    std::string qualname = py::str(cls.attr("__qualname__")).cast<std::string>() + "." + name;
    def_method(cls, name, detail::bound_by(Signature(qualname, parameters), std::move(function)));
}

// `def __init__(<parameters>):` in class `cls`; the parameters start with `self`.
template <typename Function>
void def_python_init(py::handle cls, std::initializer_list<Parameter> parameters, Function function) {
    std::string qualname = py::str(cls.attr("__qualname__")).cast<std::string>() + ".__init__";
    def_init(cls, detail::bound_by(Signature(qualname, parameters), std::move(function)));
}

}  // namespace support
