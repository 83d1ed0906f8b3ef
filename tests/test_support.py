"""The bridge core of src/support/ against the interpreter's own coroutines and generators.

A test-only module (tests/support_ext) defines one function of each kind on the core; the same
functions written in Python (tests/support_ext/reference.py) are what each must behave as.
Every case runs on both sides and records what a caller can observe (values, errors and their
texts, states, warnings, what the awaited object saw); the two records must be equal. The slot
gate's request coroutine runs through the coroutine cases too, against the plain-Python gate.
"""

from __future__ import annotations

import asyncio
import collections
import collections.abc as abc
import gc
import inspect
import operator
import pydoc
import re
import sys
import types
import warnings
import weakref

import plain_gate
import pytest

from ostra.compute import slot_gate
from support_ext import reference
from support_ext.build import build_probe


@pytest.fixture(scope="module")
def probe(tmp_path_factory):
    return build_probe(tmp_path_factory.mktemp("support_probe"))


def outcome(action):
    """What `action()` gave: ("returned", value) or ("raised", type, args)."""
    try:
        return ("returned", action())
    except BaseException as error:  # noqa: BLE001 - every ending is what the case records
        return ("raised", type(error), error.args)


def anonymous(record, obj):
    """`record` with the names of our types (`support_probe._Coroutine`) and of the
    interpreter's (`coroutine`) read as one, so that texts naming the type compare."""
    names = {type(obj).__module__ + "." + type(obj).__qualname__, type(obj).__name__}
    text = repr(record)
    for name in sorted(names, key=len, reverse=True):
        text = text.replace(f"'{name}'", "'<type>'")
    return text


def caught_warnings(action):
    """`action()`'s outcome and the warnings it gave, as (category, text)."""
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        result = outcome(action)
        gc.collect()
    return result, [(w.category, str(w.message)) for w in seen]


class Step:
    """An awaitable that yields "out" once and returns what is sent in; it logs what it sees.
    With `catch`, a thrown exception ends it with ("caught", name) instead."""

    def __init__(self, log, catch=False):
        self.log = log
        self.catch = catch

    def __await__(self):
        try:
            sent = yield "out"
        except BaseException as error:
            self.log.append(("thrown", type(error).__name__))
            if self.catch and not isinstance(error, GeneratorExit):
                return ("caught", type(error).__name__)
            raise
        finally:
            self.log.append("left")
        return ("sent", sent)


class Ready:
    """An awaitable that is done at once with `value`."""

    def __init__(self, value):
        self.value = value

    def __await__(self):
        return self.value
        yield  # a generator that never yields


class AwaitReturns:
    """An awaitable whose `__await__` returns `made()`."""

    def __init__(self, made):
        self.made = made

    def __await__(self):
        return self.made()


class RaisesStop:
    def __await__(self):
        raise StopIteration("leaked")


@types.coroutine
def legacy():
    sent = yield "legacy-out"
    return ("legacy", sent)


async def awaiting_in_python(awaitable):
    return await awaitable


def plain_python_yield_from(iterable):
    return (yield from iterable)


def trace_frames(traceback):
    while traceback is not None:
        yield traceback
        traceback = traceback.tb_next


# --- coroutines ------------------------------------------------------------------------------


def coroutine_run(make):
    log = []
    c = make(Step(log))
    seen = [inspect.getcoroutinestate(c), c.cr_await, c.cr_running, c.cr_suspended]
    seen.append(c.send(None))
    seen += [inspect.getcoroutinestate(c), c.cr_await is not None, c.cr_suspended, c.cr_frame is not None]
    seen.append(outcome(lambda: c.send(5)))
    seen += [inspect.getcoroutinestate(c), c.cr_await, c.cr_frame, outcome(lambda: c.send(None)), log]
    return seen


AN_EXCEPTION_AS_RESULT = ValueError("a result")


