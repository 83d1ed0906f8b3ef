// Arguments bound as a Python `def` binds them, with the interpreter's own TypeError texts.
//
// pybind11 answers a call that fits no overload with "incompatible function arguments ...
// Invoked with: ..." and the repr of every argument, which can carry a secret (a key, a
// token). A `Signature` binds positional-or-keyword parameters, keyword-only ones (after a
// bare `*`) and an optional `**kwargs`, with their defaults, as CPython 3.13 does, and a
// wrong call fails with its texts ("f() takes 1 positional argument but 2 were given", "got
// an unexpected keyword argument 'x'. Did you mean 'y'?", "missing 1 required keyword-only
// argument: 'k'"), naming the function and the parameters but never a value. It also makes
// what `inspect` reads of such a function: its `inspect.Signature` and a code object with the
// parameter names and the function's flags.
#pragma once

#include "support/errors.hpp"
#include "support/python.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace support {

// One parameter of a `def`, its name spelt as the `def` spells it: "a", "*" (no parameter:
// the ones after it are keyword-only), "**kwargs" or "->" (no parameter: the annotation of
// the result), the last two last. Its default (none: required) and its annotation (none: not
// annotated), an object or a text as the source spells it (readers such as FastAPI resolve a
// text in the function's `__globals__`).
struct Parameter {
    const char* name;
    py::object default_value = py::object();
    py::object annotation = py::object();
};

// The arguments of one call, in parameter order (positional, keyword-only, then a `**kwargs`
// parameter as its new dict), borrowed for the duration of the call.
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
        bool keyword_only = false;
        for (const Parameter& parameter : parameters) {
            std::string_view name = parameter.name;
            if (return_annotation_) throw std::logic_error("the result's annotation comes last");
            if (name == "->") {
                return_annotation_ = parameter.annotation;
                continue;
            }
            if (var_keyword_) throw std::logic_error("the **kwargs parameter comes last");
            if (name == "*") {
                keyword_only = true;
            } else if (name.starts_with("**")) {
                var_keyword_ = interned(parameter.name + 2);
                var_keyword_annotation_ = parameter.annotation;
            } else {
                bool follows_a_default = !parameters_.empty() && parameters_.back().default_value;
                if (!keyword_only && !parameter.default_value && follows_a_default)
                    throw std::logic_error("a parameter without a default follows one with a default");
                parameters_.push_back({interned(parameter.name), parameter.default_value, parameter.annotation});
                positional_count_ += keyword_only ? 0 : 1;
            }
        }
        if (size() > Arguments::max_size) throw std::logic_error(qualname_ + " has too many parameters");
    }

    const std::string& qualname() const { return qualname_; }
    std::size_t size() const { return parameters_.size() + (var_keyword_ ? 1 : 0); }

    // A vectorcall's arguments bound to the parameters (see the note at the top).
    Arguments bind(PyObject* const* args, Py_ssize_t given, PyObject* keywords) const {
        // The interpreter's order of checks: keywords, then the positional count, then what
        // is missing, positional before keyword-only.
        Arguments bound;
        bound.size_ = size();
        if (var_keyword_) bound.extra_keywords_ = py::dict();
        const auto positional = static_cast<Py_ssize_t>(positional_count_);
        std::copy(args, args + std::min(given, positional), bound.items_.begin());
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
        if (given > positional) too_many_positional(given, bound);
        fill_defaults(bound, given, positional_count_, "positional");
        fill_defaults(bound, positional_count_, parameters_.size(), "keyword-only");
        if (var_keyword_) bound.items_[parameters_.size()] = bound.extra_keywords_.ptr();
        return bound;
    }

    // `inspect.Signature` of the `def`.
    py::object inspect_signature() const {
        py::object parameter_type = from("inspect", "Parameter");
        py::object empty = parameter_type.attr("empty");
        py::list made;
        for (std::size_t i = 0; i < parameters_.size(); ++i) {
            const Bound& parameter = parameters_[i];
            const char* kind = i < positional_count_ ? "POSITIONAL_OR_KEYWORD" : "KEYWORD_ONLY";
            made.append(parameter_type(parameter.name, parameter_type.attr(kind),
                                       "default"_a = parameter.default_value ? parameter.default_value : empty,
                                       "annotation"_a = or_empty(parameter.annotation, empty)));
        }
        if (var_keyword_)
            made.append(parameter_type(var_keyword_, parameter_type.attr("VAR_KEYWORD"),
                                       "annotation"_a = or_empty(var_keyword_annotation_, empty)));
        return from("inspect", "Signature")(made, "return_annotation"_a = or_empty(return_annotation_, empty));
    }

    // `__defaults__`: the positional parameters' defaults, None when none has one.
    py::object defaults() const {
        py::list values;
        for (std::size_t i = 0; i < positional_count_; ++i)
            if (parameters_[i].default_value) values.append(parameters_[i].default_value);
        return values.empty() ? py::object(py::none()) : py::object(py::tuple(values));
    }

    // `__kwdefaults__`: the keyword-only parameters' defaults, None when none has one.
    py::object keyword_defaults() const {
        py::dict values;
        for (std::size_t i = positional_count_; i < parameters_.size(); ++i)
            if (parameters_[i].default_value) values[parameters_[i].name] = parameters_[i].default_value;
        return values.empty() ? py::object(py::none()) : py::object(values);
    }

    // `__annotations__`.
    py::dict annotations() const {
        py::dict made;
        for (const Bound& parameter : parameters_)
            if (parameter.annotation) made[parameter.name] = parameter.annotation;
        if (var_keyword_ && var_keyword_annotation_) made[var_keyword_] = var_keyword_annotation_;
        if (return_annotation_) made["return"] = return_annotation_;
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
        return empty.attr("replace")("co_argcount"_a = positional_count_,
                                     "co_kwonlyargcount"_a = parameters_.size() - positional_count_,
                                     "co_nlocals"_a = size(), "co_varnames"_a = names, "co_flags"_a = flags,
                                     "co_qualname"_a = qualname_);
    }

