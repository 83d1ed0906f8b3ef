#include "slot_gate/gate.hpp"

#include "support/classes.hpp"
#include "support/errors.hpp"
#include "support/functions.hpp"

#include <cstddef>

namespace slot_gate {

using namespace support::py::literals;
using support::Arguments;
using support::Coroutine;
using support::from;

namespace {

const char* const kTrainingBusy = "Model is busy with a training run \u2014 try again when training completes";
const char* const kGpuBusy = "GPU busy, try again shortly";

// The module, whose `asyncio` and `os` the methods read as a method body reads its globals.
py::handle& gate_module() {
    static py::handle module;
    return module;
}

// The module's `asyncio`, read at each use; on the request path without a dictionary lookup
// while the module keeps it (support::ModuleAttribute).
py::object asyncio() {
    static support::ModuleAttribute module(gate_module(), "asyncio");
    return module();
}

// `asyncio.wait_for`: the module's `asyncio`, then its `wait_for`. While the name is asyncio
// itself, as the body's import binds it, `wait_for` is read with no dictionary lookup while
// asyncio keeps it.
py::object wait_for() {
    static const py::handle imported = support::import("asyncio").release();  // kept for the process
    static support::ModuleAttribute kept(imported, "wait_for");
    static PyObject* const name = PyUnicode_InternFromString("wait_for");
    py::object module = asyncio();
    return module.is(imported) ? kept() : support::module_attribute(module, name);
}

py::object environment() { return gate_module().attr("os").attr("environ"); }

// `int(text)`: the interpreter's own conversion, with its ValueError.
long long to_int(py::handle text) { return from("builtins", "int")(text).cast<long long>(); }

long long training_slots_setting() { return to_int(environment().attr("get")("TRAINING_SLOTS", "1")); }

long long calculate_inference_slots() {
    py::object value = environment().attr("get")("INFERENCE_SLOTS");
    if (!support::truthy(value)) return 1;  // unset and empty alike
    return to_int(value);
}

// `self.<name>` of a semaphore attribute, missing while it is unset (deleted, or `__init__`
// not run), with the AttributeError a Python method meets.
py::handle present(PyObject* semaphore, const char* name) {
    if (semaphore == nullptr) {
        PyErr_Format(PyExc_AttributeError, "'SlotGate' object has no attribute '%s'", name);
        throw py::error_already_set();
    }
    return semaphore;
}

// What a gate holds: its six attributes, as C++ fields (support::define_class).
struct Gate {
    long long inference_slots;
    PyObject* inference;  // owned, as is training
    PyObject* training;
    long long inference_waiters;
    long long training_waiters;
    bool training_active;

    int traverse(visitproc visit, void* arg) const {
        Py_VISIT(inference);
        Py_VISIT(training);
        return 0;
    }
    void clear() {
        Py_CLEAR(inference);
        Py_CLEAR(training);
    }

    py::handle inference_semaphore() const { return present(inference, "inference"); }
    py::handle training_semaphore() const { return present(training, "training"); }

