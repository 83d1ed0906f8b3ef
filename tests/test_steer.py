"""The steering stream: a baseline and a feature-steered continuation, event by event."""

from __future__ import annotations

import collections.abc
import gc
import inspect
import pydoc
import traceback
import types as namespaces
import weakref

import pytest
import torch

import tiny_models
from ostra.compute import hangar, lantern, lexicon, steer

MODEL_ID = tiny_models.GPT_NEO
PROMPT = "Once upon a time"


@pytest.fixture(scope="module")
def model():
    """The hooked model the stream gets from hangar (held there, so it is the same object)."""
    return hangar.load_model(MODEL_ID)


@pytest.fixture(scope="module")
def hook_name():
    return f"blocks.{hangar.get_config(MODEL_ID)['sae_layer']}.hook_resid_post"


@pytest.fixture
def passes(model, hook_name, monkeypatch):
    """One entry per forward pass of the model: whether a hook sat on the steering point."""
    hook_point = model.hook_dict[hook_name]
    seen: list[bool] = []
    forward = model.forward

    def recording_forward(*args, **kwargs):
        seen.append(bool(hook_point.fwd_hooks))
        return forward(*args, **kwargs)

    monkeypatch.setattr(model, "forward", recording_forward)
    return seen


class EosOverride:
    """The model's tokenizer, answering another end-of-sequence id."""

    def __init__(self, tokenizer, eos_token_id):
        self._tokenizer = tokenizer
        self.eos_token_id = eos_token_id

    def __call__(self, *args, **kwargs):
        return self._tokenizer(*args, **kwargs)

    def __getattr__(self, name):
        return getattr(self._tokenizer, name)


def hooks_clean(model) -> bool:
    return all(not hp.fwd_hooks and not hp._forward_hooks for hp in model.hook_dict.values())


def types(events):
    return [event["type"] for event in events]


def tokens(events, kind):
    return [event["token"] for event in events if event["type"] == kind]


def greedy_first_id(model, prompt):
    ids = model.tokenizer(lantern._format_prompt(model, prompt), return_tensors="pt").input_ids
    with torch.no_grad():
        return model(ids)[0, -1].argmax().item()


def assert_finished(stream):
    with pytest.raises(StopIteration):
        next(stream)


class TestLaziness:
    def test_nothing_runs_until_the_first_request(self, monkeypatch):
        calls = []

        def refuse(model_id):
            calls.append(model_id)
            raise LookupError("refused")

        monkeypatch.setattr(hangar, "resolve_model_id", refuse)
        stream = steer.run_steer_stream(PROMPT, 0, model_id="some-model")
        assert calls == []
        with pytest.raises(LookupError, match="refused"):
            next(stream)
        assert calls == ["some-model"]
        assert_finished(stream)

    def test_refused_model_id_raises_at_the_first_request(self):
        stream = steer.run_steer_stream(PROMPT, 0, model_id="no-such-model")
        with pytest.raises(ValueError, match="no-such-model"):
            next(stream)
        assert_finished(stream)

    @pytest.mark.parametrize("end", ["close", "throw"])
    def test_ending_before_the_first_request_loads_nothing(self, monkeypatch, end):
        monkeypatch.setattr(hangar, "resolve_model_id", lambda model_id: pytest.fail("set-up ran"))
        stream = steer.run_steer_stream(PROMPT, 0)
        if end == "close":
            stream.close()
        else:
            with pytest.raises(ValueError, match="from the host"):
                stream.throw(ValueError("from the host"))
        assert_finished(stream)

    def test_stop_iteration_from_a_sibling_is_an_error_not_the_end(self, monkeypatch):
        def stop(model_id):
            raise StopIteration

        monkeypatch.setattr(hangar, "resolve_model_id", stop)
        with pytest.raises(RuntimeError, match="StopIteration"):
            next(steer.run_steer_stream(PROMPT, 0))


def tiny_stream(*args, **kwargs):
    """The stream on the tiny model unless a model is named."""
    kwargs.setdefault("model_id", MODEL_ID)
    return steer.run_steer_stream(*args, **kwargs)