private:
    struct Bound {
        py::str name;  // interned, so keywords usually match by identity
        py::object default_value;
        py::object annotation;
    };

    static py::str interned(const char* name) {
        return py::reinterpret_steal<py::str>(PyUnicode_InternFromString(name));
    }

    static py::object or_empty(const py::object& annotation, const py::object& empty) {
        return annotation ? annotation : empty;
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

    // The defaults of the parameters [from, to) not given, or the error when some have none.
    void fill_defaults(Arguments& bound, std::size_t from, std::size_t to, const char* kind) const {
        bool complete = true;
        for (std::size_t i = from; i < to; ++i) {
            if (bound.items_[i] != nullptr) continue;
            if (parameters_[i].default_value) {
                bound.items_[i] = parameters_[i].default_value.ptr();
            } else {
                complete = false;
            }
        }
        if (!complete) missing_arguments(bound, from, to, kind);
    }

    // "f() missing 2 required <kind> arguments: 'a' and 'b'", as the interpreter says it.
    [[noreturn]] void missing_arguments(const Arguments& bound, std::size_t from, std::size_t to,
                                        const char* kind) const {
        std::vector<std::string> missing;
        for (std::size_t i = from; i < to; ++i)
            if (bound.items_[i] == nullptr) missing.push_back("'" + text(parameters_[i].name) + "'");
        std::string listed;
        for (std::size_t i = 0; i < missing.size(); ++i) {
            if (i > 0) listed += missing.size() == 2 ? " and " : (i + 1 == missing.size() ? ", and " : ", ");
            listed += missing[i];
        }
        fail(qualname_ + "() missing " + std::to_string(missing.size()) + " required " + kind + " argument" +
             (missing.size() == 1 ? "" : "s") + ": " + listed);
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

    // "f() takes from 1 to 2 positional arguments but 3 positional arguments (and 1
    // keyword-only argument) were given", the keyword-only ones counted as bound so far.
    [[noreturn]] void too_many_positional(Py_ssize_t given, const Arguments& bound) const {
        std::size_t required = 0;
        for (std::size_t i = 0; i < positional_count_; ++i) required += parameters_[i].default_value ? 0 : 1;
        std::size_t keyword_only_given = 0;
        for (std::size_t i = positional_count_; i < parameters_.size(); ++i)
            keyword_only_given += bound.items_[i] != nullptr ? 1 : 0;
        std::size_t count = positional_count_;
        std::string takes = required < count ? "from " + std::to_string(required) + " to " + std::to_string(count)
                                             : std::to_string(count);
        bool plural = required < count || count != 1;
        std::string keyword_only;
        if (keyword_only_given > 0)
            keyword_only = std::string(" positional argument") + (given != 1 ? "s" : "") + " (and " +
                           std::to_string(keyword_only_given) + " keyword-only argument" +
                           (keyword_only_given != 1 ? "s" : "") + ")";
        fail(qualname_ + "() takes " + takes + " positional argument" + (plural ? "s" : "") + " but " +
             std::to_string(given) + keyword_only + (given == 1 && keyword_only_given == 0 ? " was" : " were") +
             " given");
    }

    [[noreturn]] static void fail(const std::string& message) { raise(PyExc_TypeError, message); }

    static std::string text(py::handle name) { return py::str(name).cast<std::string>(); }

    std::string qualname_;
    std::vector<Bound> parameters_;     // positional-or-keyword first, then keyword-only
    std::size_t positional_count_ = 0;  // how many of them are positional-or-keyword
    py::object var_keyword_;            // the name of the `**kwargs` parameter, if any
    py::object var_keyword_annotation_;
    py::object return_annotation_;
};

}  // namespace support
