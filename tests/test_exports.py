"""Each extension module exports one dynamic symbol: the interpreter's entry to it."""

from __future__ import annotations

import importlib.util
import struct
from pathlib import Path

import pytest

MODULES = ["rehearse", "headscan", "steer", "pipelines", "codebook", "relay", "condense", "slot_gate"]

SHT_DYNSYM = 11
SHN_UNDEF = 0
STB_LOCAL = 0


def defined_dynamic_symbols(path: Path) -> list[str]:
    """The names `nm -D --defined-only` lists: defined, non-local entries of .dynsym (64-bit ELF)."""
    data = path.read_bytes()
    assert data[:4] == b"\x7fELF" and data[4] == 2, f"{path} is not a 64-bit ELF file"
    order = "<" if data[5] == 1 else ">"
    section_offset, = struct.unpack_from(order + "Q", data, 0x28)
    section_size, section_count = struct.unpack_from(order + "HH", data, 0x3A)

    def section(index: int) -> tuple[int, int, int, int, int]:
        """(type, offset, size, link, entry size) of section `index`."""
        fields = struct.unpack_from(order + "IIQQQQIIQQ", data, section_offset + index * section_size)
        return fields[1], fields[4], fields[5], fields[6], fields[9]

    names = []
    for index in range(section_count):
        kind, offset, size, link, entry_size = section(index)
        if kind != SHT_DYNSYM:
            continue
        strings = section(link)[1]
        for entry in range(offset, offset + size, entry_size):
            name, info, _, shndx = struct.unpack_from(order + "IBBH", data, entry)
            if shndx != SHN_UNDEF and info >> 4 != STB_LOCAL:
                names.append(data[strings + name : data.index(b"\0", strings + name)].decode())
    return names


@pytest.mark.parametrize("name", MODULES)
def test_the_only_exported_symbol_is_the_init_function(name):
    spec = importlib.util.find_spec(f"ostra.compute.{name}")
    assert spec is not None and spec.origin, f"ostra.compute.{name} is not built"
    assert defined_dynamic_symbols(Path(spec.origin)) == [f"PyInit_{name}"]
