// `from module import name` at the moment the work runs, with the interpreter's ImportError.
#pragma once

#include "support/python.hpp"

#include <string>

namespace support {

// The module is found as `import` finds it, in sys.modules first, and the name is looked up
// on every call. A missing name raises ImportError with the text the import statement gives.
inline py::object import_from(const char* module, const char* name) {
    py::object imported = import(module);
    PyObject* value = PyObject_GetAttrString(imported.ptr(), name);
    if (value != nullptr) return py::reinterpret_steal<py::object>(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    py::object file = py::getattr(imported, "__file__", py::none());
    std::string where = file.is_none() ? std::string("unknown location") : std::string(py::str(file));
    raise(PyExc_ImportError,
          "cannot import name '" + std::string(name) + "' from '" + module + "' (" + where + ")");
}

}  // namespace support
