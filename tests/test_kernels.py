"""The simulation kernels on quadratic losses with known Hessians and on the tiny causal LM."""

from __future__ import annotations

import math
import types

import pytest
import torch

import tiny_models
from ostra.compute import rehearse

F64 = torch.float64

# A symmetric matrix with eigenvalues of both signs and cross terms between the blocks.
A = torch.tensor(
    [
        [2.0, 1.0, 0.5],
        [1.0, 3.0, -0.5],
        [0.5, -0.5, -1.0],
    ],
    dtype=F64,
)


def t(*values, dtype=F64):
    return torch.tensor(values, dtype=dtype)


@pytest.fixture
def quad():
    """Parameters x (2 entries) and y (1 entry) of ½ zᵀAz with z = (x, y), plus u, which the loss never reaches."""
    x = torch.nn.Parameter(t(1.0, -2.0))
    y = torch.nn.Parameter(t(0.5))
    u = torch.nn.Parameter(torch.zeros(2, 2, dtype=F64))

    def loss_fn():
        z = torch.cat([x, y])
        return 0.5 * z @ A @ z

    return types.SimpleNamespace(x=x, y=y, u=u, params=[x, y, u], loss_fn=loss_fn, z=lambda: torch.cat([x, y]).detach())


def split(vector):
    return [vector[:2], vector[2:]]


# --- gradients and Hessian-vector products ---


def test_grad_vector_is_detached_gradient_with_zeros_for_unreached_parameters(quad):
    grads = rehearse._grad_vector(quad.loss_fn(), quad.params)

    expected = split(A @ quad.z())
    assert len(grads) == 3
    torch.testing.assert_close(grads[0], expected[0])
    torch.testing.assert_close(grads[1], expected[1])
    assert torch.equal(grads[2], torch.zeros(2, 2, dtype=F64))
    assert not any(g.requires_grad for g in grads)


def test_grad_vector_frees_the_graph_unless_retained(quad):
    loss = quad.loss_fn()
    rehearse._grad_vector(loss, quad.params)
    with pytest.raises(RuntimeError):
        rehearse._grad_vector(loss, quad.params)

    loss = quad.loss_fn()
    first = rehearse._grad_vector(loss, quad.params, retain_graph=True)
    second = rehearse._grad_vector(loss, quad.params)
    torch.testing.assert_close(first, second)


def test_hvp_is_hessian_times_vector(quad):
    v = [t(1.0, 0.0), t(2.0), torch.ones(2, 2, dtype=F64)]
    hv = rehearse._hvp(quad.loss_fn(), quad.params, v)

    expected = split(A @ t(1.0, 0.0, 2.0))
    torch.testing.assert_close(hv[0], expected[0])
    torch.testing.assert_close(hv[1], expected[1])
    assert torch.equal(hv[2], torch.zeros(2, 2, dtype=F64))
    assert not any(h.requires_grad for h in hv)


def test_hvp_of_linear_parameter_is_zero_and_short_v_uses_leading_pairs(quad):
    w = torch.nn.Parameter(t(3.0, 4.0))
    loss = quad.loss_fn() + 5.0 * w.sum()
    # v covers only x: y and w enter the product with nothing.
    hv = rehearse._hvp(loss, [quad.x, quad.y, w], [t(0.0, 1.0)])

    expected = split(A @ t(0.0, 1.0, 0.0))
    assert len(hv) == 3
    torch.testing.assert_close(hv[0], expected[0])
    torch.testing.assert_close(hv[1], expected[1])
    assert torch.equal(hv[2], torch.zeros(2, dtype=F64))


def test_hvp_serves_one_product_per_loss_and_fails_on_unreached_loss(quad):
    loss = quad.loss_fn()
    v = [t(1.0, 1.0), t(1.0), torch.zeros(2, 2, dtype=F64)]
    rehearse._hvp(loss, quad.params, v)
    with pytest.raises(RuntimeError):
        rehearse._hvp(loss, quad.params, v)

    other = torch.nn.Parameter(t(1.0))
    with pytest.raises(RuntimeError):
        rehearse._hvp((other**2).sum(), [quad.u], [torch.ones(2, 2, dtype=F64)])


