// Perturbation transforms and worst-fraction scoring of the robustness diagnostics.
//
// The random draws are made by the caller (numpy generators seeded per
// repeat) and passed in; these functions only apply them, so their results
// equal the numpy computation they replace.
//
// Matrices are row-major n_rows x n_cols buffers changed in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kelvra/subset_scoring.hpp"

namespace kelvra::robustness {

// The quantile move of numerical columns. Each chosen column's value moves to
// a nearby rank of the column's own values:
//   with v the column read in shuffled row order (position j holds row
//   shuffled[j]) and order its stable ascending argsort (numpy's order: NaN
//   last, equal values by position), the value at position order[m] has the
//   rank fraction q = m / n and receives the value of rank
//       rint(clip(q + scale * u[j], 0, (n - 1) / n) * n)   (halves to even).
// The ranks depend on the shuffle only through the order of equal values, so
// the sort is done once per set of rows (QuantileColumns) and every shuffle
// after that costs one pass: the rows of a block of equal values take the
// block's ranks in the order the shuffle visits them. Row access is batched
// over the chosen columns, which share one cache line per row.
struct QuantileColumns {
    std::size_t n_rows = 0;
    std::vector<std::size_t> cols;      // the chosen columns, k of them
    std::vector<double> reference;      // k x n_rows: each column's values ascending
    std::vector<std::uint32_t> block;   // n_rows x k: first rank of the row's block of equal values
    std::vector<std::uint8_t> has_ties; // per column: some block holds more than one row
};

// Sorts the chosen columns of x (n_rows x n_cols, row-major). Throws
// std::invalid_argument on a column outside [0, n_cols), a repeated column, or
// 2^32 rows or more.
QuantileColumns prepare_quantile_columns(const double *x, std::size_t n_rows, std::size_t n_cols,
                                         const std::size_t *cols, std::size_t k);

// Applies the move to the prepared columns of x, which must hold the values
// they were prepared from (only their order of equal values is not fixed:
// -0.0 and 0.0, or NaN payloads, may trade places). uniform is k x n_rows, row
// c holding the draws of column prepared.cols[c]. Throws std::invalid_argument
// (before writing) when `shuffled` is not a permutation of the rows or x has
// another number of rows. Groups of columns run on up to n_threads threads
// (0: the package limit); the result does not depend on their number.
void apply_quantile_columns(const QuantileColumns &prepared, double *x, std::size_t n_rows, std::size_t n_cols,
                            const std::int64_t *shuffled, const double *uniform, double scale,
                            unsigned n_threads = 0);

// x[:, cols] = x[:, cols] + noise, numpy's fancy assignment: noise is
// n_rows x k; every sum reads the values before the assignment, and for a
// column listed twice the last sum is the one kept. With `scale` (k
// entries) the noise added is noise * scale, each product rounded before
// the sum, as numpy's (noise * scale) then + gives it. Throws
// std::invalid_argument on a column outside [0, n_cols).
// With `source` (n_rows x n_cols, C-ordered, not overlapping x), each row of x is first copied from the
// source's row, in the same pass: a perturbed copy of rows made without a copy read again.
void add_to_columns(double *x, std::size_t n_rows, std::size_t n_cols, const std::size_t *cols, std::size_t k,
                    const double *noise, const double *scale = nullptr, const double *source = nullptr);

// add_to_columns of a matrix laid out by column, x[j * n_rows + i], its source and its noise (n_rows x k) laid
// out so too: the same sums, each rounded as there.
void add_to_columns_by_column(double *x, std::size_t n_rows, std::size_t n_cols, const std::size_t *cols,
                              std::size_t k, const double *noise, const double *scale = nullptr,
                              const double *source = nullptr);

// Columns of some rows of a row-major matrix laid out by column: out[c * n + i] = x[rows[i] * n_cols + cols[c]]
// (i < n, c < k). The rows are read a block at a time, each block once for all the columns (a column read alone
// down the rows would read a cache line of a row for each of its cells, and again for every column).
void gather_columns(const double *x, std::size_t n_cols, const std::int64_t *rows, std::size_t n,
                    const std::size_t *cols, std::size_t k, double *out);

// Writes categories[draws[i]] into column `col` of every row i whose chosen[i]
// is nonzero. Checks every draw of a chosen row first and throws
// std::invalid_argument (leaving x unchanged) on one outside [0, n_categories).
void assign_categories(double *x, std::size_t n_rows, std::size_t n_cols, std::size_t col,
                       const std::int64_t *chosen, const std::int64_t *draws, const double *categories,
                       std::size_t n_categories);

// assign_categories for k columns at once, row by row: column cols[c] takes
// categories[c][draws[c * n_rows + i]] where chosen[c * n_rows + i] is nonzero.
// Each row's cache line is visited once instead of once per column; a column
// listed twice keeps its later assignment, as calls column after column would.
// Checks every column and draw first and throws std::invalid_argument (x
// unchanged) on a column outside [0, n_cols) or a draw outside its categories.
// `by_column`: x is laid out by column, x[j * n_rows + i].
void assign_category_columns(double *x, std::size_t n_rows, std::size_t n_cols, const std::size_t *cols,
                             std::size_t k, const std::int64_t *chosen, const std::int64_t *draws,
                             const double *const *categories, const std::size_t *n_categories,
                             bool by_column = false);

// Rows ranked by residual for n_repeats predictions of the same targets: order[r] (row-major, n_repeats x n)
// is numpy's argsort(abs(y - pred[r]), kind="stable"): ascending, NaN last, equal residuals by position.
void residual_orders(const double *y, const double *pred, std::size_t n_repeats, std::size_t n,
                     std::int64_t *order);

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
