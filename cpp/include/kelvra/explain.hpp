// Engines of the model explainers: batches of rows to score, accumulated local
// effects and pairwise interaction strengths.
//
// The model itself is called by the Python side, one call per batch; these
// functions build the batches and reduce the predictions. Matrices are
// row-major buffers; weights may be null, meaning one per row.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kelvra::explain {

// out (G*n x p) holds G copies of x (n x p); in copy g the columns cols[0..k)
// take the values grid[g*k .. g*k+k). Throws std::invalid_argument on a column
// outside [0, p).
void grid_fill(const double *x, std::size_t n, std::size_t p, const std::int64_t *cols, std::size_t k,
               const double *grid, std::size_t G, double *out);

// out (m x p): row i is x[rows[i]] with the columns cols[0..k) set to
// values[i*k .. i*k+k). Throws std::invalid_argument on a row outside [0, n)
// or a column outside [0, p).
void row_fill(const double *x, std::size_t n, std::size_t p, const std::int64_t *rows, std::size_t m,
              const std::int64_t *cols, std::size_t k, const double *values, double *out);

// In place: x (n x p, row-major) gets in column col the value values[order[i]]
// at row i (values[i] when order is null); the other columns are left alone.
// Rows are spread over n_threads threads (0: the package limit). Throws
// std::invalid_argument on a column outside [0, p) or an order entry outside
// [0, n).
void column_fill(double *x, std::size_t n, std::size_t p, std::size_t col, const double *values,
                 const std::int64_t *order, unsigned n_threads = 0);

// The interval of each value among the sorted edges z_0 < ... < z_M: interval
// k (1..M) is (z_{k-1}, z_k], and values at or below z_0 fall in the first,
// values above z_M in the last. M must be at least 1.
void ale_bins(const double *x, std::size_t n, const double *edges, std::size_t M, std::int64_t *bins);

// The position of the grid value nearest to each value, for a grid sorted in
// increasing order (G >= 1); a value halfway between two grid values goes to
// the lower one. NaN goes to position 0.
void grid_cells(const double *x, std::size_t n, const double *grid, std::size_t G, std::int64_t *cells);

// One-feature accumulated local effect. d[i] = f(z_k) - f(z_{k-1}) for row i in
// interval k. eff (M+1) receives the cumulated weighted interval means, centred
// on the weighted mean of the interval midpoints; counts (M) the weight of each
// interval. An interval without weight adds nothing.
void ale_1d(const double *x, std::size_t n, const double *edges, std::size_t M, const double *d,
            const double *w, double *eff, double *counts);

// Two-feature accumulated local effect. d2[i] = f(z_a, z_b) - f(z_{a-1}, z_b)
// - f(z_a, z_{b-1}) + f(z_{a-1}, z_{b-1}) for row i in cell (a, b). eff
// ((Mj+1) x (Mk+1)) receives the second-order effect: cell means (an empty cell
// takes the nearest non-empty cell in index distance, ties to the lowest flat
// index), cumulated in both directions, less both first-order parts, centred on
// the weighted cell averages. counts (Mj x Mk) receives the cell weights.
void ale_2d(const double *xj, const double *xk, std::size_t n, const double *ej, std::size_t Mj, const double *ek,
            std::size_t Mk, const double *d2, const double *w, double *eff, double *counts);

// Friedman-Popescu H^2 of P pairs from partial dependences on grids.
// pd_one holds the one-feature partial dependences of F features, feature f at
// pd_one[one_offsets[f] .. one_offsets[f+1]); cells (F x n) holds each row's
// grid position for each feature. Pair q = (pairs[2q], pairs[2q+1]) has its
// joint partial dependence, indexed by the first feature's position first, at
// pd_two[two_offsets[q] ..]. For each pair the three dependences, read at the
// rows' cells, are centred on the weighted row mean (taken relative to the
// first row's values, so that a constant dependence centres to exact zeros) and
//   H^2 = sum w (pjk - pj - pk)^2 / sum w pjk^2,
// 0 when the denominator is 0. Throws std::invalid_argument on inconsistent
// offsets or positions.
void hstat(const double *pd_one, const std::int64_t *one_offsets, std::size_t F, const std::int64_t *cells,
           std::size_t n, const double *pd_two, const std::int64_t *two_offsets, const std::int64_t *pairs,
           std::size_t P, const double *w, double *h2);

// The sums a standard scaler's fit takes of one column of a row-major matrix,
// in its order: sum = x_0 + x_1 + ... + x_{n-1} added one after the other
// (numpy's sum over the rows of a row-major matrix), then, about the centre
// c = sum / n, the sums of the deviations d_i = x_i - c and of their squares
// d_i * d_i, each added one after the other. n must be at least 1.
//
// The column's values are x_i = ((v is NaN ? fill : v) - low) / scale of v = raw[rows[i]] (rows null: raw[i]),
// each step rounded: raw numbers put on the model scale on the way, with no copy of the column (low 0, scale 1
// and fill NaN read the values as they are). Throws std::invalid_argument on a row outside [0, n_raw).
void column_moments(const double *raw, std::size_t n_raw, const std::int64_t *rows, std::size_t n, double fill,
                    double low, double scale, double *sum, double *deviations, double *squares);

}  // namespace kelvra::explain
