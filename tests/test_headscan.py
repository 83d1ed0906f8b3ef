"""Attention-head scoring: sink and induction scores, rankings and top-k lists."""

from __future__ import annotations

import math
from types import SimpleNamespace

import numpy as np
import pytest
import torch

from ostra.compute import headscan

RESULT_KEYS = ["prompt", "model_id", "n_layers", "n_heads", "n_induction_pairs", "heads",
               "top_sink_heads", "top_induction_heads"]
HEAD_KEYS = ["layer", "head", "sink_score", "induction_score"]


def plain_score_head(pattern: torch.Tensor, token_ids: list[int]) -> tuple[float, float]:
    """The definitions written out as a plain loop (the reference for the C++ scorer)."""
    seq_len = pattern.shape[0]
    sink = pattern[1:, 0].mean().item() if seq_len > 1 else pattern[0, 0].item()
    total, count = 0.0, 0
    for q in range(seq_len):
        for j in range(q):
            if token_ids[j] == token_ids[q]:
                total += pattern[q, j + 1].item()
                count += 1
    return sink, total / max(count, 1)


def random_pattern(seq_len: int, generator: torch.Generator) -> torch.Tensor:
    """A causal attention pattern: each row a distribution over the positions up to it."""
    scores = torch.randn(seq_len, seq_len, generator=generator)
    mask = torch.ones(seq_len, seq_len, dtype=torch.bool).triu(1)
    return torch.softmax(scores.masked_fill(mask, float("-inf")), dim=-1)


class CachedPatternsModel:
    """A stand-in hooked model whose forward pass yields given attention patterns.

    `patterns` maps a layer to its [head, query, key] tensor; the cache holds exactly
    those layers (batch of one).
    """

    def __init__(self, token_ids, patterns, n_layers, n_heads=4):
        self.token_ids = token_ids
        self.patterns = patterns
        self.cfg = SimpleNamespace(n_layers=n_layers, n_heads=n_heads)
        self.seen = {}

    def to_tokens(self, prompt):
        return torch.tensor([self.token_ids])

    def run_with_cache(self, tokens, *, names_filter):
        self.seen.update(tokens=tokens, grad_enabled=torch.is_grad_enabled(), names_filter=names_filter)
        cache = {f"blocks.{layer}.attn.hook_pattern": p.unsqueeze(0) for layer, p in self.patterns.items()}
        return torch.zeros(1, len(self.token_ids), 8), cache


def sink_heads(sinks: list[float]) -> torch.Tensor:
    """[head, 2, 2] patterns whose sink scores (entry [1, 0]) are `sinks`."""
    rows = [[[1.0, 0.0], [s, 1.0 - s]] for s in sinks]
    return torch.tensor(rows, dtype=torch.float32)


class TestInductionPairs:
    @pytest.mark.parametrize(
        "token_ids, pairs",
        [
            ([5, 7, 5, 5], 3),
            ([], 0),
            ([9], 0),
            ([1, 2, 3, 4], 0),
            ([4, 4, 4, 4, 4], 10),
            ([1, 2, 1, 2, 1], 4),
        ],
    )
    def test_counts_every_earlier_occurrence(self, token_ids, pairs):
        assert headscan._count_induction_pairs(token_ids) == pairs

    @pytest.mark.parametrize(
        "make_ids",
        [
            pytest.param(lambda ids: tuple(ids), id="tuple"),
            pytest.param(lambda ids: np.array(ids), id="numpy array"),
            pytest.param(lambda ids: [np.int32(i) for i in ids], id="numpy ints"),
            pytest.param(lambda ids: torch.tensor(ids), id="tensor"),
            pytest.param(lambda ids: (i for i in ids), id="generator"),
            pytest.param(lambda ids: [i - 10 for i in ids], id="negative"),
            pytest.param(lambda ids: [i << 40 for i in ids], id="beyond 32 bits"),
            pytest.param(lambda ids: [i - (1 << 63) for i in ids], id="near the 64-bit limit"),
        ],
    )
    def test_any_iterable_of_integers(self, make_ids):
        assert headscan._count_induction_pairs(make_ids([5, 7, 5, 5])) == 3

    @pytest.mark.parametrize("token_ids", [[5, 7, 5.0], [5, "5"], [1 << 64, 1 << 64]])
    def test_ids_that_are_not_64_bit_integers_are_refused(self, token_ids):
        # Refused rather than truncated or wrapped, which could invent repeats.
        with pytest.raises(RuntimeError, match="Unable to cast"):
            headscan._count_induction_pairs(token_ids)


