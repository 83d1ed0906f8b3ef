import asyncio
import functools
import gc
import inspect
import os
import pydoc
import random
import sys
import traceback
import types
import warnings
import weakref

import pytest

import plain_gate
from ostra.compute import slot_gate as slot_gate_module
from ostra.compute.slot_gate import SlotGate, init_slot_gate
from plain_gate import GPU_BUSY, TRAINING_BUSY

PythonGate = plain_gate.SlotGate


@pytest.fixture(autouse=True)
def default_slots(monkeypatch):
    monkeypatch.delenv("INFERENCE_SLOTS", raising=False)
    monkeypatch.delenv("TRAINING_SLOTS", raising=False)


GATES = pytest.mark.parametrize("make_gate", [SlotGate, PythonGate], ids=["ours", "plain-python"])
REQUESTS = pytest.mark.parametrize("request_name", ["inference_request", "training_request"])


def start_request(gate, request_name, fn):
    """The request's coroutine; an inference request waits without a time limit, so that an
    uncontended one can be stepped by hand, without a task."""
    if request_name == "inference_request":
        return gate.inference_request(fn, None)
    return gate.training_request(fn)


def assert_idle(gate):
    assert (gate.inference._value, gate.training._value) == (1, 1)
    assert (gate._inference_waiters, gate._training_waiters, gate._training_active) == (0, 0, False)


def returning(value, delay=0.0):
    async def work():
        await asyncio.sleep(delay)
        return value

    return work


async def settle():
    for _ in range(5):
        await asyncio.sleep(0)


def test_module_starts_without_a_gate():
    assert "slot_gate" in vars(slot_gate_module)
    attributes = [name for name in vars(slot_gate_module) if not name.startswith("__")]
    assert attributes == ["asyncio", "os", "SlotGate", "slot_gate", "init_slot_gate"]
    assert (slot_gate_module.asyncio, slot_gate_module.os) == (asyncio, os)


@GATES
def test_the_gate_is_a_plain_class(make_gate):
    gate = make_gate()
    cls = type(gate)
    assert cls.__mro__ == (cls, object)
    assert [name for name in dir(gate) if "pybind11" in name] == []
    gate.note = "kept"
    assert vars(gate)["note"] == "kept" and weakref.ref(gate)() is gate

    class Gate(cls):
        pass

    assert Gate().status() == gate.status()
    gate._inference_waiters = 3
    assert gate.status()["inference_queued"] == 3
    gate.itself = gate  # a cycle through the new attribute, which the collector breaks
    alive = weakref.ref(gate)
    del gate
    gc.collect()
    assert alive() is None


@GATES
@pytest.mark.parametrize("made", ["without __init__", "semaphores deleted"])
async def test_a_gate_without_its_semaphores_raises_attribute_error(make_gate, made):
    if made == "without __init__":
        gate = make_gate.__new__(make_gate)
    else:
        gate = make_gate()
        del gate.inference, gate.training
    with pytest.raises(AttributeError):
        gate.status()
    for request_name in ["inference_request", "training_request"]:
        with pytest.raises(AttributeError):
            await start_request(gate, request_name, returning(1))


@pytest.mark.parametrize("module", [slot_gate_module, plain_gate], ids=["ours", "plain-python"])
async def test_the_gate_uses_the_asyncio_and_os_its_module_binds(module, monkeypatch):
    timeouts = []

    def recording_wait_for(awaitable, timeout):
        timeouts.append(timeout)
        return asyncio.wait_for(awaitable, timeout)

    monkeypatch.setattr(module, "asyncio", types.SimpleNamespace(
        Semaphore=asyncio.Semaphore, wait_for=recording_wait_for, TimeoutError=asyncio.TimeoutError))
    monkeypatch.setattr(module, "os", types.SimpleNamespace(environ={"INFERENCE_SLOTS": "3", "TRAINING_SLOTS": "2"}))
    gate = module.SlotGate()
    assert (gate.status()["inference_slots"], gate.status()["training_slots"]) == (3, 2)
    assert await gate.inference_request(returning(1), 4.0) == 1
    assert timeouts == [4.0]


