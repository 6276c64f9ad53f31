// Stable ordering of doubles under numpy's sort order, and their distinct values.
//
// numpy sorts NaN after every number (all NaN tie with each other) and treats
// -0.0 and 0.0 as equal. The functions below follow that order exactly and
// break ties by position, so `argsort` equals numpy's
// `argsort(values, kind="stable")` on every input; numpy's default sort kind is
// not stable and its tie order depends on the CPU, so callers that promise
// repeatable results fix the stable order instead.
//
// Used by the resilience selection (ranking the worst rows within groups) and
// the robustness perturbations (ranks of a column, category frequencies).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace kelvra::stable_order {

// Order-preserving unsigned key: a < b (numpy's order) exactly when
// sort_key(a) < sort_key(b); equal values (and every NaN) share one key.
inline std::uint64_t sort_key(double value) {
    if (value != value) return ~std::uint64_t{0};  // NaN after +inf
    value += 0.0;                                  // -0.0 becomes +0.0
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return (bits >> 63) ? ~bits : (bits | (std::uint64_t{1} << 63));
}

// The value of a key: the inverse of sort_key, up to the cases it merges
// (-0.0 comes back as 0.0, every NaN as the same NaN).
inline double key_value(std::uint64_t key) {
    if (key == ~std::uint64_t{0}) return std::numeric_limits<double>::quiet_NaN();
    const std::uint64_t bits = (key >> 63) ? (key & ~(std::uint64_t{1} << 63)) : ~key;
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// Sorts keys[0..n) ascending in place and sets order[0..n) to their former
// positions, equal keys keeping their order.
void sort_keys(std::uint64_t *keys, std::size_t n, std::int64_t *order);

// order[0..n) = positions of `values` in stable ascending order.
void argsort(const double *values, std::size_t n, std::int64_t *order);

// The same on keys made by sort_key (or any unsigned keys).
void argsort_keys(const std::uint64_t *keys, std::size_t n, std::int64_t *order);

// Distinct values in ascending order with the number of rows holding each:
// numpy's `unique(values, return_counts=True)` (all NaN form one value, -0.0
// and 0.0 one value, represented by the first of them in row order).
void unique_counts(const double *values, std::size_t n, std::vector<double> &distinct,
                   std::vector<std::int64_t> &counts);

}  // namespace kelvra::stable_order