class TestScoreHead:
    def test_worked_example(self):
        pattern = random_pattern(4, torch.Generator().manual_seed(1))
        sink, induction = headscan._score_head(pattern, [5, 7, 5, 5])
        entries = [pattern[2, 1].item(), pattern[3, 1].item(), pattern[3, 3].item()]
        assert induction == (entries[0] + entries[1] + entries[2]) / 3
        assert sink == pattern[1:, 0].mean().item()

    def test_pure_sink_head(self):
        seq_len = 12
        pattern = torch.zeros(seq_len, seq_len)
        pattern[:, 0] = 1.0
        token_ids = [0] + [3, 4, 5] * 3 + [6, 7]
        assert headscan._score_head(pattern, token_ids[:seq_len]) == (1.0, 0.0)

    def test_perfect_induction_head_on_repeated_random_sequence(self):
        generator = torch.Generator().manual_seed(7)
        half = torch.randperm(500, generator=generator)[:20].add(10).tolist()
        token_ids = [1] + half + half
        seq_len, offset = len(token_ids), len(half)
        pattern = torch.zeros(seq_len, seq_len)
        pattern[: offset + 1, 0] = 1.0
        for q in range(offset + 1, seq_len):
            pattern[q, q - offset + 1] = 1.0  # the token after the previous copy of q's token
        sink, induction = headscan._score_head(pattern, token_ids)
        assert induction == 1.0
        assert sink == pytest.approx(offset / (seq_len - 1))

    @pytest.mark.parametrize("seq_len, vocab, seed", [(2, 2, 0), (17, 3, 1), (64, 8, 2), (300, 40, 3)])
    @pytest.mark.parametrize(
        "layout",
        [
            pytest.param(lambda p: p, id="float32"),
            pytest.param(lambda p: p.double(), id="float64"),
            pytest.param(lambda p: p.half(), id="float16"),
            pytest.param(lambda p: p.t().contiguous().t(), id="column-major"),
            pytest.param(lambda p: p.requires_grad_(), id="requires-grad"),
        ],
    )
    def test_matches_the_plain_loop_exactly(self, seq_len, vocab, seed, layout):
        generator = torch.Generator().manual_seed(seed)
        pattern = layout(random_pattern(seq_len, generator))
        token_ids = torch.randint(0, vocab, (seq_len,), generator=generator).tolist()
        as_read = pattern.detach().float() if pattern.dtype == torch.half else pattern.detach()
        reference = plain_score_head(as_read, token_ids)
        assert headscan._score_head(pattern, token_ids) == reference

    def test_single_position(self):
        pattern = torch.tensor([[0.7]])
        assert headscan._score_head(pattern, [42]) == (pattern[0, 0].item(), 0.0)

    @pytest.mark.parametrize(
        "pattern, token_ids",
        [
            pytest.param(torch.zeros(0, 0), [], id="no positions"),
            pytest.param(torch.full((3, 3), 1 / 3), [1, 1], id="fewer ids than queries"),
        ],
    )
    def test_index_errors_reach_the_caller(self, pattern, token_ids):
        with pytest.raises(IndexError):
            headscan._score_head(pattern, token_ids)