@pytest.mark.parametrize(
    "inference, training, expected_inference, expected_training",
    [
        (None, None, 1, 1),
        ("", None, 1, 1),
        ("3", "2", 3, 2),
        (" 2 ", "+1", 2, 1),
        ("0", None, 0, 1),
    ],
)
def test_slot_counts_from_the_environment(monkeypatch, inference, training, expected_inference, expected_training):
    if inference is not None:
        monkeypatch.setenv("INFERENCE_SLOTS", inference)
    if training is not None:
        monkeypatch.setenv("TRAINING_SLOTS", training)
    gate = SlotGate()
    assert gate._inference_slots == expected_inference
    assert gate._calculate_inference_slots() == expected_inference
    assert gate.inference._value == expected_inference
    assert gate.training._value == expected_training
    assert (gate._inference_waiters, gate._training_waiters, gate._training_active) == (0, 0, False)


@pytest.mark.parametrize(
    "inference, training",
    [("abc", None), ("1.5", None), (None, ""), (None, "two"), ("-1", None), (None, "-2")],
)
def test_bad_slot_settings_refuse_construction_and_keep_the_old_gate(monkeypatch, inference, training):
    previous = init_slot_gate()
    if inference is not None:
        monkeypatch.setenv("INFERENCE_SLOTS", inference)
    if training is not None:
        monkeypatch.setenv("TRAINING_SLOTS", training)
    with pytest.raises(ValueError):
        init_slot_gate()
    assert slot_gate_module.slot_gate is previous


def test_init_replaces_the_module_gate():
    first = init_slot_gate()
    second = init_slot_gate()
    assert slot_gate_module.slot_gate is second and first is not second


def test_status_reads_training_slots_again(monkeypatch):
    gate = SlotGate()
    monkeypatch.setenv("TRAINING_SLOTS", "4")
    assert gate.status() == {
        "inference_slots": 1,
        "inference_active": 0,
        "inference_queued": 0,
        "training_slots": 4,
        "training_active": 0,
        "training_queued": 0,
    }
    monkeypatch.setenv("TRAINING_SLOTS", "")
    with pytest.raises(ValueError):
        gate.status()


async def test_results_and_errors_pass_through_unchanged():
    gate = SlotGate()
    # A tuple or an exception as the result must not be read as StopIteration's arguments.
    for marker in (object(), None, (1, 2), ValueError("a result")):
        assert await gate.inference_request(returning(marker)) is marker
        assert await gate.training_request(returning(marker)) is marker

    class Boom(Exception):
        pass

    async def failing():
        raise Boom("work failed")

    def raising_at_call():
        raise Boom("fn failed")

    for fn in (failing, raising_at_call):
        with pytest.raises(Boom):
            await gate.inference_request(fn)
        with pytest.raises(Boom):
            await gate.training_request(fn)
    with pytest.raises(TypeError):
        await gate.inference_request(lambda: 42)
    assert gate.status()["inference_active"] == 0
    assert gate.training._value == 1 and not gate._training_active


async def test_calling_only_creates_the_coroutine():
    gate = SlotGate()
    gate._training_active = True
    pending = gate.inference_request(returning(1))
    assert asyncio.iscoroutine(pending)
    assert gate._inference_waiters == 0
    with pytest.raises(RuntimeError) as refused:
        await pending
    assert str(refused.value) == TRAINING_BUSY


@pytest.mark.parametrize(
    "thrown",
    [(KeyError,), (ValueError, "m"), (ValueError, ("a", "b")), (ValueError("x"), "y"), (42,), (StopIteration,)],
    ids=["class", "class-and-value", "class-and-arguments", "instance-and-value", "not-an-exception", "stop"],
)
def test_throw_raises_what_a_python_coroutine_raises(thrown):
    async def python_coroutine():
        pass

    def outcome(coroutine):
        with pytest.raises(BaseException) as raised:
            coroutine.throw(*thrown)
        coroutine.close()
        return type(raised.value), raised.value.args, type(raised.value.__cause__)

    expected = outcome(python_coroutine())
    assert outcome(SlotGate().inference_request(returning(1))) == expected


async def test_timeout_frees_the_waiter():
    gate = SlotGate()
    holder = asyncio.create_task(gate.inference_request(returning("held", 0.2)))
    await settle()
    with pytest.raises(RuntimeError) as busy:
        await gate.inference_request(returning(1), 0.01)
    assert str(busy.value) == GPU_BUSY
    assert gate.status()["inference_queued"] == 0
    assert await holder == "held"
    assert gate.status()["inference_active"] == 0


