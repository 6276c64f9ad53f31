/*
 * Accumulates row counts, weights and weighted y per bin of every feature into flat arrays. A
 * feature owns one slot per bin plus a last one for NaN, and out_layout gives the slot offsets
 * that bin_sums needs. Workers split the features, not the rows, so no two write the same slot.
 * bucket_sums does a similar job for a single column and shares the binary search.
 */
#include "kelvra/binstats.hpp"

#include <algorithm>
#include <cmath>
#include <thread>
#include <vector>

#include "kelvra/threads.hpp"

namespace kelvra::binstats {
namespace {

inline std::size_t bins_of(const std::int64_t *offsets, std::size_t j) {
    const std::int64_t edges = offsets[j + 1] - offsets[j];
    // Zero or one edge gives 0 bins, which also keeps a negative difference out of the unsigned
    // cast.
    return edges > 1 ? static_cast<std::size_t>(edges - 1) : 0;
}

// Number of the m sorted inner edges that are <= v; a branch-free binary search
// (conditional moves), as the bin of a random value defeats branch prediction.
inline std::size_t inner_edges_at_or_below(const double *inner, std::size_t m, double v) {
    // The return below reads *base, so an empty range has to leave here.
    if (m == 0) return 0;
    const double *base = inner;
    std::size_t len = m;
    while (len > 1) {
        const std::size_t half = len / 2;
        // With inner {1, 2, 3} and v = 2, base moves to index 1, then stays as 3 > 2, and the
        // result is 1 + 1 = 2.
        base = (base[half] <= v) ? base + half : base;
        len -= half;
    }
    return static_cast<std::size_t>(base - inner) + (*base <= v ? 1 : 0);
}

// Features [first, last) over all rows, row by row: each row's values are read
// once from memory, and every slot still sums its rows in row order.
void feature_block(const double *x, std::size_t n, std::size_t p, std::size_t first, std::size_t last,
                   const double *values, const std::int64_t *offsets, const std::int64_t *out_offsets,
                   const double *y, const double *w, std::int64_t *count, double *weight, double *weighted_y) {
    for (std::size_t i = 0; i < n; ++i) {
        const double *row = x + i * p;
        const double wi = w ? w[i] : 1.0;
        const double wy = wi * y[i];
        for (std::size_t j = first; j < last; ++j) {
            const double v = row[j];
            const std::size_t k = bins_of(offsets, j);
            const double *edges = values + offsets[j];
            std::size_t slot;
            if (std::isnan(v)) {
                slot = k;
            } else {
                // k == 0 is tested first because such a feature may have no edges to read.
                if (k == 0 || v < edges[0] || v > edges[k]) continue;
                // Leaving out both outer edges puts v == edges[k] in the last bin: edges {0, 1, 2}
                // send 1 and 2 to slot 1.
                slot = inner_edges_at_or_below(edges + 1, k - 1, v);
            }
            const std::size_t at = static_cast<std::size_t>(out_offsets[j]) + slot;
            count[at] += 1;
            weight[at] += wi;
            weighted_y[at] += wy;
        }
    }
}

}  // namespace

std::size_t out_size(const std::int64_t *offsets, std::size_t p) {
    std::size_t total = 0;
    for (std::size_t j = 0; j < p; ++j) total += bins_of(offsets, j) + 1;
    return total;
}

// Writes p + 1 entries: offsets {0, 4, 4} give {0, 4, 5}, as a feature without bins keeps its NaN
// slot.
void out_layout(const std::int64_t *offsets, std::size_t p, std::int64_t *out_offsets) {
    out_offsets[0] = 0;
    for (std::size_t j = 0; j < p; ++j)
        out_offsets[j + 1] = out_offsets[j] + static_cast<std::int64_t>(bins_of(offsets, j) + 1);
}

void bin_sums(const double *x, std::size_t n, std::size_t p, const double *values, const std::int64_t *offsets,
              const double *y, const double *w, const std::int64_t *out_offsets, std::int64_t *count,
              double *weight, double *weighted_y, unsigned n_threads) {
    const std::size_t total = static_cast<std::size_t>(out_offsets[p]);
    std::fill(count, count + total, 0);
    std::fill(weight, weight + total, 0.0);
    std::fill(weighted_y, weighted_y + total, 0.0);
    // Small inputs are not worth a thread start.
    const unsigned workers = (n * p < 50000) ? 1u : ::kelvra::threads::resolve(n_threads, p);
    if (workers <= 1) {
        feature_block(x, n, p, 0, p, values, offsets, out_offsets, y, w, count, weight, weighted_y);
        return;
    }
    // Rounded up, so fewer tasks than workers can result: p = 5 with 4 workers gives chunks of 2
    // and 3 tasks.
    const std::size_t chunk = (p + workers - 1) / workers;
    ::kelvra::threads::parallel_for((p + chunk - 1) / chunk, workers, [&](std::size_t c) {
        const std::size_t first = c * chunk, last = std::min(p, first + chunk);
        feature_block(x, n, p, first, last, values, offsets, out_offsets, y, w, count, weight, weighted_y);
    });
}

// Fills m + 1 buckets, the outer two open-ended, so no value is dropped. NaN fails every
// comparison and lands in bucket 0.
void bucket_sums(const double *v, std::size_t n, const double *inner, std::size_t m, std::int64_t *bucket,
                 std::int64_t *count, double *sum) {
    std::fill(count, count + m + 1, std::int64_t{0});
    std::fill(sum, sum + m + 1, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t b = inner_edges_at_or_below(inner, m, v[i]);
        bucket[i] = static_cast<std::int64_t>(b);
        ++count[b];
        sum[b] += v[i];
    }
}

}  // namespace kelvra::binstats
