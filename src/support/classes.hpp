// Plain Python classes (only base `object`, attributes in the instance __dict__) with C++ methods.
//
// Use these instead of py::class_ when instances hold Python objects that can point back
// at them: such instances take part in the interpreter's cyclic garbage collection, and
// behave like instances of a class written in Python (vars(), attribute assignment).
#pragma once

#include "support/python.hpp"

#include <string>
#include <utility>

namespace support {

// `class <name>:` at the top of `module`; returns the new class for def_method.
inline py::object define_class(py::module_& module, const char* name) {
    py::dict body;
    body["__module__"] = module.attr("__name__");
    body["__qualname__"] = name;
    py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
    py::object cls = type(name, py::tuple(), body);
    module.attr(name) = cls;
    return cls;
}

// `def <name>(self, ...)` on `cls`, as py::class_::def does: `function` takes the instance
// (a py::object) first; `extra` are the usual py::arg and friends.
template <typename Function, typename... Extra>
void def_method(py::handle cls, const char* name, Function&& function, const Extra&... extra) {
    cls.attr(name) = py::cpp_function(std::forward<Function>(function), py::name(name), py::is_method(cls),
                                      py::sibling(py::getattr(cls, name, py::none())), extra...);
}

// `def __init__(self, ...)` on `cls`. pybind11 takes any function it knows as
// "__init__" for the constructor of one of its own types, so this one carries the
// class's name instead (which its argument errors then show, as a call of the class).
template <typename Function, typename... Extra>
void def_init(py::handle cls, Function&& function, const Extra&... extra) {
    std::string name = py::str(cls.attr("__name__"));
    cls.attr("__init__") = py::cpp_function(std::forward<Function>(function), py::name(name.c_str()),
                                            py::is_method(cls), extra...);
}

}  // namespace support