def test_hvp_from_fn_records_gradients_only_for_its_call(quad):
    v = [t(1.0, 0.0), t(0.0), torch.zeros(2, 2, dtype=F64)]
    expected = split(A @ t(1.0, 0.0, 0.0))
    with torch.no_grad():
        for _ in range(2):  # the same closure twice: each call builds its own graph
            hv = rehearse._hvp_from_fn(quad.loss_fn, quad.params, v)
            torch.testing.assert_close(hv[0], expected[0])
            assert not torch.is_grad_enabled()

        def failing():
            assert torch.is_grad_enabled()
            raise ValueError("no loss today")

        with pytest.raises(ValueError, match="no loss today"):
            rehearse._hvp_from_fn(failing, quad.params, v)
        assert not torch.is_grad_enabled()
        with pytest.raises(TypeError):
            rehearse._hvp_from_fn(5, quad.params, v)  # an error raised from C, without a traceback
        assert not torch.is_grad_enabled()


# --- reductions ---


@pytest.mark.parametrize(
    ("ga", "gb", "expected"),
    [
        ([], [], 0.0),
        ([t(1.0, 2.0), t(3.0)], [t(4.0, 5.0), t(6.0)], 32.0),
        ([t(1.0, 2.0), t(3.0)], [t(4.0, 5.0)], 14.0),  # paired up to the shorter list
        # multiplied in the tensors' own dtype: 300² overflows half precision
        ([t(300.0, dtype=torch.float16)], [t(300.0, dtype=torch.float16)], math.inf),
    ],
)
def test_grad_dot(ga, gb, expected):
    result = rehearse._grad_dot(ga, gb)
    assert type(result) is float
    assert result == expected


@pytest.mark.parametrize(
    ("ts", "expected"),
    [
        ([], 0.0),
        ([t(3.0), t(0.0, 4.0)], 5.0),
        # cast to float32 before squaring: no half-precision overflow
        ([t(300.0, dtype=torch.float16)], 300.0),
    ],
)
def test_tensor_list_norm(ts, expected):
    assert rehearse._tensor_list_norm(ts) == pytest.approx(expected)


def test_tensor_list_norm_keeps_nan():
    assert math.isnan(rehearse._tensor_list_norm([t(1.0), t(math.nan)]))


@pytest.mark.parametrize(
    ("ga", "gb", "expected"),
    [
        ([t(1.0, 2.0)], [t(1.0, 2.0)], -1.0),
        ([t(1.0, 2.0)], [t(-2.0, -4.0)], 1.0),
        ([t(1.0, 0.0)], [t(0.0, 3.0)], 0.0),
        ([t(0.0, 0.0)], [t(1.0, 2.0)], 0.0),
        ([t(1.0, 2.0)], [t(0.0, 0.0)], 0.0),
        ([t(1e-13)], [t(1.0)], 0.0),  # norm below the 1e-12 floor
        ([t(1e-11)], [t(1.0)], -1.0),  # above the floor: counted
    ],
)
def test_normalized_influence(ga, gb, expected):
    assert rehearse._normalized_influence(ga, gb) == pytest.approx(expected)


# --- influence estimators ---


def test_lissa_converges_to_damped_inverse_hvp():
    # Positive definite Hessian with eigenvalues in [1, 5]: the recurrence contracts for scale 10.
    h = torch.tensor([[3.0, 1.0], [1.0, 2.0]], dtype=F64)
    x = torch.nn.Parameter(t(1.0, -1.0))
    b = t(0.3, -0.7)

    def train_loss(slot):
        assert slot == 0
        return 0.5 * x @ h @ x

    def test_loss():
        return (b * x).sum() + (x**2).sum()

    result = rehearse._lissa_inverse_hvp(
        test_loss_fn=test_loss, train_loss_fn=train_loss, n_train=1, params=[x], scale=10.0, damping=0.05, n_iter=300
    )

    test_grad = b + 2 * x.detach()
    expected = torch.linalg.solve(h + 0.05 * 10.0 * torch.eye(2, dtype=F64), test_grad)
    torch.testing.assert_close(result[0], expected)
    assert not result[0].requires_grad


def test_lissa_defaults_are_scale_25_damping_5_percent_and_10_products():
    h = t(3.0, 0.5)  # the training loss's Hessian, diagonal
    x = torch.nn.Parameter(t(1.0, -1.0))
    slots = []

    def train_loss(slot):
        slots.append(slot)
        return 0.5 * (h * x * x).sum()

    result = rehearse._lissa_inverse_hvp(lambda: (t(0.3, -0.7) * x).sum(), train_loss, 1, [x])

    # The recurrence written out with scale 25.0, damping 0.05 and 10 steps.
    v0 = t(0.3, -0.7)
    v = v0.clone()
    for _ in range(10):
        v = (v0 + (1.0 - 0.05) * v) - h * v / 25.0
    torch.testing.assert_close(result[0], v / 25.0, rtol=1e-12, atol=0)
    assert slots == [0] * 10