class TestEvents:
    def test_complete_stream(self, model, passes):
        torch.manual_seed(0)
        stream = tiny_stream(PROMPT, 5, max_new_tokens=6)
        assert iter(stream) is stream and isinstance(stream, collections.abc.Generator)
        events = list(stream)
        n_base, n_steered = len(tokens(events, "baseline")), len(tokens(events, "steered"))
        assert types(events) == ["baseline"] * n_base + ["baseline_done"] + ["steered"] * n_steered + ["done"]
        assert n_base <= 6 and n_steered <= 6
        assert all(list(e) == ["type", "token"] and isinstance(e["token"], str) for e in events if "token" in e)
        # Baseline passes run plain, steered ones with the hook; a run may end on one more
        # pass that sampled the end-of-sequence id.
        n_plain = passes.count(False)
        assert passes == [False] * n_plain + [True] * (len(passes) - n_plain)
        assert n_plain in (n_base, n_base + 1) and len(passes) - n_plain in (n_steered, n_steered + 1)
        assert hooks_clean(model) and torch.is_grad_enabled()

    def test_each_run_has_the_whole_budget(self, model, monkeypatch):
        monkeypatch.setattr(model, "tokenizer", EosOverride(model.tokenizer, None))
        events = list(tiny_stream(PROMPT, 3, max_new_tokens=5))
        assert types(events) == ["baseline"] * 5 + ["baseline_done"] + ["steered"] * 5 + ["done"]

    def test_end_of_sequence_id_ends_a_run_without_an_event(self, model, monkeypatch):
        eos = greedy_first_id(model, PROMPT)
        monkeypatch.setattr(model, "tokenizer", EosOverride(model.tokenizer, eos))
        # Greedy sampling and no steering: both runs draw the end-of-sequence id first.
        events = list(tiny_stream(PROMPT, 3, strength=0.0, max_new_tokens=5, temperature=0.0))
        assert events == [{"type": "baseline_done"}, {"type": "done"}]

    @pytest.mark.parametrize("max_new_tokens", [0, -4])
    def test_no_budget_gives_just_the_end_events(self, passes, max_new_tokens):
        events = list(tiny_stream(PROMPT, 3, max_new_tokens=max_new_tokens))
        assert events == [{"type": "baseline_done"}, {"type": "done"}]
        assert passes == []

    def test_strong_feature_changes_the_text(self):
        def greedy(strength):
            events = list(tiny_stream(PROMPT, 11, strength=strength, max_new_tokens=8, temperature=0.0))
            return tokens(events, "baseline"), tokens(events, "steered")

        baseline, unsteered = greedy(0.0)
        assert unsteered == baseline  # the hook's copy changes nothing at strength 0
        baseline, steered = greedy(400.0)
        assert steered != baseline

    def test_empty_prompt_still_streams(self):
        events = list(tiny_stream("", 0, max_new_tokens=3))
        assert types(events)[-1] == "done" and "baseline_done" in types(events)

    def test_sent_values_are_ignored(self):
        torch.manual_seed(1)
        stream = tiny_stream(PROMPT, 0, max_new_tokens=2)
        with pytest.raises(TypeError):
            stream.send("too early")  # as for any generator that has not started
        first = stream.send(None)
        assert first["type"] in ("baseline", "baseline_done")
        assert isinstance(stream.send({"ignored": True}), dict)
        stream.close()


class TestRestart:
    def test_the_steered_run_starts_again_from_the_prompt(self, model, monkeypatch):
        inputs = []
        forward = model.forward

        def recording_forward(tokens, *args, **kwargs):
            inputs.append(tokens.clone())
            return forward(tokens, *args, **kwargs)

        monkeypatch.setattr(model, "forward", recording_forward)
        monkeypatch.setattr(model, "tokenizer", EosOverride(model.tokenizer, None))
        prompt_ids = model.tokenizer(lantern._format_prompt(model, PROMPT), return_tensors="pt").input_ids
        n = prompt_ids.shape[1]

        list(tiny_stream(PROMPT, 3, max_new_tokens=3))

        # three passes per run, each over the prompt and that run's own tokens so far
        assert [ids.shape for ids in inputs] == [(1, n), (1, n + 1), (1, n + 2)] * 2
        for run in (inputs[:3], inputs[3:]):
            assert torch.equal(run[0], prompt_ids)
            assert all(torch.equal(ids, run[-1][:, : ids.shape[1]]) for ids in run)


class Moved:
    """Stands in for a tensor that the stream moves to DEVICE, noting where it was sent."""

    def __init__(self, tensor, what, sent):
        self._tensor, self._what, self._sent = tensor, what, sent

    def to(self, device):
        self._sent.append((self._what, device))
        return self._tensor.to(device)


class RowsMoved:
    """An SAE decoder matrix whose rows note where they are moved."""

    def __init__(self, W_dec, sent):
        self._W_dec, self._sent = W_dec, sent

    def __getitem__(self, index):
        return Moved(self._W_dec[index], "decoder row", self._sent)