def coroutine_results_pass_unchanged(make):
    # A tuple or an exception as the result must not be read as StopIteration's arguments.
    return [outcome(lambda: make(Ready(value)).send(None)) for value in ((1, 2), AN_EXCEPTION_AS_RESULT, None)]


def coroutine_send_before_start(make):
    c = make(Ready(1))
    return [outcome(lambda: c.send(1)), inspect.getcoroutinestate(c), outcome(lambda: c.send(None))]


def coroutine_throw_before_start(make):
    log = []
    c = make(Step(log))
    return [outcome(lambda: c.throw(KeyError("k"))), inspect.getcoroutinestate(c), log,
            outcome(lambda: c.send(None))]


def coroutine_throw_caught_by_the_awaited(make):
    log = []
    c = make(Step(log, catch=True))
    c.send(None)
    return [outcome(lambda: c.throw(KeyError("k"))), inspect.getcoroutinestate(c), log]


def coroutine_throw_not_an_exception(make):
    # The awaited generator refuses it; the TypeError is raised where the coroutine waits.
    log = []
    c = make(Step(log))
    c.send(None)
    seen = [outcome(lambda: c.throw(5)), inspect.getcoroutinestate(c)]
    gc.collect()
    return seen + [log]


def coroutine_throw_three_arguments(make):
    try:
        raise ValueError("given")
    except ValueError as error:
        given = error.__traceback__
    seen = []
    for arguments in ((ValueError, ValueError("v"), 5), (ValueError, None, given), (ValueError, "text")):
        log = []
        c = make(Step(log))
        c.send(None)
        result, said = caught_warnings(lambda: c.throw(*arguments))
        raised = []
        try:
            c.send(None)
        except BaseException as error:  # noqa: BLE001
            raised = [type(error)]
        seen.append((result[:2], said, inspect.getcoroutinestate(c), log, raised))
    c = make(Step([]))
    c.send(None)
    try:
        c.throw(ValueError, None, given)
    except ValueError as error:
        seen.append(any(entry is given for entry in trace_frames(error.__traceback__)))
    return seen


def coroutine_throw_argument_counts(make):
    c = make(Ready(1))
    seen = [outcome(lambda: c.throw()), outcome(lambda: c.throw(1, 2, 3, 4)), inspect.getcoroutinestate(c)]
    c.close()
    return seen


def coroutine_close(make):
    log = []
    unstarted = make(Step(log))
    seen, said = caught_warnings(unstarted.close)
    suspended = make(Step(log))
    suspended.send(None)
    closed = outcome(suspended.close)
    return [seen, said, inspect.getcoroutinestate(unstarted), closed, inspect.getcoroutinestate(suspended), log]


def coroutine_close_the_awaited_refuses(make):
    def stubborn():  # refuses the first close only, so its own finaliser can close it
        try:
            yield "again"
        except GeneratorExit:
            pass
        yield "again"

    c = make(AwaitReturns(stubborn))
    c.send(None)
    return [outcome(c.close), inspect.getcoroutinestate(c)]


def coroutine_stop_iteration_is_an_error(make):
    try:
        make(RaisesStop()).send(None)
    except RuntimeError as error:
        return [error.args, type(error.__cause__), error.__cause__.args]


def coroutine_awaitables_refused(make):
    def python_coroutine():
        async def inner():
            pass

        return inner()

    awaitables = [5, AwaitReturns(lambda: 5), AwaitReturns(python_coroutine),
                  AwaitReturns(collections.deque), AwaitReturns(lambda: make(Ready(1)))]
    seen = []
    for awaitable in awaitables:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)
            seen.append(outcome(lambda: make(awaitable).send(None)))
            gc.collect()
    return seen


