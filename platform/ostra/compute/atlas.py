"""Sparse autoencoder over residual-stream or embedding activations."""

from __future__ import annotations

import torch
from torch import nn


class SparseAutoencoder(nn.Module):
    """ReLU SAE with a pre-encoder bias that is added back after decoding.

    f = relu((x - b_pre) @ W_enc + b_enc);  x_hat = f @ W_dec + b_pre.
    W_dec is [n_features, d_model], one unit-norm direction per feature.
    """

    def __init__(self, d_model: int, n_features: int, generator: torch.Generator | None = None):
        super().__init__()
        self.d_model = int(d_model)
        self.n_features = int(n_features)
        w_dec = torch.randn(self.n_features, self.d_model, generator=generator)
        w_dec /= w_dec.norm(dim=1, keepdim=True).clamp_min(1e-8)
        self.W_dec = nn.Parameter(w_dec)
        self.W_enc = nn.Parameter(w_dec.t().clone())
        self.b_enc = nn.Parameter(torch.zeros(self.n_features))
        self.b_pre = nn.Parameter(torch.zeros(self.d_model))

    def encode(self, x: torch.Tensor) -> torch.Tensor:
        """[..., d_model] -> [..., n_features] non-negative codes."""
        return torch.relu((x - self.b_pre) @ self.W_enc + self.b_enc)

    def decode(self, f: torch.Tensor) -> torch.Tensor:
        return f @ self.W_dec + self.b_pre

    def forward(self, x: torch.Tensor) -> tuple[torch.Tensor, torch.Tensor]:
        """(codes, reconstruction)."""
        f = self.encode(x)
        return f, self.decode(f)

    @torch.no_grad()
    def _normalise_decoder(self) -> None:
        self.W_dec /= self.W_dec.norm(dim=1, keepdim=True).clamp_min(1e-8)

    def save(self, path) -> None:
        state = {name: tensor.detach().cpu() for name, tensor in self.state_dict().items()}
        torch.save({"d_model": self.d_model, "n_features": self.n_features, "state_dict": state}, path)

    @classmethod
    def load(cls, path, device: str | torch.device = "cpu") -> "SparseAutoencoder":
        checkpoint = torch.load(path, map_location="cpu", weights_only=True)
        sae = cls(d_model=checkpoint["d_model"], n_features=checkpoint["n_features"])
        sae.load_state_dict(checkpoint["state_dict"])
        return sae.to(device)
