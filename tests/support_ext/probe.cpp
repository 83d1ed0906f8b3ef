// A test-only module: functions of each kind and a class built on the bridge core of src/support/,
// for tests/test_support.py to hold against the same written in Python (reference.py).
#include "support/classes.hpp"
#include "support/functions.hpp"
#include "support/signature.hpp"

namespace {

using support::Arguments;
namespace py = support::py;

// async def awaiting(awaitable): return await awaitable
support::Coroutine awaiting(py::object awaitable) { co_return co_await awaitable; }

// `iter(iterable)`.
py::object iterate(const py::object& iterable) {
    PyObject* iterator = PyObject_GetIter(iterable.ptr());
    if (iterator == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(iterator);
}

// The next item of `iterator`, or no object at its end.
py::object next_of(const py::object& iterator) {
    PyObject* item = PyIter_Next(iterator.ptr());
    if (item == nullptr && PyErr_Occurred()) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(item);
}

// def yielding(items): for item in items: yield item
support::Generator yielding(py::object items) {
    support::Local iterator(co_await support::this_frame, iterate(items));
    while (py::object item = next_of(*iterator)) co_yield std::move(item);
}

// async def awaiting_each(awaitables): for awaitable in awaitables: yield await awaitable
support::AsyncGenerator awaiting_each(py::object awaitables) {
    support::Local iterator(co_await support::this_frame, iterate(awaitables));
    while (py::object awaitable = next_of(*iterator)) co_yield co_await std::move(awaitable);
}

}  // namespace

PYBIND11_MODULE(support_probe, module) {
    support::register_bridge_types(module);
    support::define_function<support::Kind::coroutine>(module, "awaiting", {{"awaitable"}}, "Await awaitable.",
                                                       [](const Arguments& a) { return awaiting(a[0]); });
    support::define_function<support::Kind::generator>(module, "yielding", {{"items"}}, "Yield each item.",
                                                       [](const Arguments& a) { return yielding(a[0]); });
    support::define_function<support::Kind::async_generator>(module, "awaiting_each", {{"awaitables"}},
                                                             "Yield each awaitable's value.",
                                                             [](const Arguments& a) { return awaiting_each(a[0]); });
    // def bound(a, b=1, *, c, d=2): return (a, b, c, d)
    support::define_function(module, "bound", {{"a"}, {"b", py::int_(1)}, {"*"}, {"c"}, {"d", py::int_(2)}},
                             "The arguments as bound.", [](const Arguments& a) {
                                 return py::object(py::make_tuple(a[0], a[1], a[2], a[3]));
                             });
    // class Box: __init__(self, value) keeps value; get(self, *, default=None) returns it
    py::object box = support::define_class(module, "Box");
    support::define_method(module, box, "__init__", {{"self"}, {"value"}}, "A box holding value.",
                           [](py::object self, py::object value) { self.attr("value") = value; });
    support::define_method(module, box, "get", {{"self"}, {"*"}, {"default", py::none()}}, "The value held.",
                           [](py::object self, py::object) { return self.attr("value"); });
    // def imported(name): the module as support::import finds it
    support::define_function(module, "imported", {{"name"}}, "The module as the import statement finds it.",
                             [](py::object name) { return support::import(py::str(name).cast<std::string>()); });
}