class PromptMoved(EosOverride):
    """The model's tokenizer, with no end-of-sequence id and prompt ids that note where they are moved."""

    def __init__(self, tokenizer, sent):
        super().__init__(tokenizer, None)
        self._sent = sent

    def __call__(self, *args, **kwargs):
        input_ids = self._tokenizer(*args, **kwargs).input_ids
        return namespaces.SimpleNamespace(input_ids=Moved(input_ids, "prompt ids", self._sent))


class TestDevice:
    """DEVICE is read at each use: the decoder row, the prompt ids, each appended token."""

    def test_rebinding_device_moves_what_the_stream_creates_next(self, model, monkeypatch):
        sent = []
        sae = lexicon._load_sae(MODEL_ID, hangar.get_config(MODEL_ID)["sae_layer"])
        monkeypatch.setattr(
            lexicon, "_load_sae", lambda *_: namespaces.SimpleNamespace(W_dec=RowsMoved(sae.W_dec, sent))
        )
        monkeypatch.setattr(model, "tokenizer", PromptMoved(model.tokenizer, sent))
        # Equal devices, told apart by identity: each request runs under its own.
        devices = [torch.device("cpu") for _ in range(6)]
        real_tensor = torch.tensor

        def tensor(data, *args, device=None, **kwargs):
            if any(device is d for d in devices):
                sent.append(("token", device))
            return real_tensor(data, *args, device=device, **kwargs)

        monkeypatch.setattr(torch, "tensor", tensor)
        monkeypatch.setattr(steer, "DEVICE", "cpu")  # when the stream is made: not read then
        stream = tiny_stream(PROMPT, 0, max_new_tokens=2)
        events = []
        for device in devices:
            monkeypatch.setattr(steer, "DEVICE", device)
            events.append(next(stream)["type"])
        assert_finished(stream)

        assert events == ["baseline", "baseline", "baseline_done", "steered", "steered", "done"]
        # request 0 sets up; requests 1, 2, 4 and 5 append the token of the event before
        # them; request 3 starts the steered run from the prompt and appends nothing
        assert [(what, next(i for i, d in enumerate(devices) if d is device)) for what, device in sent] == [
            ("decoder row", 0), ("prompt ids", 0), ("token", 1), ("token", 2), ("token", 4), ("token", 5)
        ]


class TestSteeringVector:
    def captured_hook(self, model, monkeypatch, **stream_args):
        """Runs one steered pass and returns the hook list it handed to run_with_hooks."""
        seen = []
        run_with_hooks = model.run_with_hooks

        def recording(*args, fwd_hooks, **kwargs):
            seen.append(fwd_hooks)
            return run_with_hooks(*args, fwd_hooks=fwd_hooks, **kwargs)

        monkeypatch.setattr(model, "run_with_hooks", recording)
        stream = tiny_stream(PROMPT, max_new_tokens=1, **stream_args)
        for event in stream:
            if event["type"] == "steered" or event["type"] == "done":
                break
        stream.close()
        return seen[0]

    @pytest.mark.parametrize("with_norm", [False, True], ids=["no norm", "norm std"])
    def test_hook_adds_the_scaled_direction_at_the_last_position(self, model, hook_name, monkeypatch, with_norm):
        sae = lexicon._load_sae(MODEL_ID, hangar.get_config(MODEL_ID)["sae_layer"])
        std = torch.linspace(0.5, 2.0, sae.W_dec.shape[1])
        monkeypatch.setattr(lexicon, "_load_norm", lambda *_: {"std": std, "mean": 0.0} if with_norm else None)
        monkeypatch.setattr(model, "tokenizer", EosOverride(model.tokenizer, None))

        [(name, hook)] = self.captured_hook(model, monkeypatch, feature_idx=-2, strength=3.0)
        assert name == hook_name
        assert str(inspect.signature(hook)) == "(value, hook)"
        assert hook.__qualname__ == "run_steer_stream.<locals>.steer_hook"
        direction = sae.W_dec[-2].detach() * (std if with_norm else 1.0)
        value = torch.randn(2, 5, sae.W_dec.shape[1])
        before = value.clone()
        out = hook(value, hook=None)
        assert torch.equal(value, before)
        assert torch.equal(out[:, :-1], before[:, :-1])
        torch.testing.assert_close(out[:, -1], before[:, -1] + 3.0 * direction)