def test_lissa_visits_slots_in_turn(quad):
    slots = []

    def train_loss(slot):
        slots.append(slot)
        return quad.loss_fn()

    rehearse._lissa_inverse_hvp(quad.loss_fn, train_loss, 3, quad.params, n_iter=10)
    assert slots == [0, 1, 2, 0, 1, 2, 0, 1, 2, 0]


def test_lissa_without_iterations_is_scaled_test_gradient(quad):
    def never(slot):
        raise AssertionError("no training loss is built")

    result = rehearse._lissa_inverse_hvp(quad.loss_fn, never, 0, quad.params, scale=4.0, n_iter=0)
    expected = split(A @ quad.z() / 4.0)
    torch.testing.assert_close(result[0], expected[0])
    torch.testing.assert_close(result[1], expected[1])
    assert torch.equal(result[2], torch.zeros(2, 2, dtype=F64))


def test_lissa_with_no_slots_fails(quad):
    with pytest.raises(ZeroDivisionError):
        rehearse._lissa_inverse_hvp(quad.loss_fn, lambda slot: quad.loss_fn(), 0, quad.params, n_iter=1)


def test_influence_via_grad_dot_records():
    x = torch.nn.Parameter(t(0.0, 0.0))
    directions = {
        7: t(2.0, 0.0),  # same way as the test gradient: helpful, −1
        3: t(-1.0, 0.0),  # opposite: harmful, +1
        9: t(0.0, 0.0),  # zero gradient: 0.0, harmful
        4: t(1e-7, 1.0),  # cosine +1e-7: influence −1e-7 rounds to −0.0 but stays helpful
    }
    rows = [
        {"instruction": "x" * 200},
        {"instruction": None, "text": "abc"},
        {"response": "only an answer"},
        {"instruction": "", "text": ["a"] * 100},
        {"instruction": "never scored"},  # beyond train_indices
    ]
    seen = []

    def train_loss(bi):
        seen.append(bi)
        return (directions[bi] * x).sum()

    scores = rehearse._influence_via_grad_dot(
        test_loss_fn=lambda: (t(1.0, 0.0) * x).sum(),
        train_indices=[7, 3, 9, 4],
        rows=rows,
        params=[x],
        train_loss_fn=train_loss,
    )

    assert seen == [7, 3, 9, 4]
    assert [list(s) for s in scores] == [["idx", "instruction", "influence", "direction"]] * 4
    assert [(s["idx"], s["instruction"], s["influence"], s["direction"]) for s in scores] == [
        (7, "x" * 80, -1.0, "helpful"),
        (3, "abc", 1.0, "harmful"),
        (9, "", 0.0, "harmful"),
        (4, ["a"] * 80, -0.0, "helpful"),
    ]
    assert math.copysign(1.0, scores[3]["influence"]) == -1.0


def test_influence_via_grad_dot_stops_with_shorter_rows_and_refuses_numeric_instruction():
    x = torch.nn.Parameter(t(1.0))
    scores = rehearse._influence_via_grad_dot(
        lambda: x.sum(), [0, 1, 2], [{"instruction": "a"}], [x], lambda bi: x.sum()
    )
    assert [s["idx"] for s in scores] == [0]

    with pytest.raises(TypeError):
        rehearse._influence_via_grad_dot(lambda: x.sum(), [0], [{"instruction": 5}], [x], lambda bi: x.sum())


# --- curvature estimates ---


def test_ntk_diagonal_rayleigh_quotients_with_cross_terms(quad):
    grads = [t(1.0, 1.0), t(1.0), torch.ones(2, 2, dtype=F64)]
    result = rehearse._ntk_diagonal(quad.loss_fn(), quad.params, grads)

    hg = A @ t(1.0, 1.0, 1.0)
    # y: 1·(0.5 − 0.5 − 1) / 1 is negative curvature, floored; u: no curvature at all, floored.
    assert result == pytest.approx({0: float(hg[:2].sum()) / 2.0, 1: 1e-06, 2: 1e-06})
    assert list(result) == [0, 1, 2]


@pytest.mark.parametrize(
    ("g", "expected"),
    [
        (1e-6, 1.0),  # gᵀg is exactly 1e-12: the test is strict
        (1.0000000000000002e-06, 3.0),  # just above: the quotient, here the curvature 3
    ],
)
def test_ntk_diagonal_zero_gradient_threshold(g, expected):
    x = torch.nn.Parameter(t(1.0))
    result = rehearse._ntk_diagonal(1.5 * (x**2).sum(), [x], [t(g)])
    assert result == pytest.approx({0: expected})


