// Perturbation transforms and worst-fraction scoring of the robustness diagnostics.
//
// The random draws are made by the caller (numpy generators seeded per
// repeat) and passed in; these functions only apply them, so their results
// equal the numpy computation they replace.
//
// Matrices are row-major n_rows x n_cols buffers changed in place, one column
// per call.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kelvra/subset_scoring.hpp"

namespace kelvra::robustness {

// Moves each value of column `col` to a nearby rank of the column's own values.
// `shuffled` is a permutation of the rows; position j of the shuffled column
// holds row shuffled[j]. With v the shuffled column and order its stable
// ascending argsort (numpy's order: NaN last, ties by position), the value at
// shuffled position order[m] has the rank fraction q = m / n; it is moved to
//     rank = rint(clip(q + scale * uniform[j], 0, (n - 1) / n) * n)
// (halves to even) and receives the rank-th smallest value of the column.
// Throws std::invalid_argument on a row outside [0, n_rows) in `shuffled`.
void quantile_perturb_column(double *x, std::size_t n_rows, std::size_t n_cols, std::size_t col,
                             const std::int64_t *shuffled, const double *uniform, double scale);

// Writes categories[draws[i]] into column `col` of every row i whose chosen[i]
// is nonzero. Checks every draw of a chosen row first and throws
// std::invalid_argument (leaving x unchanged) on one outside [0, n_categories).
void assign_categories(double *x, std::size_t n_rows, std::size_t n_cols, std::size_t col,
                       const std::int64_t *chosen, const std::int64_t *draws, const double *categories,
                       std::size_t n_categories);

// Scores on the worst fractions of the rows, for n_repeats predictions of the
// same targets. pred and order are n_repeats x n (row-major); order[r] ranks
// the rows of repeat r by ascending residual. out[r * n_ks + a] scores the
// rows order[r][n-1], ..., order[r][n-ks[a]] (the ks[a] largest residuals)
// of repeat r. Throws std::invalid_argument when a row of `order` is not a
// permutation of 0..n-1, and on the Scorer's input errors.
void worst_fraction_scores(subset_scoring::Metric metric, const double *y, const double *pred,
                           const std::int64_t *order, std::size_t n_repeats, std::size_t n, const std::int64_t *ks,
                           std::size_t n_ks, const double *weight, double *out);

}  // namespace kelvra::robustness