class TestRankings:
    def test_result_shape_and_ties_keep_layer_then_head_order(self):
        # Layer 0 head 1 and layer 1 head 0 both round to 0.1234; layer 0 head 1 comes first.
        model = CachedPatternsModel(
            [1, 2], {0: sink_heads([0.05, 0.12344]), 1: sink_heads([0.12341, 0.9])}, n_layers=2, n_heads=2
        )
        result = headscan.run_headscan(model, "two tokens", top_k=3, model_id="someone-else")
        assert list(result) == RESULT_KEYS
        assert result["prompt"] == "two tokens" and result["model_id"] == "someone-else"
        assert (result["n_layers"], result["n_heads"], result["n_induction_pairs"]) == (2, 2, 0)
        assert [list(h) for h in result["heads"]] == [HEAD_KEYS] * 4
        assert [(h["layer"], h["head"]) for h in result["heads"]] == [(0, 0), (0, 1), (1, 0), (1, 1)]
        assert [(h["layer"], h["head"], h["sink_score"]) for h in result["top_sink_heads"]] == [
            (1, 1, 0.9), (0, 1, 0.1234), (1, 0, 0.1234)
        ]
        assert result["top_induction_heads"] == []
        # The rankings hold the records of "heads", not copies.
        assert all(any(r is h for h in result["heads"]) for r in result["top_sink_heads"])

    @pytest.mark.parametrize(
        "top_k, expected",
        [(0, []), (1, [3]), (3, [3, 2, 1]), (100, [3, 2, 1, 0]), (-1, [3, 2, 1]), (-3, [3]), (-10, [])],
    )
    def test_top_k_slices_the_ranking(self, top_k, expected):
        # Token 5 repeats, so there are induction pairs; induction rises with the head index.
        heads = torch.zeros(4, 3, 3)
        for h in range(4):
            heads[h] = torch.tensor([[1.0, 0, 0], [1.0 - h / 8, h / 8, 0], [0.5 - h / 8, 0.5, h / 8]])
        model = CachedPatternsModel([5, 5, 5], {0: heads}, n_layers=1)
        result = headscan.run_headscan(model, "p", top_k=top_k)
        assert [r["head"] for r in result["top_induction_heads"]] == expected
        # Sink scores fall with the head index: the same cut of the opposite order.
        assert [r["head"] for r in result["top_sink_heads"]] == [3 - h for h in expected]

    def test_forward_pass_runs_without_gradients_and_caches_only_patterns(self):
        model = CachedPatternsModel([1, 2], {0: sink_heads([0.5])}, n_layers=1)
        headscan.run_headscan(model, "p")
        assert model.seen["grad_enabled"] is False and torch.is_grad_enabled()
        keep = model.seen["names_filter"]
        assert keep("blocks.3.attn.hook_pattern")
        assert not any(keep(n) for n in ["blocks.3.attn.hook_z", "blocks.3.hook_resid_post",
                                         "blocks.3.attn.hook_attn_scores"])

    def test_missing_layers_are_skipped_and_head_count_comes_from_the_tensor(self):
        model = CachedPatternsModel([1, 2], {1: sink_heads([0.3, 0.6])}, n_layers=3, n_heads=8)
        result = headscan.run_headscan(model, "p")
        assert [(h["layer"], h["head"]) for h in result["heads"]] == [(1, 0), (1, 1)]
        assert (result["n_layers"], result["n_heads"]) == (3, 8)

    def test_no_patterns_cached(self):
        model = CachedPatternsModel([4, 4, 9], {}, n_layers=2)
        result = headscan.run_headscan(model, "p")
        assert result["heads"] == result["top_sink_heads"] == result["top_induction_heads"] == []
        assert (result["n_layers"], result["n_heads"], result["n_induction_pairs"]) == (2, 4, 1)

    def test_nan_scores_rank_without_failing(self):
        heads = sink_heads([0.2, 0.7, 0.4])
        heads[1, 1, 0] = float("nan")
        result = headscan.run_headscan(CachedPatternsModel([1, 2], {0: heads}, n_layers=1), "p", top_k=3)
        ranked = result["top_sink_heads"]
        assert [r["head"] for r in ranked if not math.isnan(r["sink_score"])] == [2, 0]
        assert len(ranked) == 3


class TestOnTinyModel:
    PROMPT = "The cat sat on the mat. The dog ran to the park. The cat sat on the mat. The dog ran to the park."

    def test_scores_match_plain_torch_on_a_real_forward(self, tiny_hooked_model):
        model = tiny_hooked_model
        result = headscan.run_headscan(model, self.PROMPT, top_k=5, model_id="tiny-gpt-neo")
        tokens = model.to_tokens(self.PROMPT)
        token_ids = tokens[0].tolist()
        with torch.no_grad():
            _, cache = model.run_with_cache(tokens)
        expected = []
        for layer in range(model.cfg.n_layers):
            patterns = cache[f"blocks.{layer}.attn.hook_pattern"][0].float()
            for head in range(patterns.shape[0]):
                sink, induction = plain_score_head(patterns[head], token_ids)
                expected.append({"layer": layer, "head": head, "sink_score": round(sink, 4),
                                 "induction_score": round(induction, 4)})
        assert result["heads"] == expected
        assert result["n_induction_pairs"] == headscan._count_induction_pairs(token_ids) > 0
        by_sink = sorted(expected, key=lambda h: h["sink_score"], reverse=True)
        by_induction = sorted(expected, key=lambda h: h["induction_score"], reverse=True)
        assert result["top_sink_heads"] == by_sink[:5]
        assert result["top_induction_heads"] == by_induction[:5]

    def test_empty_prompt_scores_the_start_token_alone(self, tiny_hooked_model):
        # The tokenizer adds a start token, so there is exactly one position.
        result = headscan.run_headscan(tiny_hooked_model, "", top_k=7)
        n_heads = tiny_hooked_model.cfg.n_layers * tiny_hooked_model.cfg.n_heads
        assert len(result["heads"]) == n_heads
        assert all(h["sink_score"] == 1.0 and h["induction_score"] == 0.0 for h in result["heads"])
        assert result["n_induction_pairs"] == 0 and result["top_induction_heads"] == []
        assert len(result["top_sink_heads"]) == min(7, n_heads)

    def test_prompt_without_repeats_has_no_induction_heads(self, tiny_hooked_model):
        prompt = "Paris"
        token_ids = tiny_hooked_model.to_tokens(prompt)[0].tolist()
        assert len(set(token_ids)) == len(token_ids) > 1
        result = headscan.run_headscan(tiny_hooked_model, prompt)
        assert all(h["induction_score"] == 0.0 for h in result["heads"])
        assert result["top_induction_heads"] == []