def test_ntk_diagonal_short_grads_and_nan_quotient():
    x = torch.nn.Parameter(t(1.0, 1.0))
    y = torch.nn.Parameter(t(1.0))
    nan_hessian = torch.tensor([[1.0, math.nan], [math.nan, 1.0]], dtype=F64)
    loss = 0.5 * x @ nan_hessian @ x + (y**2).sum()
    result = rehearse._ntk_diagonal(loss, [x, y], [t(1.0, 1.0)])
    assert list(result) == [0]
    assert math.isnan(result[0])


def test_ntk_diagonal_needs_a_graph():
    x = torch.nn.Parameter(t(1.0))
    with torch.no_grad():
        loss = (x**2).sum()
    with pytest.raises(RuntimeError):
        rehearse._ntk_diagonal(loss, [x], [t(1.0)])


def test_power_iteration_finds_dominant_magnitude_and_keeps_the_graph():
    x = torch.nn.Parameter(t(0.3, -0.2, 0.1))
    hessian = torch.diag(t(-4.0, 1.0, 0.5))
    loss = 0.5 * x @ hessian @ x
    torch.manual_seed(0)
    assert rehearse._power_iteration_max_eigenvalue(loss, [x], n_iter=60) == pytest.approx(4.0, rel=1e-6)
    assert rehearse._power_iteration_max_eigenvalue(loss, [x], n_iter=5) == pytest.approx(4.0, rel=0.05)
    loss.backward()  # the caller still owns a usable graph
    assert x.grad is not None


def test_power_iteration_takes_three_products_by_default():
    x = torch.nn.Parameter(t(0.3, -0.2, 0.1))
    hessian = torch.diag(t(-4.0, 1.0, 0.5))

    # Steps 1 to 6 written out for three products, from the same draw.
    torch.manual_seed(0)
    v = torch.randn_like(x.detach())
    v = v / math.sqrt(float((v * v).sum()))
    for _ in range(3):
        hv = hessian @ v
        lam = math.sqrt(float((hv * hv).sum()))
        v = hv / lam

    torch.manual_seed(0)
    assert rehearse._power_iteration_max_eigenvalue(0.5 * x @ hessian @ x, [x]) == pytest.approx(lam, rel=1e-12)


def test_power_iteration_without_steps_returns_start_value_and_draws_once_per_element():
    x = torch.nn.Parameter(torch.zeros(5, dtype=F64))
    torch.manual_seed(123)
    assert rehearse._power_iteration_max_eigenvalue((x**2).sum(), [x], n_iter=0) == 1.0
    after_call = torch.randn(1)
    torch.manual_seed(123)
    torch.randn(5, dtype=F64)
    assert torch.equal(torch.randn(1), after_call)


def test_power_iteration_stops_at_a_vanishing_product():
    x = torch.nn.Parameter(t(1.0, 2.0))
    lam = rehearse._power_iteration_max_eigenvalue(1e-12 * 0.5 * (x**2).sum(), [x], n_iter=5)
    assert lam == pytest.approx(1e-12)


class _Failing:
    def __init__(self, error):
        self.error = error

    def __iter__(self):
        raise self.error


def test_power_iteration_turns_ordinary_errors_into_zero():
    x = torch.nn.Parameter(t(1.0))
    with torch.no_grad():
        no_graph = (x**2).sum()
    assert rehearse._power_iteration_max_eigenvalue(no_graph, [x], n_iter=3) == 0.0
    assert rehearse._power_iteration_max_eigenvalue((x**2).sum(), _Failing(ValueError("bad")), n_iter=3) == 0.0
    with pytest.raises(KeyboardInterrupt):
        rehearse._power_iteration_max_eigenvalue((x**2).sum(), _Failing(KeyboardInterrupt()), n_iter=3)


# --- SAE gradient attribution on the tiny causal LM ---

SAE_LAYER = 2


@pytest.fixture(scope="module")
def tiny_lm():
    from transformers import AutoModelForCausalLM, AutoTokenizer

    tokenizer = AutoTokenizer.from_pretrained(tiny_models.folder(tiny_models.GPT_NEO))
    model = AutoModelForCausalLM.from_pretrained(tiny_models.folder(tiny_models.GPT_NEO), dtype=torch.float64).eval()
    enc = tokenizer(["the cat sat on the mat today", "a dog"], return_tensors="pt", padding=True)
    return types.SimpleNamespace(model=model, ids=enc["input_ids"], mask=enc["attention_mask"])


