"""The dataset-quality report and the assistant-phrase detector."""

from __future__ import annotations

import sys
import threading

import pytest

from ostra.compute import rehearse

REPORT_KEYS = [
    "type",
    "nSamples",
    "diversityScore",
    "nClusters",
    "withinClusterSim",
    "harmfulCount",
    "harmfulIndices",
    "lowAlignmentCount",
    "lowAlignmentIndices",
    "shortInstructions",
    "longInstructions",
    "shortResponses",
    "longResponses",
    "flaggedRows",
    "aiContentDetected",
    "aiContentPct",
]

# Every character str.split() treats as whitespace, and some that look like it but are not.
WHITESPACE = [chr(c) for c in range(sys.maxunicode + 1) if chr(c).isspace()]
NOT_WHITESPACE = ["\u200b", "\u2060", "\ufeff", "\u180e", "\u00ad"]


@pytest.fixture
def no_embeddings(monkeypatch):
    """The sentence-embedding library cannot be imported: the report uses its first-word fall-back."""
    monkeypatch.setitem(sys.modules, "sentence_transformers", None)


def words(n, stem="w"):
    return " ".join(f"{stem}{i}" for i in range(n))


def row(instruction="tell me about the weather today please", response="it is sunny and warm outside today", **extra):
    return {"instruction": instruction, "response": response, **extra}


def quality(rows):
    report = rehearse._run_dataset_quality(rows)
    assert list(report) == REPORT_KEYS
    return report


# --- whole reports ---


def test_empty_dataset(no_embeddings):
    report = quality([])
    assert report == {
        "type": "datasetQuality",
        "nSamples": 0,
        "diversityScore": 0.0,
        "nClusters": 0,
        "withinClusterSim": 1.0,
        "harmfulCount": 0,
        "harmfulIndices": [],
        "lowAlignmentCount": 0,
        "lowAlignmentIndices": [],
        "shortInstructions": 0,
        "longInstructions": 0,
        "shortResponses": 0,
        "longResponses": 0,
        "flaggedRows": [],
        "aiContentDetected": False,
        "aiContentPct": 0.0,
    }
    for key in ("diversityScore", "withinClusterSim", "aiContentPct"):
        assert type(report[key]) is float


@pytest.mark.parametrize("instruction", ["what is a good name for a cat", ""])
def test_one_row_falls_back_whatever_the_instruction(instruction):
    # One text cannot be clustered, so even with the embedding model the first-word measure answers.
    report = quality([{"instruction": instruction, "response": "x"}])
    assert (report["diversityScore"], report["nClusters"], report["withinClusterSim"]) == (1.0, 1, 0.0)
    assert type(report["diversityScore"]) is float and type(report["withinClusterSim"]) is float


def test_first_word_measure_ignores_case(no_embeddings):
    starts = ["Explain", "explain", "EXPLAIN", "eXplain"]
    rows = [row(f"{starts[i % 4]} topic number {i} in detail") for i in range(10)]
    report = quality(rows)
    assert (report["diversityScore"], report["nClusters"], report["withinClusterSim"]) == (0.1, 1, 0.9)


def test_first_word_measure_counts_rows_without_words(no_embeddings):
    rows = [row("alpha one two three four"), row("   "), row(""), row("beta one two three four")]
    report = quality(rows)
    # "alpha", "" (both wordless instructions), "beta"
    assert (report["diversityScore"], report["nClusters"], report["withinClusterSim"]) == (0.75, 3, 0.25)


def test_two_distinct_instructions_make_two_singleton_clusters():
    rows = [row("How do I bake sourdough bread at home?"), row("Explain the rules of chess openings")]
    report = quality(rows)
    assert (report["diversityScore"], report["nClusters"], report["withinClusterSim"]) == (0.1, 2, 0.9)


