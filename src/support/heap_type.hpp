// A C++ value inside a Python object of a heap type of ours, seen by the cycle collector.
//
// `Boxed<T>` is the object: the header, a weak-reference list and the value. The value says
// what Python objects it holds (`int traverse(visitproc, void*) const`) and lets go of them
// when the collector breaks a cycle (`void clear()`); a value with `void finalize(PyObject*)`
// (and `bool needs_finalizing() const`, false once there is nothing left for it to do) gets the
// interpreter's finaliser slot (PEP 442), run once before the object goes, so it may call
// Python code (close a suspended frame, warn). A value made and dropped at a high rate (one
// per call or per `await`) says `static constexpr int spare_objects = N;`: the memory of up to
// N dropped objects is kept for the next ones, as the interpreter keeps freelists for its own
// such objects. Every slot of such a type goes through `slot_call` (errors.hpp), so no C++
// exception leaves a slot.
#pragma once

#include "support/errors.hpp"
#include "support/python.hpp"

#include <structmember.h>

#include <new>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace support {

template <typename T>
struct Boxed {
    PyObject_HEAD
    PyObject* weak_references;
    T value;
    // The interpreter has run the finaliser. It marks that in its own header, which stays with
    // the memory, so such memory is not kept for a next object: that one's would never run.
    bool finalized;
};

// The value inside an object of a `heap_type<T>`.
template <typename T>
T& unboxed(PyObject* self) {
    return reinterpret_cast<Boxed<T>*>(self)->value;
}

namespace detail {

template <typename T>
concept KeepsSpares = requires { T::spare_objects; };

// The memory of dropped objects holding a T, for the process; the GIL guards it.
template <KeepsSpares T>
struct Spares {
    static inline Boxed<T>* kept[T::spare_objects];
    static inline int count = 0;
};

// A kept object's memory, made an object of `type` again; none when none is kept.
template <typename T>
Boxed<T>* take_spare(PyTypeObject* type) {
    if constexpr (KeepsSpares<T>) {
        if (Spares<T>::count == 0) return nullptr;
        Boxed<T>* boxed = Spares<T>::kept[--Spares<T>::count];
        PyObject_Init(reinterpret_cast<PyObject*>(boxed), type);
        return boxed;
    } else {
        return nullptr;
    }
}

// Keeps the memory of an object whose value is gone, when there is room.
template <typename T>
bool keep_spare(Boxed<T>* boxed) {
    if constexpr (KeepsSpares<T>) {
        if (boxed->finalized || Spares<T>::count == T::spare_objects) return false;
        Spares<T>::kept[Spares<T>::count++] = boxed;
        return true;
    } else {
        return false;
    }
}

template <typename T>
int boxed_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    return unboxed<T>(self).traverse(visit, arg);
}

template <typename T>
int boxed_clear(PyObject* self) {
    unboxed<T>(self).clear();
    return 0;
}

template <typename T>
void boxed_finalize(PyObject* self) {
    reinterpret_cast<Boxed<T>*>(self)->finalized = true;
    unboxed<T>(self).finalize(self);
}

template <typename T>
void boxed_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    auto* boxed = reinterpret_cast<Boxed<T>*>(self);
    // Weak references are cleared (their callbacks run) before the finaliser, as the
    // interpreter orders a generator's end; one the finaliser made is cleared after it.
    if (boxed->weak_references != nullptr) PyObject_ClearWeakRefs(self);
    if constexpr (requires(T & value) { value.finalize(self); }) {
        // Only a value with work left for its finaliser pays for the call.
        if (unboxed<T>(self).needs_finalizing()) {
            PyObject_GC_Track(self);
            if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // the finaliser resurrected it
            PyObject_GC_UnTrack(self);
            if (boxed->weak_references != nullptr) PyObject_ClearWeakRefs(self);
        }
    }
    // What the value lets go of may run Python code (`__del__`), which keeps a pending error
    // itself, as in any deallocation.
    boxed->value.~T();
    PyTypeObject* type = Py_TYPE(self);
    if (!keep_spare(boxed)) PyObject_GC_Del(self);
    Py_DECREF(type);
}

// `<module>.<name>`, kept for the process (a type spec points at it).
inline const char* qualified_type_name(py::handle module, const char* name) {
    auto* qualified = new std::string(py::str(module.attr("__name__")).cast<std::string>() + "." + name);
    return qualified->c_str();
}

}  // namespace detail

// One slot of a type spec: a C function or a table of the type.
template <typename Entry>
PyType_Slot slot(int id, Entry* entry) {
    if constexpr (std::is_function_v<Entry>) {
        return {id, reinterpret_cast<void*>(entry)};
    } else {
        return {id, static_cast<void*>(entry)};
    }
}

// The type `<module>.<name>` of objects holding a T, with `slots` (methods, iteration, ...)
// and `members` besides the ones made here. Not instantiable from Python, immutable, kept for
// the process.
template <typename T>
PyTypeObject* heap_type(py::handle module, const char* name, std::vector<PyType_Slot> slots,
                        unsigned long extra_flags = 0, std::vector<PyMemberDef> members = {}) {
    members.push_back({"__weaklistoffset__", Py_T_PYSSIZET, offsetof(Boxed<T>, weak_references), Py_READONLY, nullptr});
    members.push_back({nullptr, 0, 0, 0, nullptr});
    slots.push_back({Py_tp_members, (new std::vector<PyMemberDef>(std::move(members)))->data()});
    slots.push_back({Py_tp_traverse, reinterpret_cast<void*>(detail::boxed_traverse<T>)});
    slots.push_back({Py_tp_clear, reinterpret_cast<void*>(detail::boxed_clear<T>)});
    slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(detail::boxed_dealloc<T>)});
    if constexpr (requires(T & value, PyObject * self) { value.finalize(self); })
        slots.push_back({Py_tp_finalize, reinterpret_cast<void*>(detail::boxed_finalize<T>)});
    slots.push_back({0, nullptr});
    auto* kept_slots = new std::vector<PyType_Slot>(std::move(slots));
    auto* spec = new PyType_Spec{detail::qualified_type_name(module, name), sizeof(Boxed<T>), 0,
                                 static_cast<unsigned int>(Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC |
                                                           Py_TPFLAGS_DISALLOW_INSTANTIATION |
                                                           Py_TPFLAGS_IMMUTABLETYPE | extra_flags),
                                 kept_slots->data()};
    PyObject* type = PyType_FromModuleAndSpec(nullptr, spec, nullptr);
    if (type == nullptr) throw py::error_already_set();
    return reinterpret_cast<PyTypeObject*>(type);
}

// A new object of `type` (made by heap_type<T>) holding T(arguments...); tracked by the
// collector once the value is whole.
template <typename T, typename... Arguments>
py::object make_boxed(PyTypeObject* type, Arguments&&... arguments) {
    Boxed<T>* boxed = detail::take_spare<T>(type);
    if (boxed == nullptr) boxed = PyObject_GC_New(Boxed<T>, type);
    if (boxed == nullptr) throw py::error_already_set();
    boxed->weak_references = nullptr;
    boxed->finalized = false;
    try {
        new (&boxed->value) T(std::forward<Arguments>(arguments)...);
    } catch (...) {
        PyObject_GC_Del(boxed);
        Py_DECREF(type);
        throw;
    }
    PyObject_GC_Track(boxed);
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(boxed));
}

}  // namespace support