def _fake_sae(d_model, n_features=6, dtype=F64):
    gen = torch.Generator().manual_seed(0)
    return types.SimpleNamespace(W_dec=torch.randn(n_features, d_model, generator=gen, dtype=dtype))


def _slope_along(lm, row, direction):
    """d loss / d eps of the row's loss with eps·direction added to block SAE_LAYER's output at every position."""
    eps = torch.zeros((), dtype=F64, requires_grad=True)

    def shift(module, args, output):
        if isinstance(output, tuple):
            return (output[0] + eps * direction,) + tuple(output[1:])
        return output + eps * direction

    ids, mask = lm.ids[row : row + 1], lm.mask[row : row + 1]
    labels = ids.clone()
    labels[mask == 0] = -100
    handle = lm.model.transformer.h[SAE_LAYER].register_forward_hook(shift)
    try:
        loss = lm.model(input_ids=ids, attention_mask=mask, labels=labels).loss
    finally:
        handle.remove()
    (slope,) = torch.autograd.grad(loss, eps)
    return float(slope)


@pytest.mark.parametrize("row", [0, 1], ids=["full-row", "padded-row"])
def test_sae_scores_are_loss_derivatives_along_decoder_rows(tiny_lm, row):
    d_model = tiny_lm.model.config.hidden_size
    sae = _fake_sae(d_model)
    ids, mask = tiny_lm.ids[row : row + 1], tiny_lm.mask[row : row + 1]

    scores = rehearse._sae_grad_scores_from_batch(tiny_lm.model, sae, SAE_LAYER, ids, mask, None)

    assert scores.dtype == torch.float32 and scores.shape == (6,)
    # Shifting every position (padding included) by eps·W_f changes the loss at the rate T·score_f.
    n_positions = ids.shape[1]
    for f in range(6):
        slope = _slope_along(tiny_lm, row, sae.W_dec[f])
        assert float(scores[f]) == pytest.approx(slope / n_positions, rel=1e-5, abs=1e-8)


def test_sae_scores_weighted_by_baseline_and_clear_gradients(tiny_lm):
    sae = _fake_sae(tiny_lm.model.config.hidden_size)
    ids, mask = tiny_lm.ids[:1], tiny_lm.mask[:1]
    for p in tiny_lm.model.parameters():
        p.grad = torch.ones_like(p)

    plain = rehearse._sae_grad_scores_from_batch(tiny_lm.model, sae, SAE_LAYER, ids, mask, None)
    base = t(0.0, 1.0, 2.0, 0.5, 1.0, 3.0)
    weighted = rehearse._sae_grad_scores_from_batch(tiny_lm.model, sae, SAE_LAYER, ids, mask, base)

    torch.testing.assert_close(weighted, plain * base.float())
    assert weighted[0] == 0.0
    assert all(p.grad is None for p in tiny_lm.model.parameters())


class _NoHiddenStates(torch.nn.Module):
    def __init__(self, inner):
        super().__init__()
        self.inner = inner

    def forward(self, **kwargs):
        out = self.inner(**kwargs)
        out.hidden_states = None
        return out


def test_sae_scores_none_without_the_layers_hidden_state(tiny_lm):
    sae = _fake_sae(tiny_lm.model.config.hidden_size)
    ids, mask = tiny_lm.ids[:1], tiny_lm.mask[:1]
    n_layers = tiny_lm.model.config.num_layers
    assert rehearse._hidden_state_index(tiny_lm.model, n_layers) == n_layers + 1
    assert rehearse._sae_grad_scores_from_batch(tiny_lm.model, sae, n_layers, ids, mask, None) is None

    wrapped = _NoHiddenStates(tiny_lm.model)
    for p in wrapped.parameters():
        p.grad = torch.ones_like(p)
    assert rehearse._sae_grad_scores_from_batch(wrapped, sae, SAE_LAYER, ids, mask, None) is None
    assert all(p.grad is None for p in wrapped.parameters())


def test_sae_scores_are_float32_for_a_low_precision_model():
    from transformers import AutoModelForCausalLM

    model = AutoModelForCausalLM.from_pretrained(tiny_models.folder(tiny_models.GPT_NEO), dtype=torch.bfloat16)
    sae = _fake_sae(model.config.hidden_size, dtype=torch.bfloat16)
    ids = torch.tensor([[5, 6, 7, 8]])
    scores = rehearse._sae_grad_scores_from_batch(model, sae, SAE_LAYER, ids, torch.ones_like(ids), None)
    assert scores.dtype == torch.float32
    assert torch.isfinite(scores).all()
