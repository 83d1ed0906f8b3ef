// Calling the interpreter from C++: imports, truthiness, fall-back chains, ordered records.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string>
#include <string_view>

namespace support {

namespace py = pybind11;
using namespace pybind11::literals;

// The module `name` (dotted names allowed), as the import statement finds it: the entry of
// sys.modules, read as a dictionary (a module whose import is under way, as ours is while its
// body runs, is the one there), else a real import through `__import__`; None there raises
// ModuleNotFoundError as the statement does. Nothing is kept between calls, so a module
// replaced in or removed from sys.modules is seen at once. Call with the GIL held.
inline py::object import(std::string_view name) {
    py::str key(name.data(), name.size());
    PyObject* module = nullptr;
    if (PyDict_GetItemRef(PyImport_GetModuleDict(), key.ptr(), &module) < 0) throw py::error_already_set();
    if (module != nullptr && module != Py_None) return py::reinterpret_steal<py::object>(module);
    Py_XDECREF(module);
    PyObject* imported = PyImport_Import(key.ptr());
    if (imported == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(imported);
}

// `import(module).<attr>`, looked up on every call (attributes may be patched).
inline py::object from(std::string_view module, const char* attr) { return import(module).attr(attr); }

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

// `sequence[:n]`, with the interpreter's own slicing (a bound past the end takes everything).
inline py::object first(py::handle sequence, py::handle n) { return sequence[py::slice(py::none(), n, py::none())]; }
inline py::object first(py::handle sequence, py::ssize_t n) { return first(sequence, py::int_(n)); }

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

// `raise exception` for an exception instance built in C++ (e.g. `HTTPException(...)`).
[[noreturn]] inline void raise(py::handle exception) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.ptr())), exception.ptr());
    throw py::error_already_set();
}

// True when the pending C++ exception is a Python exception of the ordinary `Exception`
// family (what `except Exception:` catches); interrupts, exits and task cancellation are not.
inline bool is_ordinary(const py::error_already_set& error) {
    return error.matches(PyExc_Exception);
}

namespace detail {
// Takes a helper type that pybind11 registered as `module.<name>` off the module: it is an
// implementation detail, not a name of the module. The attribute was the type's only owner,
// and pybind11 forgets a type whose object is freed, so the type is kept for the process.
inline void hide_type(py::module_& module, const char* name) {
    py::object(module.attr(name)).release();
    py::delattr(module, name);
}
}  // namespace detail

// `fn(args...)` with positional arguments through the vectorcall protocol: no argument
// tuple per call, for hot paths.
template <typename... Args>
py::object call(py::handle fn, const Args&... args) {
    PyObject* arguments[] = {nullptr, py::handle(args).ptr()...};
    PyObject* result =
        PyObject_Vectorcall(fn.ptr(), arguments + 1, sizeof...(Args) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

// `self.name(...)` on hot paths, where a per-call attribute lookup shows: the name is
// interned once (kept for the process) and the call takes the interpreter's method-call
// path, with no bound-method object per call. Keep instances in statics, e.g.
// `static const support::Method sum("sum"); sum(tensor)`.
class Method {
public:
    explicit Method(const char* name) : name_(PyUnicode_InternFromString(name)) {
        if (name_ == nullptr) throw py::error_already_set();
    }

    py::object operator()(py::handle self) const { return result(PyObject_CallMethodNoArgs(self.ptr(), name_)); }
    py::object operator()(py::handle self, py::handle arg) const {
        return result(PyObject_CallMethodOneArg(self.ptr(), name_, arg.ptr()));
    }

private:
    static py::object result(PyObject* value) {
        if (value == nullptr) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(value);
    }
    PyObject* name_;
};

}  // namespace support