def coroutine_awaits_what_await_takes(make):
    # A `@types.coroutine` generator, an iterator with no throw(), a Python coroutine.
    seen = []
    c = make(legacy())
    seen += [c.send(None), outcome(lambda: c.send("in"))]
    c = make(AwaitReturns(lambda: iter(["plain"])))
    seen += [c.send(None), outcome(lambda: c.throw(KeyError("k"))), inspect.getcoroutinestate(c)]
    c = make(awaiting_in_python(Step([])))
    seen += [c.send(None), outcome(lambda: c.send(7))]
    return seen


def coroutine_second_await_refused(make):
    log = []
    c = make(Step(log))
    c.send(None)
    other = awaiting_in_python(c)
    seen = [outcome(lambda: other.send(None)), outcome(lambda: c.send(1)), log]
    return seen


def coroutine_already_executing(make):
    holder = []

    def reentering():
        yield "out"
        return outcome(lambda: holder[0].send(None))

    c = make(AwaitReturns(reentering))
    holder.append(c)
    c.send(None)
    return [outcome(lambda: c.send(None))]


def coroutine_not_iterable(make):
    c = make(Ready(1))
    seen = [outcome(lambda: iter(c)), outcome(lambda: list(c))[:2],
            outcome(lambda: list(plain_python_yield_from(c)))[:2]]
    c.close()
    return anonymous(seen, c)


def coroutine_introspection(make):
    c = make(Ready(1))
    code = c.cr_code
    seen = [c.__name__, c.__qualname__, code.co_name, bool(code.co_flags & inspect.CO_COROUTINE), c.cr_origin,
            isinstance(c, abc.Coroutine), isinstance(c, abc.Awaitable), asyncio.iscoroutine(c),
            inspect.isawaitable(c), gc.is_tracked(c), weakref.ref(c)() is c]
    c.__name__ = "renamed"
    seen += [c.__name__, anonymous(outcome(lambda: setattr(c, "__qualname__", 5)), c)]
    c.close()
    return seen


def coroutine_never_awaited(make):
    def drop():
        make(Ready(1))

    return caught_warnings(drop)


def coroutine_origin_when_tracked(make):
    depth = sys.get_coroutine_origin_tracking_depth()
    sys.set_coroutine_origin_tracking_depth(2)
    try:
        c = make(Ready(1))
    finally:
        sys.set_coroutine_origin_tracking_depth(depth)
    origin = c.cr_origin
    c.close()
    return origin


def coroutine_dropped_while_suspended(make):
    log = []
    c = make(Step(log))
    c.send(None)
    del c
    return log


def coroutine_in_a_cycle(make):
    log = []
    step = Step(log)
    c = make(step)
    c.send(None)
    step.holder = c  # the awaited generator's frame holds the awaitable, which holds the coroutine
    watch = weakref.ref(c)
    del c, step
    before = (list(log), watch() is not None)
    gc.collect()
    return [before, log, watch()]


COROUTINE_CASES = [
    coroutine_run,
    coroutine_results_pass_unchanged,
    coroutine_send_before_start,
    coroutine_throw_before_start,
    coroutine_throw_caught_by_the_awaited,
    coroutine_throw_not_an_exception,
    coroutine_throw_three_arguments,
    coroutine_throw_argument_counts,
    coroutine_close,
    coroutine_close_the_awaited_refuses,
    coroutine_stop_iteration_is_an_error,
    coroutine_awaitables_refused,
    coroutine_awaits_what_await_takes,
    coroutine_second_await_refused,
    coroutine_already_executing,
    coroutine_not_iterable,
    coroutine_introspection,
    coroutine_never_awaited,
    coroutine_origin_when_tracked,
    coroutine_dropped_while_suspended,
    coroutine_in_a_cycle,
]


def probe_awaiting(probe):
    return probe.awaiting, reference.awaiting


def gate_request(_probe):
    # With no time limit an uncontended request takes its permit at once and then awaits
    # what `fn` returns, so it steps as `awaiting` does; the case runs inside a task (as
    # the gate's time limit asks), stepping the request by hand.
    def request_of(gate_class):
        return lambda awaitable: gate_class().inference_request(lambda: awaitable, None)

    return request_of(slot_gate.SlotGate), request_of(plain_gate.SlotGate)