class TestEndings:
    """However a stream ends, no hook stays attached and gradient mode is restored."""

    def test_gradient_mode_is_off_only_while_a_run_is_suspended(self, model, monkeypatch):
        monkeypatch.setattr(model, "tokenizer", EosOverride(model.tokenizer, None))
        stream = tiny_stream(PROMPT, 0, max_new_tokens=1)
        seen = [(event["type"], torch.is_grad_enabled()) for event in stream]
        assert seen == [("baseline", False), ("baseline_done", True), ("steered", False), ("done", True)]
        assert torch.is_grad_enabled()

    def test_close_mid_steered_run(self, model, passes, monkeypatch):
        monkeypatch.setattr(model, "tokenizer", EosOverride(model.tokenizer, None))
        stream = tiny_stream(PROMPT, 0, max_new_tokens=4)
        while next(stream)["type"] != "steered":
            pass
        assert not torch.is_grad_enabled()
        stream.close()
        assert hooks_clean(model) and torch.is_grad_enabled()
        assert passes.count(True) == 1  # nothing more ran after the close
        assert_finished(stream)

    def test_dropped_mid_run(self, model, monkeypatch):
        monkeypatch.setattr(model, "tokenizer", EosOverride(model.tokenizer, None))
        stream = tiny_stream(PROMPT, 0, max_new_tokens=4)
        next(stream)
        del stream
        assert hooks_clean(model) and torch.is_grad_enabled()

    def test_stopping_after_baseline_done_runs_no_steered_pass(self, model, passes, monkeypatch):
        monkeypatch.setattr(model, "tokenizer", EosOverride(model.tokenizer, None))
        stream = tiny_stream(PROMPT, 0, max_new_tokens=2)
        while next(stream)["type"] != "baseline_done":
            pass
        stream.close()
        assert passes == [False, False]

    def test_error_in_the_steered_pass(self, model, monkeypatch):
        # A std of the wrong shape only fails once the hook adds the vector in.
        width = model.cfg.d_model
        monkeypatch.setattr(lexicon, "_load_norm", lambda *_: {"std": torch.ones(2, width)})
        monkeypatch.setattr(model, "tokenizer", EosOverride(model.tokenizer, None))
        stream = tiny_stream(PROMPT, 0, max_new_tokens=2)
        assert types([next(stream) for _ in range(3)]) == ["baseline", "baseline", "baseline_done"]
        with pytest.raises(RuntimeError):
            next(stream)
        assert hooks_clean(model) and torch.is_grad_enabled()
        assert_finished(stream)

    def test_throw_mid_run(self, model):
        stream = tiny_stream(PROMPT, 0, max_new_tokens=3)
        next(stream)
        with pytest.raises(LookupError, match="from the host"):
            stream.throw(LookupError("from the host"))
        assert hooks_clean(model) and torch.is_grad_enabled()
        assert_finished(stream)


class TestBadInput:
    def test_feature_index_beyond_the_sae_fails_before_any_pass(self, model, passes):
        n_features = lexicon._load_sae(MODEL_ID, hangar.get_config(MODEL_ID)["sae_layer"]).W_dec.shape[0]
        stream = tiny_stream(PROMPT, n_features)
        with pytest.raises(IndexError):
            next(stream)
        assert passes == [] and hooks_clean(model)
        assert_finished(stream)

    def test_budget_that_is_not_an_integer_fails_when_the_baseline_starts(self, model, passes):
        stream = tiny_stream(PROMPT, 0, max_new_tokens=2.5)
        with pytest.raises(TypeError):
            next(stream)
        assert passes == [] and torch.is_grad_enabled()


def test_device_names_the_compute_device():
    assert steer.DEVICE == ("cuda" if torch.cuda.is_available() else "cpu")


class RecordingTorch:
    """torch, noting each name read of it."""

    def __init__(self):
        self.read = []

    def __getattr__(self, name):
        self.read.append(name)
        return getattr(torch, name)


def test_the_stream_uses_the_torch_its_module_binds(model, monkeypatch):
    assert [name for name in vars(steer) if not name.startswith("__")] == ["torch", "DEVICE", "run_steer_stream"]
    assert steer.torch is torch
    monkeypatch.setattr(model, "tokenizer", EosOverride(model.tokenizer, None))
    stream = tiny_stream(PROMPT, 0, max_new_tokens=1)
    recording = RecordingTorch()
    monkeypatch.setattr(steer, "torch", recording)
    assert types(stream) == ["baseline", "baseline_done", "steered", "done"]
    assert recording.read == ["no_grad", "softmax", "multinomial", "tensor", "cat"] * 2


def run_steer_stream_in_python(prompt, feature_idx, strength=20.0, model_id="llama-3.2-1b", max_new_tokens=200,
                               temperature=0.7):
    """What the module's generator function stands in for, as a caller can see it unstarted."""
    yield


run_steer_stream_in_python.__name__ = run_steer_stream_in_python.__qualname__ = "run_steer_stream"