async def test_zero_slots_time_out_and_block_training(monkeypatch):
    monkeypatch.setenv("INFERENCE_SLOTS", "0")
    gate = SlotGate()
    with pytest.raises(RuntimeError, match=GPU_BUSY):
        await gate.inference_request(returning(1), timeout=0.01)
    training = asyncio.create_task(gate.training_request(returning(1)))
    await settle()
    assert not training.done() and gate.training._value == 0
    training.cancel()
    with pytest.raises(asyncio.CancelledError):
        await training
    assert gate.training._value == 1 and gate.status()["training_queued"] == 0


async def test_training_refuses_inference_and_reports_status():
    gate = SlotGate()
    seen = {}

    async def train():
        seen["status"] = gate.status()
        with pytest.raises(RuntimeError) as refused:
            await gate.inference_request(returning(1))
        seen["refusal"] = str(refused.value)
        seen["after_refusal"] = gate.status()
        return "trained"

    assert await gate.training_request(train) == "trained"
    during = {
        "inference_slots": 1,
        "inference_active": 1,
        "inference_queued": 0,
        "training_slots": 1,
        "training_active": 1,
        "training_queued": 0,
    }
    assert seen == {"status": during, "refusal": TRAINING_BUSY, "after_refusal": during}
    assert gate.status()["inference_active"] == 0 and gate.status()["training_active"] == 0


async def test_waiters_are_served_in_arrival_order():
    gate = SlotGate()
    order = []

    def job(name, delay=0.01):
        async def work():
            order.append(name)
            await asyncio.sleep(delay)
            return name

        return work

    first = asyncio.create_task(gate.inference_request(job("inference-1", 0.05)))
    await settle()
    training = asyncio.create_task(gate.training_request(job("training", 0.05)))
    await settle()
    # Admitted behind the waiting training run: it passed the check before the flag was set.
    late = asyncio.create_task(gate.inference_request(job("inference-2"), 5.0))
    await settle()
    assert gate.status()["inference_queued"] == 1
    await asyncio.gather(first, training, late)
    assert order == ["inference-1", "training", "inference-2"]


async def test_cancellation_while_waiting_restores_every_count():
    gate = SlotGate()
    holder = asyncio.create_task(gate.inference_request(returning("held", 0.1)))
    await settle()

    waiting_inference = asyncio.create_task(gate.inference_request(returning(1)))
    await settle()
    assert gate.status()["inference_queued"] == 1
    waiting_inference.cancel()
    with pytest.raises(asyncio.CancelledError):
        await waiting_inference
    assert gate.status()["inference_queued"] == 0

    # One run holds the training permit and waits for the inference slot; a second
    # waits for the training permit.
    training_a = asyncio.create_task(gate.training_request(returning("a")))
    training_b = asyncio.create_task(gate.training_request(returning("b")))
    await settle()
    assert gate.status()["training_queued"] == 1
    training_b.cancel()
    with pytest.raises(asyncio.CancelledError):
        await training_b
    assert gate.status()["training_queued"] == 0
    training_a.cancel()
    with pytest.raises(asyncio.CancelledError):
        await training_a
    assert gate.training._value == 1 and not gate._training_active

    assert await holder == "held"
    assert await gate.training_request(returning("next")) == "next"
    assert gate.status()["inference_active"] == 0


async def test_cancelled_work_releases_its_permits():
    gate = SlotGate()
    started = asyncio.Event()

    async def forever():
        started.set()
        await asyncio.sleep(3600)

    for request in (gate.inference_request, gate.training_request):
        started.clear()
        task = asyncio.create_task(request(forever))
        await started.wait()
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        assert gate.inference._value == 1 and gate.training._value == 1
        assert not gate._training_active


async def test_works_under_wait_for_and_gather():
    gate = SlotGate()
    results = await asyncio.gather(*(gate.inference_request(returning(i, 0.001)) for i in range(10)))
    assert results == list(range(10))
    with pytest.raises(asyncio.TimeoutError):
        await asyncio.wait_for(gate.inference_request(returning(1, 1.0)), 0.01)
    assert gate.status()["inference_active"] == 0