    py::dict status() const {
        long long free_permits = inference_semaphore().attr("_value").cast<long long>();
        return support::record("inference_slots"_a = inference_slots,
                               "inference_active"_a = inference_slots - free_permits,
                               "inference_queued"_a = inference_waiters,
                               "training_slots"_a = training_slots_setting(),
                               "training_active"_a = training_active ? 1 : 0,
                               "training_queued"_a = training_waiters);
    }
};

// The gate's state, from a gate or an instance of a subclass. Another object has none of
// it: the AttributeError that `self._training_active` raises in a Python method.
Gate& gate_of(const py::object& self) {
    if (Gate* gate = support::value_of<Gate>(self)) return *gate;
    PyErr_Format(PyExc_AttributeError, "'%.100s' object has no attribute '_training_active'", Py_TYPE(self.ptr())->tp_name);
    throw py::error_already_set();
}

void init_gate(const py::object& self) {
    Gate& gate = gate_of(self);
    gate.inference_slots = calculate_inference_slots();
    Py_XSETREF(gate.inference, asyncio().attr("Semaphore")(gate.inference_slots).release().ptr());
    Py_XSETREF(gate.training, asyncio().attr("Semaphore")(training_slots_setting()).release().ptr());
    gate.inference_waiters = 0;
    gate.training_waiters = 0;
    gate.training_active = false;
}

// Counts one waiter for as long as the wait it brackets lasts, however it ends.
struct WaiterCount {
    long long& count;
    explicit WaiterCount(long long& counter) : count(counter) { ++count; }
    ~WaiterCount() { --count; }
    WaiterCount(const WaiterCount&) = delete;
    WaiterCount& operator=(const WaiterCount&) = delete;
};

// The awaitable that takes one permit of `semaphore`.
py::object acquire(py::handle semaphore) {
    static const support::Method method("acquire");
    return method(semaphore);
}

// `asyncio.wait_for(self.inference.acquire(), timeout)`, made here so that no temporary of
// the call outlives it in the coroutine frame. The function is read first, as the
// expression reads it: without it, no acquire() is made.
py::object wait_for_permit(const Gate& gate, const py::object& timeout) {
    py::object function = wait_for();
    return support::call(function, acquire(gate.inference_semaphore()), timeout);
}

// `semaphore.release()` (the gate's attribute, read when the work ends, as
// `self.inference.release()` in a `finally` reads it).
void release(py::handle semaphore) {
    static const support::Method method("release");
    method(semaphore);
}

// The `finally:` of a request whose work failed: the releases run while the work's error is
// being handled, so an error of theirs replaces it with it as `__context__`.
template <typename Cleanup>
[[noreturn]] void rethrow_after(Cleanup&& cleanup) {
    py::error_already_set error = support::current_python_error();
    {
        support::Handling handling(error);
        cleanup();
    }
    throw error;
}

// `_training_active` while a training run's work runs.
struct TrainingRun {
    bool& active;
    explicit TrainingRun(bool& flag) : active(flag) { active = true; }
    ~TrainingRun() { active = false; }
    TrainingRun(const TrainingRun&) = delete;
    TrainingRun& operator=(const TrainingRun&) = delete;
};

// The gate object is held by the coroutine frame (`self`), so it outlives the request.
Coroutine inference_request(py::object self, py::object fn, py::object timeout) {
    Gate& gate = gate_of(self);
    if (gate.training_active) support::raise(PyExc_RuntimeError, kTrainingBusy);
    try {
        WaiterCount waiting(gate.inference_waiters);
        co_await wait_for_permit(gate, timeout);
    } catch (py::error_already_set& error) {
        if (!error.matches(asyncio().attr("TimeoutError"))) throw;
        support::Handling handling(error);
        support::raise(PyExc_RuntimeError, kGpuBusy);
    }
    py::object result;
    try {
        result = co_await support::call(fn);
    } catch (...) {
        rethrow_after([&] { release(gate.inference_semaphore()); });
    }
    release(gate.inference_semaphore());
    co_return result;
}

Coroutine training_request(py::object self, py::object fn) {
    Gate& gate = gate_of(self);
    {
        WaiterCount waiting(gate.training_waiters);
        co_await acquire(gate.training_semaphore());
    }
    try {
        co_await acquire(gate.inference_semaphore());
    } catch (...) {
        rethrow_after([&] { release(gate.training_semaphore()); });
    }
    py::object result;
    // The flag clears first, then the inference and the training permits go back.
    try {
        TrainingRun running(gate.training_active);
        result = co_await support::call(fn);
    } catch (...) {
        rethrow_after([&] {
            release(gate.inference_semaphore());
            release(gate.training_semaphore());
        });
    }
    release(gate.inference_semaphore());
    release(gate.training_semaphore());
    co_return result;
}

}  // namespace

void register_gate(py::module_& module) {
    gate_module() = module;
    module.attr("asyncio") = support::import("asyncio");
    module.attr("os") = support::import("os");

    py::object gate = support::define_class<Gate>(
        module, "SlotGate",
        {{"_inference_slots", Py_T_LONGLONG, offsetof(Gate, inference_slots)},
         {"inference", Py_T_OBJECT_EX, offsetof(Gate, inference)},
         {"training", Py_T_OBJECT_EX, offsetof(Gate, training)},
         {"_inference_waiters", Py_T_LONGLONG, offsetof(Gate, inference_waiters)},
         {"_training_waiters", Py_T_LONGLONG, offsetof(Gate, training_waiters)},
         {"_training_active", Py_T_BOOL, offsetof(Gate, training_active)}});
    support::define_method(module, gate, "__init__", {{"self"}}, "A gate with the configured inference and training slots.",
                           [](py::object self) { init_gate(self); });
    support::define_method(module, gate, "_calculate_inference_slots", {{"self"}},
                           "The inference slot count: INFERENCE_SLOTS, 1 when unset or empty.",
                           [](py::object) { return calculate_inference_slots(); });
    support::define_method(module, gate, "status", {{"self"}}, "The gate's slots, active and queued requests.",
                           [](py::object self) { return gate_of(self).status(); });
    support::define_method<support::Kind::coroutine>(
        module, gate, "inference_request", {{"self"}, {"fn"}, {"timeout", py::float_(30.0)}},
        "Await fn() in an inference slot.",
        [](const Arguments& arguments) { return inference_request(arguments[0], arguments[1], arguments[2]); });
    support::define_method<support::Kind::coroutine>(
        module, gate, "training_request", {{"self"}, {"fn"}}, "Await fn() in the training slot.",
        [](const Arguments& arguments) { return training_request(arguments[0], arguments[1]); });

    module.attr("slot_gate") = py::none();
    py::handle module_handle = module;
    support::define_function(module, "init_slot_gate", {}, "Make a new gate and publish it as slot_gate.",
                             [module_handle]() {
                                 py::object made = module_handle.attr("SlotGate")();
                                 module_handle.attr("slot_gate") = made;
                                 return made;
                             });
}

}  // namespace slot_gate
