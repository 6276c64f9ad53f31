// Per-feature bin statistics: row count, weight sum and weighted target sum per bin.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kelvra::binstats {

// x: n x p row-major. Feature j has the edges values[offsets[j] .. offsets[j+1]);
// k_j = max(edges - 1, 0) bins, bin b = [e_b, e_{b+1}), the last bin closed.
// Outputs are laid out per feature at out_offsets[j] = offsets[j] (k_j + 1 slots
// when the feature has edges, the last slot collecting NaN rows); a feature with
// no edge gets its one slot at out_offsets[j] too, see out_size. Values outside
// the edges are counted nowhere. w may be null (every weight 1). Sums run over
// the rows in order, so each equals numpy's bincount to the last bit.
std::size_t out_size(const std::int64_t *offsets, std::size_t p);
void out_layout(const std::int64_t *offsets, std::size_t p, std::int64_t *out_offsets);

void bin_sums(const double *x, std::size_t n, std::size_t p, const double *values, const std::int64_t *offsets,
              const double *y, const double *w, const std::int64_t *out_offsets, std::int64_t *count,
              double *weight, double *weighted_y, unsigned n_threads);

// One column cut at m sorted inner edges: bucket[i] = the number of edges <= v[i]
// (numpy's searchsorted(inner, v, "right")), and per bucket (m + 1 of them) the
// row count and the sum of the values, summed in row order as numpy's bincount.
void bucket_sums(const double *v, std::size_t n, const double *inner, std::size_t m, std::int64_t *bucket,
                 std::int64_t *count, double *sum);

}  // namespace kelvra::binstats
