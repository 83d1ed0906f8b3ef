// Plain Python classes (only base `object`, attributes in the instance __dict__) with C++ methods.
//
// Use these instead of py::class_: their instances behave like instances of a class written in
// Python (vars(), new attributes, nothing of the binding library in their type), and take part
// in the interpreter's cyclic garbage collection when they hold Python objects that can point
// back at them.
#pragma once

#include "support/heap_type.hpp"
#include "support/python.hpp"

#include <cstddef>
#include <initializer_list>
#include <type_traits>
#include <vector>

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

// What an instance of a define_class<T> class holds besides its header and weak references.
template <typename T>
struct Instance {
    PyObject* dict;
    T value;

    ~Instance() { clear(); }
    int traverse(visitproc visit, void* arg) const {
        Py_VISIT(dict);
        return value.traverse(visit, arg);
    }
    void clear() {
        Py_CLEAR(dict);
        value.clear();
    }
};

// One attribute of a define_class<T> class kept in the value: `{name, Py_T_..., offsetof(T,
// field)}`, as a PyMemberDef gives it (an owned PyObject* field as Py_T_OBJECT_EX, which reads
// as missing while it is null).
struct Field {
    const char* name;
    int type;
    Py_ssize_t offset;
};

namespace detail {

template <typename T>
PyTypeObject*& class_type() {
    static PyTypeObject* type = nullptr;  // one class per value type
    return type;
}

}  // namespace detail

// `class <name>:` at the top of `module` whose instances also hold a C++ value `T`, with
// `fields` of it as attributes (read without a dictionary lookup, such as a gate's counters).
// Everything else is as for a `class` statement: base `object` only, subclassable, a
// `__dict__` for new attributes (vars()), weak references, object's own `__new__`, whose
// instance starts as zeroed memory: `T` is a trivial type (numbers, flags, owned PyObject*s),
// zeroed before the class's `__init__` fills it in. The cycle collector sees what the value
// holds (`T` has `traverse`, and `clear`, which also lets go of it at deallocation).
template <typename T>
py::object define_class(py::module_& module, const char* name, std::initializer_list<Field> fields) {
    static_assert(std::is_trivial_v<T>, "a value that zeroed memory makes");
    constexpr Py_ssize_t instance_at = offsetof(Boxed<Instance<T>>, value);
    constexpr Py_ssize_t value_at = instance_at + offsetof(Instance<T>, value);
    auto* members = new std::vector<PyMemberDef>{
        {"__dictoffset__", Py_T_PYSSIZET, instance_at + offsetof(Instance<T>, dict), Py_READONLY, nullptr},
        {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(Boxed<Instance<T>>, weak_references), Py_READONLY, nullptr},
    };
    for (const Field& field : fields)
        members->push_back({field.name, field.type, value_at + field.offset, 0, nullptr});
    members->push_back({nullptr, 0, 0, 0, nullptr});
    static PyGetSetDef dict[] = {
        {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, "dictionary for instance variables", nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr},
    };
    auto* slots = new std::vector<PyType_Slot>{
        slot(Py_tp_members, members->data()),
        slot(Py_tp_getset, dict),
        slot(Py_tp_traverse, detail::boxed_traverse<Instance<T>>),
        slot(Py_tp_clear, detail::boxed_clear<Instance<T>>),
        slot(Py_tp_dealloc, detail::boxed_dealloc<Instance<T>>),
        {0, nullptr},
    };
    auto* spec = new PyType_Spec{detail::qualified_type_name(module, name), sizeof(Boxed<Instance<T>>), 0,
                                 Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_BASETYPE, slots->data()};
    auto cls = py::reinterpret_steal<py::object>(PyType_FromModuleAndSpec(module.ptr(), spec, nullptr));
    if (!cls) throw py::error_already_set();
    // The type's own name as a class statement gives it, `<name>` without the module, which the
    // interpreter's error texts show.
    cls.attr("__name__") = name;
    detail::class_type<T>() = reinterpret_cast<PyTypeObject*>(cls.ptr());
    module.attr(name) = cls;
    return cls;
}

// The value of `object` when it is an instance of the define_class<T> class (or of a
// subclass), else nullptr.
template <typename T>
T* value_of(py::handle object) {
    PyTypeObject* cls = detail::class_type<T>();
    if (!Py_IS_TYPE(object.ptr(), cls) && !PyType_IsSubtype(Py_TYPE(object.ptr()), cls)) return nullptr;
    return &unboxed<Instance<T>>(object.ptr()).value;
}

}  // namespace support
