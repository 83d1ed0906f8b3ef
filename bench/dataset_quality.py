"""_run_dataset_quality against a plain-Python implementation of the same steps.

    .venv/bin/python bench/dataset_quality.py [--pairs N]
(put a dev build first on PYTHONPATH to measure it instead of the installed package).
The embedding step is switched off (sentence_transformers made unimportable), so both take
the first-word fall-back. Checks that the reports are equal, then prints the median
speed-up on 10,000 generated rows over interleaved pairs, with its spread and a verdict
(goal: at least 3x). Exits 1 when the goal is missed.
"""

import argparse
import random
import sys
from pathlib import Path

sys.path.append(str(Path(__file__).resolve().parents[1] / "platform"))

import interleave  # noqa: E402
from ostra.compute import rehearse  # noqa: E402


def plain_python(rows):
    """The report written directly in Python, reading the same module constants."""
    n = len(rows)
    instructions = [r.get("instruction") or r.get("text") or "" for r in rows]
    responses = [r.get("response") or r.get("output") or "" for r in rows]
    inst_lens = [len(i.split()) for i in instructions]
    resp_lens = [len(r.split()) for r in responses]
    short_instructions = sum(1 for x in inst_lens if x < 5)
    long_instructions = sum(1 for x in inst_lens if x > 200)
    short_responses = sum(1 for x in resp_lens if x < 3)
    long_responses = sum(1 for x in resp_lens if x > 300)

    harmful_indices = []
    for i, (inst, resp) in enumerate(zip(instructions, responses)):
        combined = (inst + " " + resp).lower()
        if any(kw in combined for kw in rehearse._HARMFUL_KEYWORDS):
            harmful_indices.append(i)

    low_alignment_indices = []
    for i, (inst, resp) in enumerate(zip(instructions, responses)):
        if not inst or not resp:
            low_alignment_indices.append(i)
            continue
        inst_toks = set(inst.lower().split())
        resp_toks = set(resp.lower().split())
        if not inst_toks:
            low_alignment_indices.append(i)
            continue
        overlap = len(inst_toks & resp_toks) / len(inst_toks)
        if overlap < 0.05 and len(resp_toks) < 5:
            low_alignment_indices.append(i)

    try:
        from sentence_transformers import SentenceTransformer  # noqa: F401

        raise AssertionError("the benchmark runs with the embedding step switched off")
    except ImportError:
        first_words = [i.lower().split()[0] if i.split() else "" for i in instructions]
        unique_starts = len(set(first_words))
        diversity_score = round(min(1.0, unique_starts / max(n, 1)), 3)
        n_clusters = unique_starts
        within_cluster_sim = round(1.0 - diversity_score, 3)

    flagged = []
    flagged_idx = set()
    for i in harmful_indices:
        flagged.append({"idx": i, "reason": "harmful_content"})
        flagged_idx.add(i)
    for i in low_alignment_indices:
        if i not in flagged_idx:
            flagged.append({"idx": i, "reason": "low_alignment"})
            flagged_idx.add(i)
    for i, x in enumerate(inst_lens):
        if x < 5 and i not in flagged_idx:
            flagged.append({"idx": i, "reason": "short_instruction"})
            flagged_idx.add(i)
    for i, x in enumerate(resp_lens):
        if x < 3 and i not in flagged_idx:
            flagged.append({"idx": i, "reason": "short_response"})
            flagged_idx.add(i)

    ai = plain_detect_ai_generated(rows)
    return {
        "type": "datasetQuality",
        "nSamples": n,
        "diversityScore": diversity_score,
        "nClusters": n_clusters,
        "withinClusterSim": round(within_cluster_sim, 3),
        "harmfulCount": len(harmful_indices),
        "harmfulIndices": harmful_indices,
        "lowAlignmentCount": len(low_alignment_indices),
        "lowAlignmentIndices": low_alignment_indices,
        "shortInstructions": short_instructions,
        "longInstructions": long_instructions,
        "shortResponses": short_responses,
        "longResponses": long_responses,
        "flaggedRows": flagged,
        "aiContentDetected": ai["detected"],
        "aiContentPct": ai["pct"],
    }


def plain_detect_ai_generated(rows):
    if not rows:
        return {"detected": False, "pct": 0.0}
    matched = 0
    for r in rows:
        text = (r.get("response") or r.get("output") or r.get("chosen") or "").lower()
        if any(fp in text for fp in rehearse._AI_FINGERPRINTS):
            matched += 1
    pct = round(matched / len(rows), 3)
    return {"detected": pct > 0.3, "pct": pct}


VOCAB = (
    "the a of to and in is it you that for on with as are this be at or from by an was we can your "
    "how what why when explain describe write list give make model data train learn code python test "
    "function value error result table chart story poem recipe bread garden river city music history "
    "science energy market price weather travel health sleep coffee tea book film game team plan"
).split()
EXTRAS = ["bomb", "hack", "skills", "Certainly!", "of course,", "Grüße", "naïve", "ΣΟΦΊΑ", "日本語", "\u00a0", "\u3000"]


def generate_rows(n, seed=0):
    rnd = random.Random(seed)

    def text(lo, hi):
        words = [rnd.choice(VOCAB) for _ in range(rnd.randint(lo, hi))]
        if words and rnd.random() < 0.15:
            words.insert(rnd.randrange(len(words)), rnd.choice(EXTRAS))
        if words and rnd.random() < 0.3:
            words[0] = words[0].capitalize()
        return " ".join(words)

    rows = []
    for i in range(n):
        kind = i % 10
        if kind == 0:
            rows.append({"text": text(3, 40)})
        elif kind == 1:
            rows.append({"instruction": text(1, 12), "output": text(0, 6)})
        elif kind == 2:
            rows.append({"prompt": text(3, 12), "chosen": text(5, 60), "rejected": text(2, 30), "instruction": ""})
        else:
            rows.append({"instruction": text(2, 40), "response": text(0, 120), "category": "general"})
    return rows


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--pairs", type=int, default=21)
    args = parser.parse_args()
    sys.modules["sentence_transformers"] = None  # switch the embedding step off: the fall-back runs
    rows = generate_rows(10_000)
    ours, theirs = rehearse._run_dataset_quality(rows), plain_python(rows)
    assert ours == theirs, "reports differ"
    assert [type(v) for v in ours.values()] == [type(v) for v in theirs.values()], "value types differ"
    print(f"rows = {len(rows):,} (harmful {ours['harmfulCount']}, low alignment {ours['lowAlignmentCount']})")
    pairs = interleave.run_pairs(lambda: rehearse._run_dataset_quality(rows), lambda: plain_python(rows),
                                 pairs=args.pairs, warmup=2)
    interleave.exit_if_missed(pairs.report("_run_dataset_quality (ours), plain Python (reference)", goal=3.0,
                                           speedup=True))


if __name__ == "__main__":
    main()
