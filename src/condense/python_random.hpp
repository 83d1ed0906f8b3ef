// CPython's random.Random, seeded with an integer, and its sample() index choice, ported exactly.
//
// NOTE [exact port of random.Random]
// The points kept by downsample_umap_points are defined as those that
// `random.Random(seed).sample(range(n), k)` picks, so every step below reproduces the
// interpreter bit for bit (Modules/_randommodule.c and Lib/random.py of CPython 3.13):
// - seeding from an int: init_by_array over the int's 32-bit words, least significant
//   first (one word for any seed below 2**32);
// - getrandbits(k): for k <= 32 the top k bits of one output word; above that, one word
//   per 32 bits, the first word giving the least significant bits and the last word cut
//   to its top bits;
// - _randbelow(n): getrandbits(n.bit_length()) redrawn while >= n (bit_length of n,
//   not of n - 1, so a power of two wastes half the draws: the sequence depends on it);
// - sample(): the pool branch while n <= setsize, else the set branch redrawing repeats,
//   where setsize = 21, plus 4 ** ceil(log(3k, 4)) when k > 5, computed in doubles as
//   math.log does (log(3k) / log(4)).
// Pure C++: no Python object is touched, so callers may release the GIL around it.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace condense {

class PythonRandom {
public:
    explicit PythonRandom(std::uint64_t seed);

    // random.getrandbits(bits) for 0 <= bits <= 64.
    std::uint64_t getrandbits(int bits);
    // random._randbelow(n) for n > 0.
    std::uint64_t randbelow(std::uint64_t n);

private:
    static constexpr int kStateSize = 624;

    std::uint32_t next_word();
    void init_genrand(std::uint32_t seed);
    void init_by_array(const std::uint32_t* key, int key_length);

    std::array<std::uint32_t, kStateSize> state_{};
    int index_ = kStateSize;
};

// random.sample(range(n), k) for 0 <= k <= n: the chosen indices, in the order drawn.
std::vector<std::uint64_t> sample_indices(PythonRandom& random, std::uint64_t n, std::uint64_t k);

}  // namespace condense
