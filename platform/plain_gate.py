"""The slot gate written directly on asyncio's semaphores, as a plain Python module has it.

What our `slot_gate.SlotGate` must behave as: the tests compare the two call by call, the
benchmark times one against the other. The class has the same name, so the names that a
caller sees (`__qualname__`, the texts of wrong calls) compare as they are.
"""

import asyncio
import os

TRAINING_BUSY = "Model is busy with a training run \u2014 try again when training completes"
GPU_BUSY = "GPU busy, try again shortly"


class SlotGate:
    def __init__(self):
        self._inference_slots = self._calculate_inference_slots()
        self.inference = asyncio.Semaphore(self._inference_slots)
        self.training = asyncio.Semaphore(int(os.environ.get("TRAINING_SLOTS", "1")))
        self._inference_waiters = 0
        self._training_waiters = 0
        self._training_active = False

    def _calculate_inference_slots(self):
        return int(os.environ.get("INFERENCE_SLOTS") or 1)

    async def inference_request(self, fn, timeout=30.0):
        if self._training_active:
            raise RuntimeError(TRAINING_BUSY)
        self._inference_waiters += 1
        try:
            await asyncio.wait_for(self.inference.acquire(), timeout=timeout)
        except asyncio.TimeoutError:
            raise RuntimeError(GPU_BUSY)
        finally:
            self._inference_waiters -= 1
        try:
            return await fn()
        finally:
            self.inference.release()

    async def training_request(self, fn):
        self._training_waiters += 1
        try:
            await self.training.acquire()
        finally:
            self._training_waiters -= 1
        try:
            await self.inference.acquire()
        except BaseException:
            self.training.release()
            raise
        self._training_active = True
        try:
            return await fn()
        finally:
            self._training_active = False
            self.inference.release()
            self.training.release()

    def status(self):
        return {
            "inference_slots": self._inference_slots,
            "inference_active": self._inference_slots - self.inference._value,
            "inference_queued": self._inference_waiters,
            "training_slots": int(os.environ.get("TRAINING_SLOTS", "1")),
            "training_active": 1 if self._training_active else 0,
            "training_queued": self._training_waiters,
        }


slot_gate = None


def init_slot_gate():
    global slot_gate
    slot_gate = SlotGate()
    return slot_gate