@GATES
async def test_wait_for_is_looked_up_at_each_request(make_gate, monkeypatch):
    # As `asyncio.wait_for(...)` in a method body: a patched asyncio is the one used.
    gate = make_gate()
    timeouts = []
    real_wait_for = asyncio.wait_for

    def recording_wait_for(awaitable, timeout):
        timeouts.append(timeout)
        return real_wait_for(awaitable, timeout)

    assert await gate.inference_request(returning(1)) == 1
    monkeypatch.setattr(asyncio, "wait_for", recording_wait_for)
    assert await gate.inference_request(returning(2), 5.0) == 2
    assert timeouts == [5.0]
    # Deleted, the name is missing at the next request, before any acquire() is made (none
    # is left unawaited); put back, it is found again.
    monkeypatch.delattr(asyncio, "wait_for")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with pytest.raises(AttributeError, match="has no attribute 'wait_for'"):
            await gate.inference_request(returning(3))
        gc.collect()
    assert [str(warning.message) for warning in caught] == []
    assert_idle(gate)
    asyncio.wait_for = recording_wait_for
    assert await gate.inference_request(returning(4), 6.0) == 4
    assert timeouts == [5.0, 6.0]


async def test_random_load_leaks_no_permit(monkeypatch):
    monkeypatch.setenv("INFERENCE_SLOTS", "3")
    monkeypatch.setenv("TRAINING_SLOTS", "2")
    gate = SlotGate()
    rng = random.Random(1234)
    seen_active = []

    async def work():
        seen_active.append(gate.status()["inference_active"])
        await asyncio.sleep(rng.random() * 0.004)
        if rng.random() < 0.2:
            raise ValueError("work failed")
        return "ok"

    tasks = []
    for _ in range(300):
        if rng.random() < 0.15:
            tasks.append(asyncio.create_task(gate.training_request(work)))
        else:
            tasks.append(asyncio.create_task(gate.inference_request(work, rng.choice([None, 0.001, 0.01, 0.05]))))
        if rng.random() < 0.3:
            await asyncio.sleep(0)
        if rng.random() < 0.1:
            rng.choice(tasks).cancel()
    outcomes = await asyncio.gather(*tasks, return_exceptions=True)

    allowed = (str, ValueError, RuntimeError, asyncio.CancelledError)
    assert all(isinstance(outcome, allowed) for outcome in outcomes)
    assert all(0 <= active <= 3 for active in seen_active)
    assert gate.inference._value == 3 and gate.training._value == 2
    assert gate.status() == {
        "inference_slots": 3,
        "inference_active": 0,
        "inference_queued": 0,
        "training_slots": 2,
        "training_active": 0,
        "training_queued": 0,
    }


@pytest.mark.parametrize("name", ["inference_request", "training_request"])
def test_request_methods_are_coroutine_functions(name):
    gate = SlotGate()
    for function in (getattr(SlotGate, name), getattr(gate, name), functools.partial(getattr(gate, name), None)):
        assert inspect.iscoroutinefunction(function) and asyncio.iscoroutinefunction(function)
    assert inspect.signature(getattr(gate, name)) == inspect.signature(getattr(PythonGate(), name))
    assert inspect.signature(getattr(SlotGate, name)) == inspect.signature(getattr(PythonGate, name))
    assert weakref.ref(getattr(SlotGate, name))() is getattr(SlotGate, name)


@pytest.mark.parametrize(
    "name", ["__init__", "_calculate_inference_slots", "status", "inference_request", "training_request"]
)
def test_each_method_has_the_signature_of_the_python_one_and_a_docstring(name):
    ours, python = getattr(SlotGate, name), getattr(PythonGate, name)
    assert inspect.signature(ours) == inspect.signature(python)
    assert ours.__qualname__ == python.__qualname__
    assert ours.__doc__ and "\n" not in ours.__doc__


def test_the_class_function_and_module_read_as_python_ones_in_help():
    assert inspect.signature(SlotGate) == inspect.signature(PythonGate)
    assert inspect.signature(init_slot_gate) == inspect.signature(plain_gate.init_slot_gate)
    assert init_slot_gate.__doc__ and slot_gate_module.__doc__
    text = pydoc.render_doc(slot_gate_module, renderer=pydoc.plaintext)
    assert "pybind11" not in text and "status(self)" in text and "init_slot_gate()" in text