def in_a_task(case, make):
    async def inside():
        return case(make)

    return asyncio.run(inside())


@pytest.mark.parametrize("case", COROUTINE_CASES, ids=lambda case: case.__name__)
@pytest.mark.parametrize("pair", [probe_awaiting, gate_request], ids=["probe", "slot-gate"])
def test_coroutine_protocol(probe, pair, case):
    ours, python = pair(probe)
    assert in_a_task(case, ours) == in_a_task(case, python)


# --- generators ------------------------------------------------------------------------------


class Items:
    """An iterator over `values` that logs when it is let go of."""

    def __init__(self, values, log):
        self.values = iter(values)
        self.log = log

    def __iter__(self):
        return self

    def __next__(self):
        return next(self.values)

    def __del__(self):
        self.log.append("released")


class StopAtIter:
    def __iter__(self):
        raise StopIteration("leaked")


def generator_run(make):
    g = make([1, 2])
    seen = [inspect.getgeneratorstate(g), iter(g) is g, next(g), inspect.getgeneratorstate(g), g.send("ignored"),
            outcome(lambda: next(g)), inspect.getgeneratorstate(g), g.gi_frame, outcome(lambda: next(g))]
    return seen + [list(make([3, 4, 5])), list(plain_python_yield_from(make([6])))]


def generator_send_before_start(make):
    g = make([1])
    return [outcome(lambda: g.send(1)), inspect.getgeneratorstate(g), list(g)]


def generator_throw(make):
    log = []
    g = make(Items([1, 2], log))
    next(g)
    seen = [outcome(lambda: g.throw(KeyError("k"))), inspect.getgeneratorstate(g), list(log),
            outcome(lambda: next(g))]
    unstarted = make([1])
    seen += [outcome(lambda: unstarted.throw(KeyError)), inspect.getgeneratorstate(unstarted)]
    seen += [outcome(lambda: unstarted.throw()), outcome(lambda: unstarted.throw(1, 2, 3, 4))]
    bad = make([1])
    next(bad)
    seen += [caught_warnings(lambda: bad.throw(ValueError, ValueError("v"), 5)), inspect.getgeneratorstate(bad)]
    return seen


def generator_close(make):
    log = []
    g = make(Items([1, 2], log))
    next(g)
    seen = [outcome(g.close), inspect.getgeneratorstate(g), list(log), outcome(lambda: next(g))]
    unstarted = make([1])
    return seen + [outcome(unstarted.close), inspect.getgeneratorstate(unstarted)]


def generator_stop_iteration_is_an_error(make):
    try:
        next(make(StopAtIter()))
    except RuntimeError as error:
        return [error.args, type(error.__cause__), error.__cause__.args]


def generator_running_inside_itself(make):
    holder = []

    def looking():
        g = holder[0]
        yield (g.gi_running, inspect.getgeneratorstate(g), outcome(lambda: next(g)))

    g = make(looking())
    holder.append(g)
    return [next(g)]


def generator_plain_yield_from_passes_throw(make):
    outer = plain_python_yield_from(make([1, 2]))
    return [next(outer), outcome(lambda: outer.throw(KeyError("k"))), inspect.getgeneratorstate(outer)]


def generator_introspection(make):
    g = make([1])
    code = g.gi_code
    return [g.__name__, g.__qualname__, code.co_name, bool(code.co_flags & inspect.CO_GENERATOR), g.gi_yieldfrom,
            g.gi_running, g.gi_suspended, isinstance(g, abc.Generator), isinstance(g, abc.Iterator),
            gc.is_tracked(g), weakref.ref(g)() is g]


