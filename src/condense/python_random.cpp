/*
 * Produces a Mersenne Twister word stream and draws distinct indices from it. The constructor
 * mixes the seed into the 624-word state; next_word hands that state out one word at a time and
 * regenerates it in bulk once used up. getrandbits cuts words to size, randbelow redraws until in
 * range, and sample_indices builds on randbelow. Every word taken advances the shared state, so
 * the number and order of draws decide all later results.
 */
#include "condense/python_random.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numeric>

namespace condense {

namespace {

constexpr int kShift = 397;
constexpr std::uint32_t kMatrixA = 0x9908b0dfU;
constexpr std::uint32_t kUpperMask = 0x80000000U;
constexpr std::uint32_t kLowerMask = 0x7fffffffU;

// The drawn indices of sample's set branch. The number of draws is known up front, so
// an open-addressing table at most half full never needs to grow.
class IndexSet {
public:
    // The size is a power of two so that the mask can stand in for a modulo: capacity 5 asks for
    // 12 slots and gets 16, with mask 15.
    explicit IndexSet(std::uint64_t capacity)
        : slots_(std::bit_ceil(2 * capacity + 2), kEmpty), mask_(slots_.size() - 1) {}

    // False when `index` was already in the set.
    bool insert(std::uint64_t index) {
        // Linear probing ends because empty slots always remain while no more than `capacity`
        // indices are inserted. The multiplier is odd, so neighbouring indices start at different
        // slots.
        for (std::uint64_t slot = (index * 0x9E3779B97F4A7C15ULL) & mask_;; slot = (slot + 1) & mask_) {
            if (slots_[slot] == index) return false;
            if (slots_[slot] == kEmpty) {
                slots_[slot] = index;
                return true;
            }
        }
    }

private:
    static constexpr std::uint64_t kEmpty = ~std::uint64_t{0};  // never an index: n fits a list length
    std::vector<std::uint64_t> slots_;
    std::uint64_t mask_;
};

// sample()'s choice between its two branches (see the note in the header).
bool pool_is_smaller(std::uint64_t n, std::uint64_t k) {
    std::uint64_t setsize = 21;
    if (k > 5) {
        // For k = 6, log(18) / log(4) is about 2.08, rounded up to 3, so setsize is 21 + 64 = 85:
        // n = 85 takes the pool and n = 86 the set.
        double exponent = std::ceil(std::log(static_cast<double>(k * 3)) / std::log(4.0));
        // This also keeps the shift below under 64 bits, beyond which it would be undefined.
        if (exponent >= 32) return true;  // 4 ** 32 exceeds any list length
        setsize += std::uint64_t{1} << (2 * static_cast<int>(exponent));
    }
    return n <= setsize;
}

}  // namespace

PythonRandom::PythonRandom(std::uint64_t seed) {
    const std::uint32_t key[2] = {static_cast<std::uint32_t>(seed), static_cast<std::uint32_t>(seed >> 32)};
    // A zero high word is left out, not passed as 0, because the key length itself changes the
    // mixing.
    init_by_array(key, key[1] == 0 ? 1 : 2);
}

void PythonRandom::init_genrand(std::uint32_t seed) {
    state_[0] = seed;
    for (int i = 1; i < kStateSize; ++i)
        state_[i] = 1812433253U * (state_[i - 1] ^ (state_[i - 1] >> 30)) + static_cast<std::uint32_t>(i);
    // Marks the state as used up, so the first next_word regenerates it before giving any output.
    index_ = kStateSize;
}

void PythonRandom::init_by_array(const std::uint32_t* key, int key_length) {
    init_genrand(19650218U);
    int i = 1;
    int j = 0;
    for (int k = std::max(kStateSize, key_length); k > 0; --k) {
        state_[i] = (state_[i] ^ ((state_[i - 1] ^ (state_[i - 1] >> 30)) * 1664525U)) + key[j] +
                    static_cast<std::uint32_t>(j);
        ++i;
        ++j;
        if (i >= kStateSize) {
            // Word 0 takes the last word's value because the next step, at i = 1, reads state_[i -
            // 1] as its predecessor.
            state_[0] = state_[kStateSize - 1];
            i = 1;
        }
        if (j >= key_length) j = 0;
    }
    for (int k = kStateSize - 1; k > 0; --k) {
        state_[i] = (state_[i] ^ ((state_[i - 1] ^ (state_[i - 1] >> 30)) * 1566083941U)) -
                    static_cast<std::uint32_t>(i);
        ++i;
        if (i >= kStateSize) {
            state_[0] = state_[kStateSize - 1];
            i = 1;
        }
    }
    // A set top bit guarantees a state that is not all zero, from which the generator could never
    // leave zero.
    state_[0] = 0x80000000U;
}

std::uint32_t PythonRandom::next_word() {
    if (index_ >= kStateSize) {
        auto twist = [this](int at, int next, int shifted) {
            std::uint32_t y = (state_[at] & kUpperMask) | (state_[next] & kLowerMask);
            state_[at] = state_[shifted] ^ (y >> 1) ^ ((y & 1U) ? kMatrixA : 0U);
        };
        // The update is in place and must run in ascending order. Words 0 to 226 read 397 ahead;
        // from 227 on the source wraps to words already renewed, 227 reading word 0; the last word
        // pairs with the new word 0.
        int at = 0;
        for (; at < kStateSize - kShift; ++at) twist(at, at + 1, at + kShift);
        for (; at < kStateSize - 1; ++at) twist(at, at + 1, at + kShift - kStateSize);
        twist(kStateSize - 1, 0, kShift - 1);
        index_ = 0;
    }
    std::uint32_t y = state_[index_++];
    // Tempering changes only the returned value; the stored state word stays as it is.
    y ^= y >> 11;
    y ^= (y << 7) & 0x9d2c5680U;
    y ^= (y << 15) & 0xefc60000U;
    y ^= y >> 18;
    return y;
}

std::uint64_t PythonRandom::getrandbits(int bits) {
    // Zero bits consume no word, and the shift by 32 that would follow is undefined.
    if (bits == 0) return 0;
    if (bits <= 32) return next_word() >> (32 - bits);
    std::uint64_t low = next_word();
    std::uint64_t high = next_word() >> (64 - bits);
    return low | (high << 32);
}

std::uint64_t PythonRandom::randbelow(std::uint64_t n) {
    int bits = std::bit_width(n);
    std::uint64_t value = getrandbits(bits);
    while (value >= n) value = getrandbits(bits);
    return value;
}

std::vector<std::uint64_t> sample_indices(PythonRandom& random, std::uint64_t n, std::uint64_t k) {
    std::vector<std::uint64_t> chosen(k);
    if (pool_is_smaller(n, k)) {
        // Invariant: the indices not chosen yet are pool[0 : n - i].
        std::vector<std::uint64_t> pool(n);
        std::iota(pool.begin(), pool.end(), std::uint64_t{0});
        for (std::uint64_t i = 0; i < k; ++i) {
            std::uint64_t j = random.randbelow(n - i);
            chosen[i] = pool[j];
            // The last live entry fills the hole: from {0, 1, 2, 3}, drawing j = 1 chooses 1 and
            // leaves {0, 3, 2}.
            pool[j] = pool[n - i - 1];
        }
    } else {
        // Here memory grows with k instead of n; a repeated index costs another draw but no place
        // in the result.
        IndexSet selected(k);
        for (std::uint64_t i = 0; i < k; ++i) {
            std::uint64_t j = random.randbelow(n);
            while (!selected.insert(j)) j = random.randbelow(n);
            chosen[i] = j;
        }
    }
    return chosen;
}

}  // namespace condense