# (a wrong call, made on our module and on the plain-Python one)
WRONG_CALLS = {
    "constructor, an argument": lambda module: module.SlotGate(1),
    "constructor, a keyword": lambda module: module.SlotGate(slots=1),
    "status, an argument": lambda module: module.SlotGate().status(1),
    "status unbound": lambda module: module.SlotGate.status(),
    "slot count, a keyword": lambda module: module.SlotGate()._calculate_inference_slots(slots=1),
    "init_slot_gate, an argument": lambda module: module.init_slot_gate(1),
}


@pytest.mark.parametrize("wrong_call", WRONG_CALLS.values(), ids=WRONG_CALLS.keys())
def test_wrong_plain_calls_raise_what_python_raises(wrong_call):
    def message(module):
        with pytest.raises(TypeError) as raised:
            wrong_call(module)
        return str(raised.value)

    assert message(slot_gate_module) == message(plain_gate)


@pytest.mark.parametrize(
    "arguments, keywords",
    [((), {}), ((1, 2, 3), {}), ((1,), {"x": 1}), ((1,), {"fn": 1}), ((1, 2, 3), {"fn": 1}), ((), {"timeout": 1}),
     ((1,), {"timout": 1})],
)
def test_wrong_calls_raise_what_a_python_method_raises(arguments, keywords):
    def message(gate):
        with pytest.raises(TypeError) as raised:
            gate.inference_request(*arguments, **keywords)
        return str(raised.value)

    assert message(SlotGate()) == message(PythonGate())


@GATES
@REQUESTS
@pytest.mark.parametrize("dropped", ["task-collected", "coroutine-released", "cycle-through-fn"])
async def test_a_dropped_request_gives_its_permits_back(make_gate, request_name, dropped):
    gate = make_gate()
    cleanup = []

    async def work():
        cleanup.append("started")
        try:
            await asyncio.get_running_loop().create_future()  # nobody ever resolves it
        finally:
            cleanup.append("closed")

    if dropped == "task-collected":
        # The task and its future reference each other, and nothing else holds them.
        task = asyncio.create_task(start_request(gate, request_name, work))
        await settle()
        del task
    else:
        coroutine = start_request(gate, request_name, work)
        assert isinstance(coroutine.send(None), asyncio.Future)
        if dropped == "cycle-through-fn":
            work.request = coroutine  # the request holds its work, which now holds the request
            del work
        del coroutine
    if dropped != "coroutine-released":
        assert gate.inference._value == 0  # only the cycle collector finds it
        gc.collect()
    assert cleanup == ["started", "closed"]
    assert_idle(gate)
    assert await gate.inference_request(returning("next"), 1.0) == "next"


@GATES
@REQUESTS
@pytest.mark.parametrize("misbehaving", ["raises", "waits-again"])
async def test_a_failing_close_of_a_dropped_request_is_reported_as_unraisable(
    monkeypatch, make_gate, request_name, misbehaving
):
    reports = []
    monkeypatch.setattr(
        sys,
        "unraisablehook",
        lambda report: reports.append(
            (report.exc_type, str(report.exc_value), report.err_msg, asyncio.iscoroutine(report.object))
        ),
    )
    gate = make_gate()

    async def work():
        try:
            await asyncio.get_running_loop().create_future()
        except GeneratorExit:
            if misbehaving == "raises":
                raise ValueError("cleanup failed")
            await asyncio.sleep(0)

    coroutine = start_request(gate, request_name, work)
    coroutine.send(None)
    del coroutine
    expected = {
        "raises": (ValueError, "cleanup failed", None, True),
        "waits-again": (RuntimeError, "coroutine ignored GeneratorExit", None, True),
    }[misbehaving]
    assert reports == [expected]
    assert_idle(gate)


@GATES
@REQUESTS
@pytest.mark.parametrize("as_task", [False, True], ids=["awaited", "task"])
async def test_stop_iteration_from_the_work_is_a_runtime_error(make_gate, request_name, as_task):
    gate = make_gate()
    leaked = StopIteration("leaked")

    def fn():
        raise leaked

    pending = getattr(gate, request_name)(fn)
    if as_task:
        pending = asyncio.create_task(pending)
        done, _ = await asyncio.wait({pending}, timeout=5.0)
        assert done == {pending}
        pending.cancel()
    with pytest.raises(RuntimeError) as raised:
        await pending
    assert str(raised.value) == "coroutine raised StopIteration"
    assert raised.value.__cause__ is leaked
    assert_idle(gate)


