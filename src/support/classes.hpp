// Plain Python classes (only base `object`, attributes in the instance __dict__) with C++ methods.
//
// Use these instead of py::class_ when instances hold Python objects that can point back
// at them: such instances take part in the interpreter's cyclic garbage collection, and
// behave like instances of a class written in Python (vars(), attribute assignment).
#pragma once

#include "support/python.hpp"

namespace support {

// `class <name>:` at the top of `module`; returns the new class for define_method (functions.hpp).
inline py::object define_class(py::module_& module, const char* name) {
    py::dict body;
    body["__module__"] = module.attr("__name__");
    body["__qualname__"] = name;
    py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
    py::object cls = type(name, py::tuple(), body);
    module.attr(name) = cls;
    return cls;
}

}  // namespace support