def generator_in_a_cycle(make):
    log = []

    class Holder(Items):
        pass

    items = Holder([1, 2], log)
    g = make(items)
    next(g)
    items.generator = g
    watch = weakref.ref(g)
    del g, items
    before = (list(log), watch() is not None)
    gc.collect()
    return [before, log, watch()]


GENERATOR_CASES = [
    generator_run,
    generator_send_before_start,
    generator_throw,
    generator_close,
    generator_stop_iteration_is_an_error,
    generator_running_inside_itself,
    generator_plain_yield_from_passes_throw,
    generator_introspection,
    generator_in_a_cycle,
]


@pytest.mark.parametrize("case", GENERATOR_CASES, ids=lambda case: case.__name__)
def test_generator_protocol(probe, case):
    ours = case(probe.yielding)
    python = case(reference.yielding)
    assert ours == python


# --- async generators ------------------------------------------------------------------------


def async_generator_run(make):
    log = []
    a = make([Ready(1), Step(log)])
    seen = [inspect.getasyncgenstate(a), outcome(lambda: a.__anext__().send(None))]
    step = a.asend(None)
    seen += [step.send(None), inspect.getasyncgenstate(a), a.ag_running, a.ag_await is not None]
    seen += [outcome(lambda: step.send(2)), inspect.getasyncgenstate(a), outcome(lambda: step.send(None))]
    seen += [outcome(lambda: a.__anext__().send(None)), inspect.getasyncgenstate(a), a.ag_frame, log]
    return seen


def async_generator_in_a_loop(make):
    async def main():
        return [value async for value in make([Ready(1), asyncio.sleep(0, "slept"), Ready(3)])]

    return asyncio.run(main())


def async_generator_already_running(make):
    a = make([Step([]), Ready(2)])
    first = a.__anext__()
    first.send(None)
    seen = []
    for method in (a.__anext__, lambda: a.athrow(KeyError), a.aclose):
        seen.append(outcome(lambda: method().send(None)))
    seen.append(outcome(lambda: first.send(1)))
    return seen


def async_generator_send_before_start(make):
    a = make([Ready(1)])
    return [outcome(lambda: a.asend(5).send(None)), inspect.getasyncgenstate(a)]


def async_generator_athrow(make):
    log = []
    a = make(Items([Ready(1), Ready(2)], log))
    outcome(lambda: a.__anext__().send(None))
    seen = [outcome(lambda: a.athrow(KeyError("k")).send(None)), inspect.getasyncgenstate(a), list(log),
            outcome(lambda: a.__anext__().send(None))]
    unstarted = make([Ready(1)])
    seen += [outcome(lambda: unstarted.athrow(KeyError).send(None)), inspect.getasyncgenstate(unstarted)]
    return seen


def async_generator_aclose(make):
    log = []
    a = make(Items([Ready(1), Ready(2)], log))
    outcome(lambda: a.__anext__().send(None))
    closing = a.aclose()
    seen = [outcome(lambda: closing.send(None)), inspect.getasyncgenstate(a), list(log),
            outcome(lambda: closing.send(None)), outcome(lambda: a.__anext__().send(None)),
            outcome(lambda: a.aclose().send(None))]
    unstarted = make([Ready(1)])
    seen += [outcome(lambda: unstarted.aclose().send(None)), outcome(lambda: unstarted.__anext__().send(None))]
    return seen


def async_generator_stop_is_an_error(make):
    class RaisesStopAsync:
        def __await__(self):
            raise StopAsyncIteration("leaked")

    seen = []
    for awaitable in (RaisesStop(), RaisesStopAsync()):
        try:
            make([awaitable]).__anext__().send(None)
        except RuntimeError as error:
            seen.append([error.args, type(error.__cause__)])
    return seen