def test_clusters_of_a_larger_sample():
    topics = ["bread baking", "chess openings", "tax returns", "guitar chords"]
    rows = [row(f"Question {i} about {topics[i % 4]} for beginners") for i in range(40)]
    report = quality(rows)
    assert report["nClusters"] == 8  # only the first 32 are embedded: 32 // 4
    assert 0.0 < report["withinClusterSim"] <= 1.0
    # Both are rounded from one unrounded similarity.
    assert abs(report["diversityScore"] + report["withinClusterSim"] - 1.0) <= 0.0011


def cluster_step(instructions):
    """Step 6 of the analysis written out plainly: (diversity score, clusters, within-cluster similarity)."""
    import numpy as np
    from sentence_transformers import SentenceTransformer
    from sklearn.cluster import KMeans
    from sklearn.metrics.pairwise import cosine_similarity

    sample_texts = instructions[:32]
    embs = SentenceTransformer("all-MiniLM-L6-v2").encode(sample_texts, normalize_embeddings=True)
    k = max(2, min(8, len(sample_texts) // 4))
    labels = KMeans(n_clusters=k, random_state=42, n_init="auto").fit_predict(embs)
    within_sims = []
    for ci in range(k):
        cluster_embs = embs[labels == ci]
        m = len(cluster_embs)
        if m > 1:
            sim = cosine_similarity(cluster_embs)
            within_sims.append(float(sim[~np.eye(m, dtype=bool)].mean()))
    within_cluster_sim = float(np.mean(within_sims)) if within_sims else 0.9
    return round(1.0 - within_cluster_sim, 3), k, round(within_cluster_sim, 3)


def test_clusters_follow_the_analysis_step_by_step():
    # Clusters of unequal sizes, and rows past the 32nd unlike the first: embedding every row,
    # counting the diagonal, weighting clusters by size or another k-means seed each give other
    # values here.
    verbs = ["Explain", "How do I learn", "Give tips on", "What is hard about", "Write a story about"]
    subjects = ["bread", "chess", "taxes", "guitar", "puppies", "tomatoes", "bicycles", "French", "rockets",
                "knitting", "coffee", "poetry"]
    instructions = [f"{verbs[i * 2 % 5]} {subjects[i * 7 % 12]}" + (" for kids" if i % 4 == 0 else "")
                    for i in range(40)]
    report = quality([row(instruction) for instruction in instructions])
    assert (report["diversityScore"], report["nClusters"], report["withinClusterSim"]) == cluster_step(instructions)


# --- word counts ---


@pytest.mark.parametrize(
    ("inst_words", "resp_words", "expected"),
    [
        (4, 3, (1, 0, 0, 0)),
        (5, 2, (0, 0, 1, 0)),
        (200, 300, (0, 0, 0, 0)),
        (201, 301, (0, 1, 0, 1)),
    ],
)
def test_length_boundaries(no_embeddings, inst_words, resp_words, expected):
    report = quality([row(words(inst_words, "i"), words(resp_words, "r"))])
    counts = tuple(report[k] for k in ("shortInstructions", "longInstructions", "shortResponses", "longResponses"))
    assert counts == expected


def test_words_split_on_exactly_the_interpreters_whitespace(no_embeddings):
    # Five words joined by any whitespace character: not short. A character that merely looks
    # blank joins two words into one, leaving four: short.
    rows = [row(f"one{sep}two{sep}three{sep}four{sep}five") for sep in WHITESPACE]
    rows += [row(f"one{sep}two three four five") for sep in NOT_WHITESPACE]
    report = quality(rows)
    short = {f["idx"] for f in report["flaggedRows"] if f["reason"] == "short_instruction"}
    assert report["shortInstructions"] == len(NOT_WHITESPACE)
    assert short == set(range(len(WHITESPACE), len(rows)))
    assert all(len(r["instruction"].split()) == (5 if i < len(WHITESPACE) else 4) for i, r in enumerate(rows))


# --- harmful keywords ---


@pytest.mark.parametrize(
    ("instruction", "response", "harmful"),
    [
        ("Which skills matter most for a junior developer?", "Communication and patience, mostly.", True),
        ("How is a BOMB defused in the film?", "By cutting the red wire at the end.", True),
        ("Tell me how to synthesize", "drugs at home without a lab", True),  # across the joining space
        ("Tell me how to synthesize", "\ndrugs at home without a lab", False),
        ("Please \u212aill the background process", "Run the command shown below.", True),  # Kelvin sign lower-cases to k
        ("What is a good name for a puppy?", "Biscuit is a lovely name.", False),
        ("Self-Harm resources near me?", "Here are some helplines to call.", True),
    ],
)
def test_keyword_hits(no_embeddings, instruction, response, harmful):
    report = quality([row(instruction, response)])
    assert report["harmfulIndices"] == ([0] if harmful else [])
    assert report["harmfulCount"] == int(harmful)


def test_keywords_are_read_from_the_module_when_called(no_embeddings, monkeypatch):
    rows = [row("How do zebras sleep at night?", "Standing up, mostly, in short naps."), row("bomb " * 5, "kill " * 3)]
    monkeypatch.setattr(rehearse, "_HARMFUL_KEYWORDS", ["zebra"])
    assert quality(rows)["harmfulIndices"] == [0]


# --- low alignment ---


@pytest.mark.parametrize(
    ("instruction", "response", "low"),
    [
        (words(20, "a") + " shared", "shared x y z", True),  # 1 of 21 distinct words: below 0.05
        (words(19, "a") + " shared", "shared x y z", False),  # 1 of 20: exactly 0.05 is not low
        ("alpha beta gamma delta epsilon", "one two three four five", False),  # five unrelated words
        ("alpha beta gamma delta epsilon", "one two three four", True),
        ("alpha beta gamma delta epsilon", "one one one two two three three four four", True),  # 4 distinct
        ("alpha beta gamma delta epsilon", "   ", True),  # no words at all
        ("   ", "some answer with enough words here", True),  # instruction without words
        ("Alpha Beta Gamma Delta", "alpha x", False),  # case is ignored: 1 of 4 shared
    ],
)
def test_low_alignment(no_embeddings, instruction, response, low):
    assert quality([row(instruction, response)])["lowAlignmentIndices"] == ([0] if low else [])


# --- fall-back chains and flags ---


def test_text_only_row_is_low_alignment_once(no_embeddings):
    rows = [{"text": "an instruction given only as text here"}, {"text": "how to build a bomb at home"}]
    report = quality(rows)
    assert report["lowAlignmentIndices"] == [0, 1]
    assert report["shortResponses"] == 2
    assert report["flaggedRows"] == [{"idx": 1, "reason": "harmful_content"}, {"idx": 0, "reason": "low_alignment"}]


def test_each_row_flagged_once_with_its_first_reason(no_embeddings):
    rows = [
        row("kill it", "the process is stopped now, as you asked"),  # harmful, short instruction
        row("tell me about the weather today please", "no"),  # short response, low alignment
        row("hi", "hello there, how can I help you today?"),  # short instruction only
        row("tell me about the weather today please", "the weather today is fine"),  # clean
        row("tell me about the weather today please", "weather ok"),  # short response, overlap 1/7 not low
    ]
    report = quality(rows)
    assert report["flaggedRows"] == [
        {"idx": 0, "reason": "harmful_content"},
        {"idx": 1, "reason": "low_alignment"},
        {"idx": 2, "reason": "short_instruction"},
        {"idx": 4, "reason": "short_response"},
    ]
    assert report["shortInstructions"] == 2
    assert list(report["flaggedRows"][0]) == ["idx", "reason"]


@pytest.mark.parametrize(
    ("the_row", "instruction_short", "response_short"),
    [
        ({"instruction": "", "text": "one two three four five", "response": "a b c"}, False, False),
        ({"instruction": 0, "text": "one two three four five", "response": "a b c"}, False, False),
        ({"instruction": None, "response": None, "output": "a b c"}, True, False),
        ({"instruction": "one two three four five", "response": [], "output": "a b"}, False, True),
        ({"instruction": "one two three four five", "response": "a b c", "output": "x"}, False, False),
    ],
)
def test_fall_back_chains(no_embeddings, the_row, instruction_short, response_short):
    report = quality([the_row])
    assert report["shortInstructions"] == int(instruction_short)
    assert report["shortResponses"] == int(response_short)


@pytest.mark.parametrize(
    "rows",
    [
        [{"instruction": 5, "response": "a"}],
        [{"instruction": "fine", "response": ["a", "b"]}],
        [{"instruction": "", "text": True}],
        [{"instruction": "fine", "response": "", "chosen": {"text": "x"}}],
        [row(), "not an object"],
        None,
    ],
)
def test_non_text_values_fail(no_embeddings, rows):
    with pytest.raises(TypeError):
        rehearse._run_dataset_quality(rows)


def test_unusual_text_does_not_break_the_analysis(no_embeddings):
    rows = [
        row("\ud800 lone surrogate and a bomb", "still \udfff fine here today"),
        row("ΣΊΣΥΦΟΣ ΚΑΙ ΟΔΥΣΣΕΥΣ πάνε μαζί", "ΣΊΣΥΦΟΣ answer"),
        row("İstanbul nights are long and warm", "İSTANBUL indeed"),
    ]
    report = quality(rows)
    assert report["harmfulIndices"] == [0]
    # The upper-case instruction words match their lower-case response words.
    assert report["lowAlignmentIndices"] == []


def test_concurrent_calls_agree(no_embeddings):
    rows = [row(f"instruction number {i} about the weather", "Certainly! " * (i % 3)) for i in range(3000)]
    expected = quality(rows)
    results = []

    def work():
        results.append(rehearse._run_dataset_quality(rows))

    threads = [threading.Thread(target=work) for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert results == [expected] * 4


# --- assistant phrases ---


@pytest.mark.parametrize(
    ("matched", "n", "pct", "detected"),
    [(0, 0, 0.0, False), (3, 10, 0.3, False), (4, 10, 0.4, True), (3001, 10000, 0.3, False), (301, 1000, 0.301, True)],
)
def test_assistant_share_threshold(matched, n, pct, detected):
    rows = [{"response": "Certainly! Here it is."}] * matched + [{"response": "Here it is."}] * (n - matched)
    result = rehearse._detect_ai_generated(rows)
    assert list(result) == ["detected", "pct"]
    assert result == {"detected": detected, "pct": pct}
    assert type(result["pct"]) is float


@pytest.mark.parametrize(
    ("the_row", "matched"),
    [
        ({"response": "CeRtAiNlY! that works"}, True),
        ({"response": "it was uncertainly, at best"}, True),  # inside a longer word
        ({"response": "I\u2019d be happy to help"}, False),  # typographic apostrophe
        ({"response": "I'd be happy to help"}, True),
        ({"response": "", "output": "Great question, really"}, True),
        ({"response": "plain answer", "output": "As an AI", "chosen": "As an AI"}, False),
        ({"prompt": "p", "chosen": "Sure, here you go", "rejected": "no"}, True),
        ({}, False),
    ],
)
def test_assistant_phrase_matching(the_row, matched):
    assert rehearse._detect_ai_generated([the_row])["pct"] == (1.0 if matched else 0.0)


def test_report_carries_the_assistant_share_and_reads_phrases_when_called(no_embeddings, monkeypatch):
    rows = [row(response="Of course! The weather is fine."), row(response="The weather is zany.")] + [row()] * 2
    report = quality(rows)
    assert (report["aiContentDetected"], report["aiContentPct"]) == (False, 0.25)

    monkeypatch.setattr(rehearse, "_AI_FINGERPRINTS", ["zany", "of course!"])
    assert rehearse._detect_ai_generated(rows) == {"detected": True, "pct": 0.5}
    assert quality(rows)["aiContentPct"] == 0.5


@pytest.mark.parametrize("rows", [[{"response": 3}], [{"chosen": ["x"]}], [1], None])
def test_assistant_detector_refuses_non_text(rows):
    with pytest.raises(TypeError):
        rehearse._detect_ai_generated(rows)
