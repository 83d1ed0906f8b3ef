// Calling the interpreter from C++: cached imports, truthiness, fall-back chains, ordered records.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string>
#include <unordered_map>

namespace support {

namespace py = pybind11;
using namespace pybind11::literals;

// The module `name` (dotted names allowed), imported on first use and kept for the
// life of the process. The reference is deliberately never released: a module
// outlives every caller, and a static py::object would be destroyed after the
// interpreter has gone. Call with the GIL held.
inline py::handle import(const char* name) {
    static std::unordered_map<std::string, PyObject*> cache;
    if (auto found = cache.find(name); found != cache.end()) return found->second;
    // The import may release the GIL; another thread can get here first, which only
    // means both hold the same module object.
    py::object module = py::module_::import(name);
    auto [entry, inserted] = cache.try_emplace(name, module.ptr());
    if (inserted) module.release();
    return entry->second;
}

// `import(module).<attr>`, looked up on every call (attributes may be patched).
inline py::object from(const char* module, const char* attr) { return import(module).attr(attr); }

// Python truthiness: None, False, 0, 0.0, "", [], {} and other empty containers are empty.
inline bool truthy(py::handle value) {
    int result = PyObject_IsTrue(value.ptr());
    if (result < 0) throw py::error_already_set();
    return result != 0;
}

// `a or b or c ...`: the first truthy value, else the last one.
inline py::object first_truthy(std::initializer_list<py::object> values) {
    py::object last = py::none();
    for (const py::object& value : values) {
        if (truthy(value)) return value;
        last = value;
    }
    return last;
}

// `mapping.get(key, fallback)` for any object with a `get` method.
inline py::object get(py::handle mapping, const char* key, py::object fallback = py::none()) {
    return mapping.attr("get")(key, std::move(fallback));
}

// A JSON-ready record: a new dict whose keys keep the order they are given in, e.g.
// `record("type"_a = "log", "line"_a = line)`. Any text works as a key.
template <typename... Fields>
py::dict record(Fields&&... fields) {
    return py::dict(std::forward<Fields>(fields)...);
}

// Raise `type(message)` as a Python exception from C++.
[[noreturn]] inline void raise(PyObject* type, const std::string& message) {
    PyErr_SetString(type, message.c_str());
    throw py::error_already_set();
}

// True when the pending C++ exception is a Python exception of the ordinary `Exception`
// family (what `except Exception:` catches); interrupts, exits and task cancellation are not.
inline bool is_ordinary(const py::error_already_set& error) {
    return error.matches(PyExc_Exception);
}

}  // namespace support
