#include "slot_gate/gate.hpp"

#include "support/aio.hpp"

namespace slot_gate {

using namespace support::py::literals;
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

// Decrements a waiter count however the wait it brackets ends.
struct WaiterCount {
    long long& count;
    explicit WaiterCount(long long& counter) : count(counter) { ++count; }
    ~WaiterCount() { --count; }
};

// The awaitable that takes one permit of `semaphore`.
py::object acquire(const py::object& semaphore) {
    static const support::Method method("acquire");
    return method(semaphore);
}

void release(const py::object& semaphore) {
    static const support::Method method("release");
    method(semaphore);
}

// The gate object is held by the coroutine frame (`self`), so it outlives the request.
Coroutine inference_request(py::object self, py::object fn, py::object timeout) {
    SlotGate& gate = self.cast<SlotGate&>();
    if (gate.training_active) support::raise(PyExc_RuntimeError, kTrainingBusy);
    try {
        WaiterCount waiting(gate.inference_waiters);
        static const py::handle wait_for = from("asyncio", "wait_for").release();  // kept for the process
        co_await support::call(wait_for, acquire(gate.inference), timeout);
    } catch (py::error_already_set& error) {
        if (error.matches(from("asyncio", "TimeoutError"))) support::raise(PyExc_RuntimeError, kGpuBusy);
        throw;
    }
    py::object result;
    try {
        result = co_await support::call(fn);
    } catch (...) {
        release(gate.inference);
        throw;
    }
    release(gate.inference);
    co_return result;
}

Coroutine training_request(py::object self, py::object fn) {
    SlotGate& gate = self.cast<SlotGate&>();
    {
        WaiterCount waiting(gate.training_waiters);
        co_await acquire(gate.training);
    }
    try {
        co_await acquire(gate.inference);
    } catch (...) {
        release(gate.training);
        throw;
    }
    gate.training_active = true;
    auto finish = [&gate] {
        gate.training_active = false;
        release(gate.inference);
        release(gate.training);
    };
    py::object result;
    try {
        result = co_await support::call(fn);
    } catch (...) {
        finish();
        throw;
    }
    finish();
    co_return result;
}

}  // namespace

void register_gate(py::module_& module) {
    support::import("asyncio");
    support::import("os");

    py::class_<SlotGate>(module, "SlotGate")
        .def(py::init<>())
        .def_readwrite("_inference_slots", &SlotGate::inference_slots)
        .def_readwrite("inference", &SlotGate::inference)
        .def_readwrite("training", &SlotGate::training)
        .def_readwrite("_inference_waiters", &SlotGate::inference_waiters)
        .def_readwrite("_training_waiters", &SlotGate::training_waiters)
        .def_readwrite("_training_active", &SlotGate::training_active)
        .def("_calculate_inference_slots", [](const SlotGate&) { return calculate_inference_slots(); })
        .def("inference_request", &inference_request, "fn"_a, "timeout"_a = 30.0)
        .def("training_request", &training_request, "fn"_a)
        .def("status", &SlotGate::status);

    module.attr("slot_gate") = py::none();
    py::handle module_handle = module;
    module.def("init_slot_gate", [module_handle]() {
        py::object gate = module_handle.attr("SlotGate")();
        module_handle.attr("slot_gate") = gate;
        return gate;
    });
}

}  // namespace slot_gate
