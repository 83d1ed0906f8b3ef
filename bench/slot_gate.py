"""Cost of one uncontended inference request: our gate against the same gate in plain Python."""

import asyncio
import os
import time

from ostra.compute.slot_gate import SlotGate


class PythonGate:
    """The same admission logic written directly in asyncio."""

    def __init__(self):
        self._inference_slots = int(os.environ.get("INFERENCE_SLOTS") or 1)
        self.inference = asyncio.Semaphore(self._inference_slots)
        self.training = asyncio.Semaphore(int(os.environ.get("TRAINING_SLOTS", "1")))
        self._inference_waiters = 0
        self._training_waiters = 0
        self._training_active = False

    async def inference_request(self, fn, timeout=30.0):
        if self._training_active:
            raise RuntimeError("Model is busy with a training run \u2014 try again when training completes")
        self._inference_waiters += 1
        try:
            await asyncio.wait_for(self.inference.acquire(), timeout=timeout)
        except asyncio.TimeoutError:
            raise RuntimeError("GPU busy, try again shortly")
        finally:
            self._inference_waiters -= 1
        try:
            return await fn()
        finally:
            self.inference.release()


async def noop():
    return None


async def per_request_seconds(gate, rounds):
    start = time.perf_counter()
    for _ in range(rounds):
        await gate.inference_request(noop)
    return (time.perf_counter() - start) / rounds


async def main(rounds=20000, repeats=11):
    ours, plain = SlotGate(), PythonGate()
    await per_request_seconds(ours, 1000)
    await per_request_seconds(plain, 1000)
    # Alternate the two, so drifts in machine load hit both alike; report the median pair.
    pairs = []
    for _ in range(repeats):
        pairs.append((await per_request_seconds(ours, rounds), await per_request_seconds(plain, rounds)))
    pairs.sort(key=lambda pair: pair[0] / pair[1])
    ours_time, plain_time = pairs[len(pairs) // 2]
    print(f"slot_gate inference_request: ours {ours_time * 1e6:.2f} us, plain Python {plain_time * 1e6:.2f} us")
    print(f"median ratio ours/plain over {repeats} alternating runs: {ours_time / plain_time:.3f} (goal: <= 1.0)")


if __name__ == "__main__":
    asyncio.run(main())
