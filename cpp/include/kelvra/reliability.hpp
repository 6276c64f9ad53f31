// Aggregates of the reliability diagnostics: conformal interval evaluation and
// per-bin mean widths.
//
// Both run in a single pass over the rows (memory-bound: they are worth it
// because numpy needs one pass and one temporary per elementary operation). They follow numpy's elementwise
// arithmetic operation for operation (no reassociation), so bounds, widths and
// the covered / uncovered flags equal those of the numpy expressions exactly;
// only the per-bin means differ by summation order (numpy sums pairwise).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kelvra::reliability {

// Output buffers of evaluate_intervals, each of length n and owned by the
// caller; a null pointer skips that output.
struct IntervalOutputs {
    double *lower = nullptr;       // (pred + lower_offset) - q
    double *upper = nullptr;       // (pred + upper_offset) + q
    double *width = nullptr;       // |upper - lower|
    std::uint8_t *covered = nullptr;    // upper - y >= 0 and lower - y <= 0 (bounds included)
    // Ascending positions of the rows on or beyond a bound (upper - y <= 0 or
    // lower - y >= 0); appended to, never cleared.
    std::vector<std::int64_t> *uncovered = nullptr;
};

// Split-conformal intervals of n rows: the point prediction plus the lower and
// upper quantile offsets, moved outwards by the correction q (inwards when q is
// negative). `y` may be null when only bounds and widths are wanted; the
// coverage outputs are then left untouched. Returns the number of covered rows (0 without y).
// A NaN anywhere in a row makes both of its flags false, as numpy's
// comparisons do.
std::size_t evaluate_intervals(const double *pred, const double *lower_offset,
                               const double *upper_offset, double q, const double *y,
                               std::size_t n, const IntervalOutputs &out);

// Mean of `width` over the rows of each of n_bins equal-width bins of `col`
// between lo and hi. Bin i spans (e_i, e_{i+1}] with e_i = lo + (i * (hi - lo)) / n_bins
// (the last edge hi itself), open below and closed above, so a row at lo itself (or NaN, or outside the
// range) falls in no bin. A bin without rows gets `fill`. `counts`, when not
// null, receives the number of rows of each bin.
void binned_mean(const double *col, const double *width, std::size_t n, std::size_t n_bins,
                 double lo, double hi, double fill, double *means, std::int64_t *counts);

}  // namespace kelvra::reliability
