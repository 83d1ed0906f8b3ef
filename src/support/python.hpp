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

// `module.<name>` (`name` interned): a module of the interpreter's own type is read from its
// dictionary, which is what the attribute lookup finds there (the module type defines no
// such name); any other object, or a name not in the dictionary (a module `__getattr__`, the
// AttributeError), takes the attribute lookup.
inline py::object module_attribute(py::handle module, PyObject* name) {
    PyObject* value = nullptr;
    if (PyModule_CheckExact(module.ptr())) {
        if (PyDict_GetItemRef(PyModule_GetDict(module.ptr()), name, &value) < 0) throw py::error_already_set();
        if (value != nullptr) return py::reinterpret_steal<py::object>(value);
    }
    value = PyObject_GetAttr(module.ptr(), name);
    if (value == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(value);
}

// `module.<name>` read on a hot path, as often as the code it stands for reads it, but with
// no dictionary lookup while the module's dictionary keeps that name's value: a dictionary
// watcher drops the kept value when the name is assigned, deleted or the dictionary cleared,
// so a patched attribute is seen at the next read. Keep instances for the process (statics);
// call with the GIL held.
class ModuleAttribute {
public:
    ModuleAttribute(py::handle module, const char* name)
        : module_(module.ptr()), name_(PyUnicode_InternFromString(name)) {
        if (name_ == nullptr) throw py::error_already_set();
        next_ = first();
        first() = this;
    }
    ModuleAttribute(const ModuleAttribute&) = delete;
    ModuleAttribute& operator=(const ModuleAttribute&) = delete;

    py::object operator()() {
        if (value_ != nullptr && PyModule_CheckExact(module_)) return py::reinterpret_borrow<py::object>(value_);
        py::object value = module_attribute(module_, name_);
        if (PyModule_CheckExact(module_) && watch(PyModule_GetDict(module_))) {
            dict_ = PyModule_GetDict(module_);
            Py_XSETREF(value_, Py_NewRef(value.ptr()));
        }
        return value;
    }

private:
    static ModuleAttribute*& first() {
        static ModuleAttribute* head = nullptr;
        return head;
    }

    // Watches `dict` (one watcher for all instances); false when the interpreter has no
    // watcher left, and the value is then looked up at every read.
    static bool watch(PyObject* dict) {
        static const int watcher = PyDict_AddWatcher(&on_change);
        if (watcher < 0) {
            PyErr_Clear();
            return false;
        }
        return PyDict_Watch(watcher, dict) == 0 || (PyErr_Clear(), false);
    }

    // Called before the change: the dictionary still holds the value let go of here.
    static int on_change(PyDict_WatchEvent event, PyObject* dict, PyObject* key, PyObject*) {
        bool one_key = event == PyDict_EVENT_ADDED || event == PyDict_EVENT_MODIFIED || event == PyDict_EVENT_DELETED;
        for (ModuleAttribute* kept = first(); kept != nullptr; kept = kept->next_) {
            if (kept->dict_ != dict) continue;
            if (one_key && key != kept->name_ && !(PyUnicode_Check(key) && PyUnicode_Compare(key, kept->name_) == 0))
                continue;
            kept->dict_ = nullptr;
            Py_CLEAR(kept->value_);
        }
        return 0;
    }

    PyObject* module_;
    PyObject* name_;
    PyObject* dict_ = nullptr;   // the watched dictionary the kept value came from
    PyObject* value_ = nullptr;  // owned; never let go of by a static destructor, which runs
                                 // after the interpreter has gone
    ModuleAttribute* next_;
};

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