async def cancel_as_the_permit_is_handed_over(gate):
    """Cancels a waiting inference request in the loop iteration that hands it the permit
    (after the permit reached its task, before the task resumed); returns what the
    request did."""
    release_holder = asyncio.Event()
    holder = asyncio.create_task(gate.inference_request(release_holder.wait))
    await settle()
    ran = []
    waiting = asyncio.create_task(gate.inference_request(lambda: returning(ran.append("ran"))(), 5.0))
    await settle()
    release_holder.set()
    while not (waiting._fut_waiter is not None and waiting._fut_waiter.done()):
        await asyncio.sleep(0)
    waiting.cancel()
    try:
        await waiting
        outcome = "ran"
    except asyncio.CancelledError:
        outcome = "cancelled"
    await holder
    assert (gate._inference_waiters, gate.inference._value) == (0, 1)
    return outcome, ran


async def test_a_cancellation_at_the_permit_hand_over_is_not_lost():
    assert await cancel_as_the_permit_is_handed_over(SlotGate()) == ("cancelled", [])


async def busy_error_chain(gate, inside_except):
    """The exceptions behind a timed-out request's RuntimeError, as (context, its cause)."""
    release = asyncio.Event()
    holder = asyncio.create_task(gate.inference_request(release.wait))
    await settle()
    try:
        if inside_except:
            try:
                raise KeyError("the caller's")
            except KeyError:
                await gate.inference_request(returning(1), 0.01)
        else:
            await gate.inference_request(returning(1), 0.01)
    except RuntimeError as busy:
        chain = (type(busy.__context__), type(getattr(busy.__context__, "__cause__", None)))
    release.set()
    await holder
    return chain


async def failing_release(gate):
    class Semaphore(asyncio.Semaphore):
        def release(self):
            raise OSError("release failed")

    gate.inference = Semaphore(1)
    try:
        return ("returned", await gate.inference_request(returning(1), None))
    except OSError as error:
        return ("raised", str(error))


async def wrong_self(gate):
    with pytest.raises(AttributeError) as raised:
        await type(gate).inference_request(object(), returning(1))
    return str(raised.value)


async def request_entries(gate):
    """The names of the traceback entries of a request's error, and a task's repr of one."""
    async def failing():
        raise LookupError("work failed")

    names = []
    for request in (gate.inference_request, gate.training_request):
        with pytest.raises(LookupError) as raised:
            await request(failing)
        names.append([entry.name for entry in traceback.extract_tb(raised.value.__traceback__)][-2:])
    task = asyncio.ensure_future(gate.inference_request(returning(1)))
    shown = repr(task).split(" coro=<")[1].split(" running at")[0]
    await task
    return names, shown


@pytest.mark.parametrize(
    "scenario",
    [functools.partial(busy_error_chain, inside_except=False), functools.partial(busy_error_chain, inside_except=True),
     failing_release, wrong_self, request_entries],
    ids=["busy", "busy-inside-except", "failing-release", "wrong-self", "entries"],
)
async def test_what_a_caller_sees_is_what_the_python_gate_shows(scenario):
    assert await scenario(SlotGate()) == await scenario(PythonGate())


@GATES
@REQUESTS
async def test_a_wrong_throw_ends_the_request_and_gives_its_permits_back(make_gate, request_name):
    gate = make_gate()
    request = start_request(gate, request_name, lambda: asyncio.get_running_loop().create_future())
    request.send(None)
    with pytest.raises(TypeError):
        request.throw(5)
    assert inspect.getcoroutinestate(request) == inspect.CORO_CLOSED
    assert_idle(gate)


@GATES
async def test_a_second_awaiter_is_refused_and_the_first_goes_on(make_gate):
    gate = make_gate()
    release = asyncio.Event()
    request = gate.inference_request(release.wait)
    first = asyncio.ensure_future(request)
    await settle()

    async def again():
        return await request

    second = asyncio.ensure_future(again())
    await settle()
    assert isinstance(second.exception(), RuntimeError)
    assert str(second.exception()) == "coroutine is being awaited already"
    release.set()
    assert await first is True
    assert_idle(gate)
