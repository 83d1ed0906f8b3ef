"""Sync thinning: the seeded down-sampling of point lists and the slimmed tool result."""

import random

import pytest

from ostra.compute import condense


def reference(n, max_points):
    """The positions the interpreter's own generator keeps."""
    return sorted(random.Random(42).sample(range(n), max_points))


def kept_positions(n, max_points):
    return condense.downsample_umap_points(list(range(n)), max_points)


def test_the_module_body_binds_random_and_the_cap():
    assert (condense.random, condense.UMAP_WEB_MAX_POINTS) == (random, 8192)


# ---- downsample_umap_points ----


def setsize(k):
    """Where random.sample switches from its pool branch to its set branch."""
    import math

    return 21 + (4 ** math.ceil(math.log(k * 3, 4)) if k > 5 else 0)


@pytest.mark.parametrize(
    ("n", "max_points"),
    [
        # sample's pool branch, and its set branch on either side of the switch
        (setsize(5), 5),
        (setsize(5) + 1, 5),
        (setsize(6), 6),
        (setsize(6) + 1, 6),
        (setsize(100), 100),
        (setsize(100) + 1, 100),
        (setsize(8192), 8192),
        (setsize(8192) + 1, 8192),
        # draws below powers of two (a whole bit wasted) and just above them
        (1024, 1000),
        (1025, 1),
        (65536, 3),
        (8193, 8192),
        (20_000, 8192),
        (1_000_000, 8192),
        (1_000_000, 300_000),
        (3_000_000, 7),
    ],
)
def test_the_kept_points_are_those_pythons_generator_picks(n, max_points):
    assert kept_positions(n, max_points) == reference(n, max_points)


def test_the_kept_points_match_for_every_small_list():
    mismatches = [
        (n, k) for n in range(1, 90) for k in range(n) if kept_positions(n, k) != reference(n, k)
    ]
    assert mismatches == []


class Positions:
    """A sequence of 2**33 positions that holds nothing: each item is its own index."""

    def __len__(self):
        return 2**33

    def __getitem__(self, index):
        if not 0 <= index < 2**33:
            raise IndexError(index)
        return index


@pytest.mark.parametrize("max_points", [1, 10, 1000])
def test_positions_beyond_32_bits_match(max_points):
    assert condense.downsample_umap_points(Positions(), max_points) == reference(2**33, max_points)


def test_a_short_enough_list_comes_back_itself():
    exact = [{"x": i} for i in range(condense.UMAP_WEB_MAX_POINTS)]
    assert condense.UMAP_WEB_MAX_POINTS == 8192
    assert condense.downsample_umap_points(exact) is exact
    short = [{"x": 1}]
    assert condense.downsample_umap_points(short, 5) is short
    assert condense.downsample_umap_points(short, 10**30) is short
    empty = []
    assert condense.downsample_umap_points(empty, 0) is empty


def test_a_long_list_keeps_the_same_points_in_input_order():
    points = [{"x": i} for i in range(8193)]
    first = condense.downsample_umap_points(points)
    second = condense.downsample_umap_points(points)
    assert first is not points and len(first) == 8192
    assert [p["x"] for p in first] == sorted(p["x"] for p in first)
    assert all(kept is points[kept["x"]] for kept in first)  # shared, not copied
    assert [id(p) for p in first] == [id(p) for p in second]
    assert points == [{"x": i} for i in range(8193)]


def test_the_choice_depends_only_on_the_length():
    def positions(points):
        where = {id(point): i for i, point in enumerate(points)}
        return [where[id(point)] for point in condense.downsample_umap_points(points, 40)]

    letters = [{"label": chr(65 + i % 26)} for i in range(500)]
    numbers = [{"value": -i, "extra": [i]} for i in range(500)]
    assert positions(letters) == positions(numbers) == reference(500, 40)


def test_zero_points_kept_gives_a_new_empty_list():
    points = [{}, {}]
    kept = condense.downsample_umap_points(points, 0)
    assert kept == [] and kept is not points


@pytest.mark.parametrize("points", [[], [{}], [{}, {}, {}]])
def test_a_negative_cap_raises_the_generators_value_error(points):
    with pytest.raises(ValueError, match="Sample larger than population or is negative"):
        condense.downsample_umap_points(points, -1)


def test_a_cap_that_is_not_an_integer_raises_type_error_once_thinning_is_needed():
    points = [{}] * 10
    assert condense.downsample_umap_points(points, 10.5) is points
    with pytest.raises(TypeError):
        condense.downsample_umap_points(points, 3.5)


# ---- slim_tool_result_for_sync ----

UMAP_RESULT = {"status": "ok", "n_points": 12, "n_features": 4096, "layer": 8, "model_id": "m", "extra": [1]}


@pytest.mark.parametrize("tool_name", ["search_features", "", None, "ENSURE_UMAP_LOADED", "ensure_umap_loaded "])
def test_other_tools_results_pass_through_untouched(tool_name):
    result = {"model_id": "m", "payload": [1, 2]}
    assert condense.slim_tool_result_for_sync(tool_name, result) is result
    assert condense.slim_tool_result_for_sync(tool_name, result, {"data": {"points": [{}]}}) is result
    assert condense.slim_tool_result_for_sync(tool_name, result, "not a card") is result


@pytest.mark.parametrize(
    ("card", "n_points"),
    [
        ({"data": {"points": [{}] * 300}}, 300),
        (None, 12),
        ({}, 12),
        ({"title": "map"}, 12),
        ({"data": None}, 12),
        ({"data": [{}] * 300}, 12),
        ({"data": {}}, 12),
        ({"data": {"points": None}}, 12),
        ({"data": {"points": []}}, 12),
    ],
)
def test_the_umap_result_is_slimmed_to_four_keys(card, n_points):
    slim = condense.slim_tool_result_for_sync("ensure_umap_loaded", dict(UMAP_RESULT), card)
    assert list(slim.items()) == [("model_id", "m"), ("layer", 8), ("n_features", 4096), ("n_points", n_points)]


def test_missing_result_keys_give_none():
    assert condense.slim_tool_result_for_sync("ensure_umap_loaded", {"other": 1}) == {
        "model_id": None,
        "layer": None,
        "n_features": None,
        "n_points": None,
    }
    slim = condense.slim_tool_result_for_sync("ensure_umap_loaded", {}, {"data": {"points": [1, 2]}})
    assert slim["n_points"] == 2


@pytest.mark.parametrize(
    ("result", "card", "error"),
    [
        (["not", "a", "mapping"], None, AttributeError),
        ({}, ["truthy", "non-mapping"], AttributeError),
        ({}, {"data": {"points": 5}}, TypeError),
    ],
)
def test_malformed_umap_input_raises(result, card, error):
    with pytest.raises(error):
        condense.slim_tool_result_for_sync("ensure_umap_loaded", result, card)