def async_generator_introspection(make):
    a = make([])
    code = a.ag_code
    return [a.__name__, a.__qualname__, code.co_name, bool(code.co_flags & inspect.CO_ASYNC_GENERATOR),
            a.ag_await, a.ag_running, isinstance(a, abc.AsyncGenerator), isinstance(a, abc.AsyncIterator),
            inspect.isasyncgen(a) == isinstance(a, types.AsyncGeneratorType), gc.is_tracked(a),
            weakref.ref(a)() is a, aiter(a) is a]


def async_generator_hooks(make):
    calls = []
    old = sys.get_asyncgen_hooks()
    sys.set_asyncgen_hooks(firstiter=lambda g: calls.append("firstiter"),
                           finalizer=lambda g: calls.append(("finalizer", inspect.getasyncgenstate(g))))
    try:
        a = make([Ready(1), Ready(2)])
        outcome(lambda: a.__anext__().send(None))
        del a
        gc.collect()
    finally:
        sys.set_asyncgen_hooks(*old)
    return calls


def async_generator_closed_by_the_loop(make):
    log = []

    async def main():
        a = make(Items([Ready(1), Ready(2)], log))
        await anext(a)
        main.held = a  # still suspended when the loop shuts down

    asyncio.run(main())
    del main.held
    gc.collect()
    return log


def async_generator_in_a_cycle(make):
    log = []

    class Holder(Items):
        pass

    items = Holder([Ready(1), Ready(2)], log)
    a = make(items)
    outcome(lambda: a.__anext__().send(None))
    items.generator = a
    watch = weakref.ref(a)
    del a, items
    gc.collect()
    return [log, watch()]


ASYNC_GENERATOR_CASES = [
    async_generator_run,
    async_generator_in_a_loop,
    async_generator_already_running,
    async_generator_send_before_start,
    async_generator_athrow,
    async_generator_aclose,
    async_generator_stop_is_an_error,
    async_generator_introspection,
    async_generator_hooks,
    async_generator_closed_by_the_loop,
    async_generator_in_a_cycle,
]


@pytest.mark.parametrize("case", ASYNC_GENERATOR_CASES, ids=lambda case: case.__name__)
def test_async_generator_protocol(probe, case):
    ours = case(probe.awaiting_each)
    python = case(reference.awaiting_each)
    assert ours == python


# --- functions -------------------------------------------------------------------------------

FUNCTIONS = ["awaiting", "yielding", "awaiting_each", "bound", "Box.__init__", "Box.get"]


@pytest.mark.parametrize("name", FUNCTIONS)
def test_functions_are_what_inspect_takes_them_for(probe, name):
    ours, python = operator.attrgetter(name)(probe), operator.attrgetter(name)(reference)
    checks = (inspect.iscoroutinefunction, inspect.isgeneratorfunction, inspect.isasyncgenfunction,
              asyncio.iscoroutinefunction)
    assert [check(ours) for check in checks] == [check(python) for check in checks]
    assert inspect.signature(ours) == inspect.signature(python)
    assert (ours.__name__, ours.__qualname__, ours.__doc__) == (python.__name__, python.__qualname__, python.__doc__)
    assert (ours.__defaults__, ours.__kwdefaults__) == (python.__defaults__, python.__kwdefaults__)
    assert pydoc.plaintext.document(ours) == pydoc.plaintext.document(python)
    assert re.sub(" at 0x[0-9a-f]+>", ">", repr(ours)) == re.sub(" at 0x[0-9a-f]+>", ">", repr(python))
    assert weakref.ref(ours)() is ours


def test_a_class_and_its_methods_show_their_signatures(probe):
    assert inspect.signature(probe.Box) == inspect.signature(reference.Box)
    assert inspect.signature(probe.Box(1).get) == inspect.signature(reference.Box(1).get)
    assert probe.Box(1).get() == 1


# What is called: each function, the class (its constructor) and a bound method.
CALLED = {
    "awaiting": lambda module: module.awaiting,
    "yielding": lambda module: module.yielding,
    "awaiting_each": lambda module: module.awaiting_each,
    "bound": lambda module: module.bound,
    "Box": lambda module: module.Box,
    "Box(0).get": lambda module: module.Box(0).get,
}


