#include "kelvra/stable_order.hpp"

#include <algorithm>
#include <array>
#include <numeric>
#include <utility>

namespace kelvra::stable_order {
namespace {

// LSD radix sort with 11-bit digits: six passes over (key, position) pairs,
// each pass stable, so equal keys keep ascending positions. Passes in which
// every key shares the digit are skipped (typical for the high bits).
constexpr int kDigitBits = 11;
constexpr int kPasses = (64 + kDigitBits - 1) / kDigitBits;
constexpr std::size_t kBuckets = std::size_t{1} << kDigitBits;
constexpr std::uint64_t kMask = kBuckets - 1;

// Sorts keys in place (stable) and writes the former positions to order.
void radix_sort(std::uint64_t *keys, std::size_t n, std::int64_t *order) {
    std::vector<std::array<std::size_t, kBuckets>> counts(kPasses);
    for (auto &c : counts) c.fill(0);
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t key = keys[i];
        for (int p = 0; p < kPasses; ++p) ++counts[p][(key >> (p * kDigitBits)) & kMask];
    }
    std::vector<std::uint64_t> key_a(keys, keys + n), key_b(n);  // NOLINT: scratch copies
    std::vector<std::int64_t> pos_a(n), pos_b(n);
    std::iota(pos_a.begin(), pos_a.end(), std::int64_t{0});
    for (int p = 0; p < kPasses; ++p) {
        const int shift = p * kDigitBits;
        if (counts[p][(key_a[0] >> shift) & kMask] == n) continue;
        std::array<std::size_t, kBuckets> offset;
        std::size_t running = 0;
        for (std::size_t b = 0; b < kBuckets; ++b) {
            offset[b] = running;
            running += counts[p][b];
        }
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t slot = offset[(key_a[i] >> shift) & kMask]++;
            key_b[slot] = key_a[i];
            pos_b[slot] = pos_a[i];
        }
        key_a.swap(key_b);
        pos_a.swap(pos_b);
    }
    std::copy(pos_a.begin(), pos_a.end(), order);
    std::copy(key_a.begin(), key_a.end(), keys);
}

// Past this many keys the arrays of an LSD pass leave the caches and each of its
// scattered writes waits on memory: one scattering pass into buckets of the key
// range, then each bucket sorted where it fits, costs fewer trips to memory.
constexpr std::size_t kBucketedFrom = std::size_t{1} << 17;
constexpr int kTopBits = 12;

// Stable order by one pass into 2^kTopBits buckets of the key range (by the bits
// below the keys' common prefix), then each bucket's (key, position) pairs sorted
// in place: equal keys keep ascending positions, as a stable sort leaves them.
void bucketed_sort(std::uint64_t *keys, std::size_t n, std::int64_t *order) {
    std::uint64_t low = keys[0], high = keys[0];
    for (std::size_t i = 1; i < n; ++i) {
        low = std::min(low, keys[i]);
        high = std::max(high, keys[i]);
    }
    const std::uint64_t span = high - low;
    int shift = 0;
    while (shift < 64 && (span >> shift) >= (std::uint64_t{1} << kTopBits)) ++shift;
    const std::size_t buckets = static_cast<std::size_t>(span >> shift) + 1;
    std::vector<std::size_t> start(buckets + 1, 0);
    for (std::size_t i = 0; i < n; ++i) ++start[static_cast<std::size_t>((keys[i] - low) >> shift) + 1];
    for (std::size_t b = 0; b < buckets; ++b) start[b + 1] += start[b];
    std::vector<std::pair<std::uint64_t, std::int64_t>> pairs(n);
    std::vector<std::size_t> next(start.begin(), start.end() - 1);
    for (std::size_t i = 0; i < n; ++i)
        pairs[next[static_cast<std::size_t>((keys[i] - low) >> shift)]++] = {keys[i], static_cast<std::int64_t>(i)};
    for (std::size_t b = 0; b < buckets; ++b)
        if (start[b + 1] - start[b] > 1) std::sort(pairs.begin() + start[b], pairs.begin() + start[b + 1]);
    for (std::size_t i = 0; i < n; ++i) {
        keys[i] = pairs[i].first;
        order[i] = pairs[i].second;
    }
}

inline std::uint64_t mix(std::uint64_t x) {  // splitmix64 finaliser
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

}  // namespace

void sort_keys(std::uint64_t *keys, std::size_t n, std::int64_t *order) {
    if (n < 64) {
        // Short inputs sort faster by comparison; stable_sort keeps the tie order.
        std::iota(order, order + n, std::int64_t{0});
        std::stable_sort(order, order + n, [keys](std::int64_t a, std::int64_t b) { return keys[a] < keys[b]; });
        std::vector<std::uint64_t> sorted(n);
        for (std::size_t m = 0; m < n; ++m) sorted[m] = keys[order[m]];
        std::copy(sorted.begin(), sorted.end(), keys);
        return;
    }
    if (n >= kBucketedFrom) {
        bucketed_sort(keys, n, order);
        return;
    }
    radix_sort(keys, n, order);
}

void argsort_keys(const std::uint64_t *keys, std::size_t n, std::int64_t *order) {
    std::vector<std::uint64_t> scratch(keys, keys + n);
    sort_keys(scratch.data(), n, order);
}

void argsort(const double *values, std::size_t n, std::int64_t *order) {
    std::vector<std::uint64_t> keys(n);
    for (std::size_t i = 0; i < n; ++i) keys[i] = sort_key(values[i]);
    argsort_keys(keys.data(), n, order);
}

void unique_counts(const double *values, std::size_t n, std::vector<double> &distinct,
                   std::vector<std::int64_t> &counts) {
    // Categorical columns hold few distinct values, so one pass through an
    // open-addressing table beats sorting the column.
    std::vector<std::uint64_t> keys;
    std::vector<double> first;
    std::vector<std::int64_t> seen;
    std::size_t capacity = 64;
    std::vector<std::int64_t> table(capacity, -1);
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t key = sort_key(values[i]);
        std::size_t slot = mix(key) & (capacity - 1);
        while (table[slot] >= 0 && keys[static_cast<std::size_t>(table[slot])] != key) {
            slot = (slot + 1) & (capacity - 1);
        }
        if (table[slot] >= 0) {
            ++seen[static_cast<std::size_t>(table[slot])];
            continue;
        }
        table[slot] = static_cast<std::int64_t>(keys.size());
        keys.push_back(key);
        first.push_back(values[i]);
        seen.push_back(1);
        if (2 * keys.size() > capacity) {  // keep the load at most one half
            capacity *= 2;
            table.assign(capacity, -1);
            for (std::size_t d = 0; d < keys.size(); ++d) {
                std::size_t s = mix(keys[d]) & (capacity - 1);
                while (table[s] >= 0) s = (s + 1) & (capacity - 1);
                table[s] = static_cast<std::int64_t>(d);
            }
        }
    }
    std::vector<std::int64_t> order(keys.size());
    argsort_keys(keys.data(), keys.size(), order.data());
    distinct.resize(keys.size());
    counts.resize(keys.size());
    for (std::size_t d = 0; d < order.size(); ++d) {
        distinct[d] = first[static_cast<std::size_t>(order[d])];
        counts[d] = seen[static_cast<std::size_t>(order[d])];
    }
}

}  // namespace kelvra::stable_order