class TestAsAGeneratorFunction:
    def test_inspect_takes_it_for_a_generator_function(self):
        ours, python = steer.run_steer_stream, run_steer_stream_in_python
        assert inspect.isgeneratorfunction(ours) and not inspect.iscoroutinefunction(ours)
        assert inspect.signature(ours) == inspect.signature(python)
        assert ours.__defaults__ == python.__defaults__

    def test_help_shows_it_as_python_would(self):
        text = pydoc.render_doc(steer, renderer=pydoc.plaintext)
        assert steer.__doc__ and "pybind11" not in text
        assert steer.run_steer_stream.__doc__ and "\n" not in steer.run_steer_stream.__doc__
        assert "run_steer_stream(" in text and "temperature=0.7" in text

    @pytest.mark.parametrize(
        "arguments, keywords",
        [((), {}), ((PROMPT,), {}), ((PROMPT, 0, 1, 2, 3, 4, 5), {}), ((PROMPT, 0), {"strenght": 1}),
         ((PROMPT,), {"prompt": PROMPT, "feature_idx": 0}), ((), {"feature_idx": 0, "max_tokens": 3})],
    )
    def test_wrong_calls_raise_what_a_python_function_raises(self, arguments, keywords):
        def said(function):
            with pytest.raises(TypeError) as raised:
                function(*arguments, **keywords)
            return str(raised.value)

        assert said(steer.run_steer_stream) == said(run_steer_stream_in_python)

    def test_its_generator_has_what_inspect_reads(self, model, monkeypatch):
        monkeypatch.setattr(model, "tokenizer", EosOverride(model.tokenizer, None))
        stream = tiny_stream(PROMPT, 0, max_new_tokens=1)
        seen = [inspect.getgeneratorstate(stream), stream.gi_running, stream.gi_yieldfrom, stream.gi_code.co_name,
                stream.__name__, stream.__qualname__, isinstance(stream, collections.abc.Generator)]
        assert seen == [inspect.GEN_CREATED, False, None, "run_steer_stream", "run_steer_stream", "run_steer_stream",
                        True]
        next(stream)
        assert inspect.getgeneratorstate(stream) == inspect.GEN_SUSPENDED and stream.gi_frame is not None
        assert weakref.ref(stream)() is stream
        stream.close()
        assert inspect.getgeneratorstate(stream) == inspect.GEN_CLOSED and stream.gi_frame is None


class Prompt(str):
    """A prompt that can hold on to the stream made from it."""


class TestCollection:
    def test_a_suspended_stream_in_a_reference_cycle_is_collected_and_closed(self, model, monkeypatch):
        monkeypatch.setattr(model, "tokenizer", EosOverride(model.tokenizer, None))
        prompt = Prompt(PROMPT)
        stream = tiny_stream(prompt, 0, max_new_tokens=3)
        next(stream)
        prompt.stream = stream
        watch = weakref.ref(stream)
        del prompt, stream
        assert not torch.is_grad_enabled()  # only the collector can end it now
        gc.collect()
        assert watch() is None
        assert torch.is_grad_enabled() and hooks_clean(model)

    @pytest.mark.parametrize("ending", ["close", "throw", "model-error"])
    def test_no_grad_exits_with_the_error_that_ends_the_run(self, model, monkeypatch, ending):
        exits = []
        no_grad = torch.no_grad

        class RecordingNoGrad(no_grad):
            def __exit__(self, *error):
                exits.append(error[0])
                return super().__exit__(*error)

        monkeypatch.setattr(torch, "no_grad", RecordingNoGrad)
        monkeypatch.setattr(model, "tokenizer", EosOverride(model.tokenizer, None))
        if ending == "model-error":
            width = model.cfg.d_model
            monkeypatch.setattr(lexicon, "_load_norm", lambda *_: {"std": torch.ones(2, width)})
        stream = tiny_stream(PROMPT, 0, max_new_tokens=2)
        assert types([next(stream) for _ in range(3)]) == ["baseline", "baseline", "baseline_done"]
        expected = {"close": GeneratorExit, "throw": LookupError, "model-error": RuntimeError}[ending]
        if ending != "model-error":
            next(stream)
        with pytest.raises(BaseException) as raised:  # noqa: PT011 - which one is the point
            if ending == "close":
                stream.throw(GeneratorExit)
            elif ending == "throw":
                stream.throw(LookupError("from the host"))
            else:
                next(stream)
        assert raised.type is expected
        if ending == "model-error":
            assert "run_steer_stream" in [entry.name for entry in traceback.extract_tb(raised.tb)]
        # torch's own no-gradient blocks exit cleanly; the run's own is the last to exit.
        assert exits[-1] is expected and set(exits[:-1]) == {None}
        assert torch.is_grad_enabled()
