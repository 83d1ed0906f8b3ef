"""Record of the current fine-tuned weights: the file path and the short id of its model."""

_FT_CKPT_PATH = None
_FT_MODEL_ID = None