@pytest.mark.parametrize("called", CALLED)
@pytest.mark.parametrize(
    "arguments, keywords",
    [((), {}), ((1, 2), {}), ((), {"x": 1}), ((1,), {"awaitable": 1, "items": 1, "awaitables": 1}),
     ((), {"awaitabl": 1, "item": 1, "awaitable": 1}), ((), {"awaitables_": 1, "iterms": 1, "awaitabel": 1}),
     ((1, 2, 3), {}), ((1, 2, 3), {"c": 1}), ((1, 2, 3), {"c": 1, "d": 2}), ((1,), {"a": 1}), ((1,), {"cc": 1}),
     ((1,), {"d": 1}), ((), {"c": 1, "d": 1}), ((1,), {"value": 1, "defaul": 1})],
)
def test_wrong_calls_raise_what_a_python_function_raises(probe, called, arguments, keywords):
    def said(function):
        return outcome(lambda: function(*arguments, **keywords))

    assert said(CALLED[called](probe)) == said(CALLED[called](reference))


def test_a_plain_function_binds_as_a_def(probe):
    assert probe.bound(1, c=3) == reference.bound(1, c=3) == (1, 1, 3, 2)
    assert probe.bound(d=4, c=3, b=2, a=1) == (1, 2, 3, 4)


# --- imports ---------------------------------------------------------------------------------


def test_import_reads_sys_modules_as_a_dictionary(probe, monkeypatch):
    # What sys.modules holds is the answer, even an object that is no module, or a module whose
    # import is under way; None there stops the import as the statement does.
    stand_in = object()
    monkeypatch.setitem(sys.modules, "bridge_stand_in", stand_in)
    assert probe.imported("bridge_stand_in") is stand_in
    loading = types.ModuleType("bridge_loading")
    loading.__spec__ = types.SimpleNamespace(name="bridge_loading", _initializing=True)
    monkeypatch.setitem(sys.modules, "bridge_loading", loading)
    assert probe.imported("bridge_loading") is loading
    monkeypatch.setitem(sys.modules, "bridge_halted", None)
    with pytest.raises(ModuleNotFoundError) as ours:
        probe.imported("bridge_halted")
    with pytest.raises(ModuleNotFoundError) as python:
        __import__("bridge_halted")
    assert str(ours.value) == str(python.value)
    monkeypatch.delitem(sys.modules, "colorsys", raising=False)
    assert probe.imported("colorsys") is sys.modules["colorsys"]


# --- leaks -----------------------------------------------------------------------------------


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * 4096


def test_a_hundred_thousand_calls_leave_nothing_behind(probe):
    gate = slot_gate.SlotGate()
    loop = asyncio.new_event_loop()

    async def noop():
        return None

    async def requests(count):
        for _ in range(count):
            await gate.inference_request(noop)

    def round_of(count):
        for _ in range(count):
            c = probe.awaiting(Ready((1, 2)))
            try:
                c.send(None)
            except StopIteration:
                pass
            list(probe.yielding([1, 2]))
            a = probe.awaiting_each([Ready(1)])
            outcome(lambda: a.__anext__().send(None))
            outcome(lambda: a.__anext__().send(None))
            half = probe.awaiting(Step([]))
            half.send(None)
            del half  # closed as it goes
            outcome(lambda: probe.awaiting(1, 2))
        loop.run_until_complete(requests(count))

    round_of(30_000)  # the allocator and the interpreter's free lists reach their sizes
    gc.collect()
    objects, resident = len(gc.get_objects()), resident_bytes()
    round_of(100_000)
    gc.collect()
    loop.close()
    assert len(gc.get_objects()) - objects < 100
    assert resident_bytes() - resident < 8 * 2**20  # a leak of one small object per call is 10 MB and more
