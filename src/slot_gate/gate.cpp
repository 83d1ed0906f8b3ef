#include "slot_gate/gate.hpp"

#include "support/aio.hpp"
#include "support/errors.hpp"

namespace slot_gate {

using namespace support::py::literals;
using support::aio::Arguments;
using support::aio::AsyncFunction;
using support::aio::Coroutine;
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
// looked up once instead of at every request.
SlotGate& gate_of(const py::object& self) {
    static const py::detail::type_caster_base<SlotGate> prototype;
    py::detail::type_caster_base<SlotGate> caster = prototype;
    if (!caster.load(self, true)) throw py::cast_error("self is not a SlotGate");
    return static_cast<SlotGate&>(caster);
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
// the call outlives it in the coroutine frame.
py::object wait_for_permit(const py::object& semaphore, const py::object& timeout) {
    static PyObject* const wait_for_name = PyUnicode_InternFromString("wait_for");
    PyObject* wait_for = PyObject_GetAttr(asyncio_module().ptr(), wait_for_name);
    if (wait_for == nullptr) throw py::error_already_set();
    return support::call(py::reinterpret_steal<py::object>(wait_for), acquire(semaphore), timeout);
}

// One permit a request holds: given back to `semaphore` (the gate's attribute, read when
// the scope ends, as `self.inference.release()` in a `finally` reads it) exactly once,
// however the scope ends: a result, an error, cancellation, or the coroutine closed
// when it was dropped.
class Permit {
public:
    explicit Permit(const py::object& semaphore) : semaphore_(semaphore) {}
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() {
        static const support::Method release("release");
        try {
            release(semaphore_);
        } catch (py::error_already_set& error) {
            error.discard_as_unraisable("releasing a slot gate permit");
        }
    }

private:
    const py::object& semaphore_;
};

// `_training_active` while a training run's work runs.
struct TrainingRun {
    bool& active;
    explicit TrainingRun(bool& flag) : active(flag) { active = true; }
    ~TrainingRun() { active = false; }
    TrainingRun(const TrainingRun&) = delete;
    TrainingRun& operator=(const TrainingRun&) = delete;
};

// NOTE [cancellation swallowed by wait_for]
// Before 3.12, `asyncio.wait_for` returns the inner result when the task's cancellation
// arrives in the loop iteration that completes the inner wait, so a request cancelled while
// its permit is handed over would go on and hold the slot. There the request awaits the wait
// through `noting_cancellation`, which keeps the CancelledError the wait swallowed; holding
// the permit, the request gives it back and raises that error, as it would leave the wait
// of 3.12 and later.

// The gate object is held by the coroutine frame (`self`), so it outlives the request.
Coroutine inference_request(py::object self, py::object fn, py::object timeout) {
    SlotGate& gate = gate_of(self);
    if (gate.training_active) support::raise(PyExc_RuntimeError, kTrainingBusy);
    std::exception_ptr swallowed;  // see the note above
    try {
        WaiterCount waiting(gate.inference_waiters);
#if PY_VERSION_HEX < 0x030C0000
        swallowed = (co_await support::aio::noting_cancellation(wait_for_permit(gate.inference, timeout))).cancellation;
#else
        co_await wait_for_permit(gate.inference, timeout);
#endif
    } catch (py::error_already_set& error) {
        if (error.matches(from("asyncio", "TimeoutError"))) support::raise(PyExc_RuntimeError, kGpuBusy);
        throw;
    }
    Permit permit(gate.inference);
    if (swallowed) std::rethrow_exception(swallowed);
    co_return co_await support::call(fn);
}

Coroutine training_request(py::object self, py::object fn) {
    SlotGate& gate = gate_of(self);
    {
        WaiterCount waiting(gate.training_waiters);
        co_await acquire(gate.training);
    }
    Permit training(gate.training);
    co_await acquire(gate.inference);
    Permit inference(gate.inference);
    // Declared last, so its end comes first: the flag clears, then the inference and
    // the training permits go back.
    TrainingRun running(gate.training_active);
    co_return co_await support::call(fn);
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
    AsyncFunction::define_method(module, gate, "inference_request",
                                 {{"self"}, {"fn"}, {.name = "timeout", .default_value = py::float_(30.0)}},
                                 [](const Arguments& arguments) {
                                     return inference_request(arguments[0], arguments[1], arguments[2]);
                                 });
    AsyncFunction::define_method(module, gate, "training_request", {{"self"}, {"fn"}},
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
