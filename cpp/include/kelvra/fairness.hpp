// Weighted group sums behind the fairness metrics.
//
// A fairness metric compares a protected group with a reference group.  Every
// group is a column of per-row membership weights (1/0 for an indicator group,
// any non-negative number for a weighted pair); a pair names two of the
// columns.  The engines return, per pair and per segment, the weighted sums
// from which the metrics are formed, for many thresholds in one pass over the
// rows.  The ratio rules themselves (and their zero guards) stay with the
// caller, so the sums can serve several studies.
//
// Conventions shared by both engines:
// - a NaN weight counts as 0;
// - rows whose segment code is -1 are skipped (a missing segment);
// - every per-group sum is accumulated in row order by one thread, so the
//   result does not depend on the number of threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kelvra::fairness {

// One strided column of weights: element i is data[i * stride].
struct Column {
    const double *data;
    std::ptrdiff_t stride;
};

// Group pairs: pair p compares column prot[p] (protected) with column ref[p]
// (reference).
struct Pairs {
    const std::int64_t *ref;
    const std::int64_t *prot;
    std::size_t count;
};

// Row segmentation: code[i] in 0..count-1, or -1 for a row outside every segment;
// a null code puts every row in segment 0.
struct Segments {
    const std::int64_t *code;
    std::size_t count;
};

// The three group-rate ratios.  For the favourable outcome at threshold t
// (outcome = score >= t, so a NaN score is never favourable):
//   AdverseImpact: numerator rows outcome == favorable_class, base all rows;
//   Precision:     numerator outcome == 1 and positive, base outcome == 1;
//   Recall:        numerator outcome == 1 and positive, base positive.
enum class RatioKind { AdverseImpact, Precision, Recall };

// Ratio sums for n_thresholds thresholds (any order, NaN meaning "no row is
// favourable").  Outputs, row-major:
//   sums[T][P][S][4] = (protected numerator, protected base,
//                       reference numerator, reference base);
//   base_rows[T][S]  = number of rows of the segment in the base selection.
// positive may be null (no row positive), which is enough for AdverseImpact.
// Cost O(n log T + n G + T G S): each row is put once into the bucket of the
// thresholds it passes, and the buckets are accumulated per group.
void ratio_sums(RatioKind kind, int favorable_class, const double *score, const std::uint8_t *positive,
                std::size_t n, const Segments &segments, const std::vector<Column> &groups, const Pairs &pairs,
                const double *thresholds, std::size_t n_thresholds, double *sums, std::int64_t *base_rows,
                unsigned n_threads = 0);

// Sums of the standardized mean difference of a continuous score.  Outputs:
//   sums[P][S][4] = (protected weight, reference weight,
//                    protected weighted score, reference weighted score);
//   rows[S]       = rows of the segment;
//   std_dev[S]    = sample standard deviation (divisor m - 1) of the m non-NaN
//                   scores of the segment, members of no group included; NaN
//                   when m < 2.
// A NaN score adds its weight to the group weight but nothing to the weighted
// score, as a column sum that skips missing values does.
void mean_difference_sums(const double *score, std::size_t n, const Segments &segments,
                          const std::vector<Column> &groups, const Pairs &pairs, double *sums, std::int64_t *rows,
                          double *std_dev, unsigned n_threads = 0);

}  // namespace kelvra::fairness
