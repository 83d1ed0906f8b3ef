#include "slot_gate/gate.hpp"

#include "support/errors.hpp"
#include "support/functions.hpp"

namespace slot_gate {

using namespace support::py::literals;
using support::Arguments;
using support::Coroutine;
using support::from;

namespace {

const char* const kTrainingBusy = "Model is busy with a training run \u2014 try again when training completes";
const char* const kGpuBusy = "GPU busy, try again shortly";

// `int(text)`: the interpreter's own conversion, with its ValueError.
long long to_int(py::handle text) { return from("builtins", "int")(text).cast<long long>(); }

long long training_slots_setting() {
    return to_int(from("os", "environ").attr("get")("TRAINING_SLOTS", "1"));
}

long long calculate_inference_slots() {
    py::object value = from("os", "environ").attr("get")("INFERENCE_SLOTS");
    if (!support::truthy(value)) return 1;  // unset and empty alike
    return to_int(value);
}

struct SlotGate {
    long long inference_slots;
    py::object inference;
    py::object training;
    long long inference_waiters = 0;
    long long training_waiters = 0;
    bool training_active = false;

    SlotGate()
        : inference_slots(calculate_inference_slots()),
          inference(from("asyncio", "Semaphore")(inference_slots)),
          training(from("asyncio", "Semaphore")(training_slots_setting())) {}

    long long free_permits(const py::object& semaphore) const {
        return semaphore.attr("_value").cast<long long>();
    }

    py::dict status() const {
        return support::record("inference_slots"_a = inference_slots,
                               "inference_active"_a = inference_slots - free_permits(inference),
                               "inference_queued"_a = inference_waiters,
                               "training_slots"_a = training_slots_setting(),
                               "training_active"_a = training_active ? 1 : 0,
                               "training_queued"_a = training_waiters);
    }
};

// `self.cast<SlotGate&>()` on the request path: pybind11's caster, with its type record
// looked up once instead of at every request. Another object has none of the gate's state:
// the AttributeError that `self._training_active` raises in a Python method.
SlotGate& gate_of(const py::object& self) {
    // A gate itself (no subclass) holds its value in pybind11's simple layout.
    static PyTypeObject* const gate_type = py::detail::get_type_info(typeid(SlotGate))->type;
    if (Py_IS_TYPE(self.ptr(), gate_type)) {
        auto* instance = reinterpret_cast<py::detail::instance*>(self.ptr());
        if (instance->simple_layout && instance->simple_holder_constructed && instance->simple_value_holder[0] != nullptr)
            return *static_cast<SlotGate*>(instance->simple_value_holder[0]);
    }
    static const py::detail::type_caster_base<SlotGate> prototype;
    py::detail::type_caster_base<SlotGate> caster = prototype;
    if (caster.load(self, true)) return static_cast<SlotGate&>(caster);
    PyErr_Format(PyExc_AttributeError, "'%.100s' object has no attribute '_training_active'", Py_TYPE(self.ptr())->tp_name);
    throw py::error_already_set();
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
py::object acquire(const py::object& semaphore) {
    static const support::Method method("acquire");
    return method(semaphore);
}

// The `asyncio` module as the module body's `import asyncio` binds it, kept for the process;
// its attributes are read at each use, as `asyncio.wait_for` in a method body reads them.
py::handle asyncio_module() {
    static const py::handle module = support::import("asyncio").release();
    return module;
}

// `asyncio.wait_for(semaphore.acquire(), timeout)`, made here so that no temporary of
// the call outlives it in the coroutine frame. The function is read first, as the
// expression reads it: without it, no acquire() is made.
py::object wait_for_permit(const py::object& semaphore, const py::object& timeout) {
    static support::ModuleAttribute wait_for(asyncio_module(), "wait_for");
    py::object function = wait_for();
    return support::call(function, acquire(semaphore), timeout);
}

// `semaphore.release()` (the gate's attribute, read when the work ends, as
// `self.inference.release()` in a `finally` reads it).
void release(const py::object& semaphore) {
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
    SlotGate& gate = gate_of(self);
    if (gate.training_active) support::raise(PyExc_RuntimeError, kTrainingBusy);
    try {
        WaiterCount waiting(gate.inference_waiters);
        co_await wait_for_permit(gate.inference, timeout);
    } catch (py::error_already_set& error) {
        if (!error.matches(from("asyncio", "TimeoutError"))) throw;
        support::Handling handling(error);
        support::raise(PyExc_RuntimeError, kGpuBusy);
    }
    py::object result;
    try {
        result = co_await support::call(fn);
    } catch (...) {
        rethrow_after([&] { release(gate.inference); });
    }
    release(gate.inference);
    co_return result;
}

Coroutine training_request(py::object self, py::object fn) {
    SlotGate& gate = gate_of(self);
    {
        WaiterCount waiting(gate.training_waiters);
        co_await acquire(gate.training);
    }
    try {
        co_await acquire(gate.inference);
    } catch (...) {
        rethrow_after([&] { release(gate.training); });
    }
    py::object result;
    // The flag clears first, then the inference and the training permits go back.
    try {
        TrainingRun running(gate.training_active);
        result = co_await support::call(fn);
    } catch (...) {
        rethrow_after([&] {
            release(gate.inference);
            release(gate.training);
        });
    }
    release(gate.inference);
    release(gate.training);
    co_return result;
}

}  // namespace

void register_gate(py::module_& module) {
    asyncio_module();
    support::import("os");

    py::class_<SlotGate> gate(module, "SlotGate");
    gate.def(py::init<>())
        .def_readwrite("_inference_slots", &SlotGate::inference_slots)
        .def_readwrite("inference", &SlotGate::inference)
        .def_readwrite("training", &SlotGate::training)
        .def_readwrite("_inference_waiters", &SlotGate::inference_waiters)
        .def_readwrite("_training_waiters", &SlotGate::training_waiters)
        .def_readwrite("_training_active", &SlotGate::training_active)
        .def("_calculate_inference_slots", [](const SlotGate&) { return calculate_inference_slots(); })
        .def("status", &SlotGate::status);
    support::define_method<support::Kind::coroutine>(
        module, gate, "inference_request", {{"self"}, {"fn"}, {.name = "timeout", .default_value = py::float_(30.0)}},
        "Await fn() in an inference slot.",
        [](const Arguments& arguments) { return inference_request(arguments[0], arguments[1], arguments[2]); });
    support::define_method<support::Kind::coroutine>(
        module, gate, "training_request", {{"self"}, {"fn"}}, "Await fn() in the training slot.",
        [](const Arguments& arguments) { return training_request(arguments[0], arguments[1]); });

    module.attr("slot_gate") = py::none();
    py::handle module_handle = module;
    support::def(module, "init_slot_gate", [module_handle]() {
        py::object gate = module_handle.attr("SlotGate")();
        module_handle.attr("slot_gate") = gate;
        return gate;
    });
}

}  // namespace slot_gate
