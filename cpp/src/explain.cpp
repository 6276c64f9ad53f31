/*
 * Numeric kernels for explaining a model's predictions: they build altered copies of a feature
 * matrix, then turn prediction differences or averages into effect curves, effect surfaces and
 * interaction strengths. Matrices are row-major, and results go into buffers that the caller has
 * already sized. The accumulated-effect functions first give rows 1-based bins through ale_bins,
 * then average within bins, cumulate and centre. hstat instead takes 0-based grid cells, the form
 * grid_cells produces, together with one-way and two-way tables. Index arrays are checked before
 * the writes that depend on them, and a bad index raises std::invalid_argument.
 */
#include "kelvra/explain.hpp"
#include "kelvra/threads.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

namespace kelvra::explain {
namespace {

// The sign is tested first because the cast to size_t would turn a negative index into a huge one.
// Callers run this before writing, so a throw leaves their output untouched.
void check_cols(const std::int64_t *cols, std::size_t k, std::size_t p) {
    for (std::size_t c = 0; c < k; ++c) {
        if (cols[c] < 0 || static_cast<std::size_t>(cols[c]) >= p) {
            throw std::invalid_argument("cols must lie in 0..p-1.");
        }
    }
}

// A null weight pointer means every row weighs 1, so weighted totals become plain row counts.
inline double weight_of(const double *w, std::size_t i) { return w ? w[i] : 1.0; }

// Mean of each non-empty cell; an empty cell copies the nearest non-empty one
// (squared index distance, ties to the lowest flat index). All cells empty:
// every mean is 0.
std::vector<double> filled_cell_means(const std::vector<double> &sums, const std::vector<double> &weights,
                                      std::size_t rows, std::size_t cols) {
    const std::size_t cells = rows * cols;
    std::vector<double> means(cells, 0.0);
    std::vector<std::size_t> full;
    for (std::size_t c = 0; c < cells; ++c) {
        if (weights[c] > 0) {
            means[c] = sums[c] / weights[c];
            full.push_back(c);
        }
    }
    // With no full cell there is nothing to copy from, and with no empty cell there is nothing to
    // fill.
    if (full.empty() || full.size() == cells) return means;
    for (std::size_t c = 0; c < cells; ++c) {
        if (weights[c] > 0) continue;
        // A flat index splits into row and column: with 3 columns, cell 5 is row 1, column 2.
        // Signed types are needed because the differences below can be negative.
        const long a = static_cast<long>(c / cols), b = static_cast<long>(c % cols);
        long best = std::numeric_limits<long>::max();
        std::size_t source = full.front();
        for (std::size_t f : full) {  // ascending flat index: the first minimum wins ties
            const long da = static_cast<long>(f / cols) - a, db = static_cast<long>(f % cols) - b;
            const long dist = da * da + db * db;
            if (dist < best) {
                best = dist;
                source = f;
            }
        }
        // The source always comes from the full list, so its weight is positive, and a filled cell
        // never serves as the source for another one.
        means[c] = sums[source] / weights[source];
    }
    return means;
}

}  // namespace

// Writes G copies of the n by p matrix one after the other, so out needs G * n * p doubles. In
// copy g the chosen columns hold row g of the grid in every row. With n = 2, p = 3, cols = {1} and
// g = 1, the copy fills out[6] to out[11], and out[7] and out[10] take grid[1].
void grid_fill(const double *x, std::size_t n, std::size_t p, const std::int64_t *cols, std::size_t k,
               const double *grid, std::size_t G, double *out) {
    check_cols(cols, k, p);
    const std::size_t block = n * p;
    for (std::size_t g = 0; g < G; ++g) {
        double *dst = out + g * block;
        // memcpy must not be given null pointers even for zero bytes, so an empty matrix skips the
        // call.
        if (block) std::memcpy(dst, x, block * sizeof(double));
        const double *values = grid + g * k;
        for (std::size_t i = 0; i < n; ++i) {
            double *row = dst + i * p;
            // If a column is listed twice, the later value wins.
            for (std::size_t c = 0; c < k; ++c) row[cols[c]] = values[c];
        }
    }
}

// Builds an m by p matrix whose row i is a copy of row rows[i] of x, with the chosen columns
// replaced by row i of values. Rows may repeat or come in any order, since values is indexed by
// output position and not by source row.
void row_fill(const double *x, std::size_t n, std::size_t p, const std::int64_t *rows, std::size_t m,
              const std::int64_t *cols, std::size_t k, const double *values, double *out) {
    check_cols(cols, k, p);
    for (std::size_t i = 0; i < m; ++i) {
        if (rows[i] < 0 || static_cast<std::size_t>(rows[i]) >= n) {
            throw std::invalid_argument("rows must lie in 0..n-1.");
        }
    }
    for (std::size_t i = 0; i < m; ++i) {
        double *row = out + i * p;
        if (p) std::memcpy(row, x + static_cast<std::size_t>(rows[i]) * p, p * sizeof(double));
        const double *v = values + i * k;
        for (std::size_t c = 0; c < k; ++c) row[cols[c]] = v[c];
    }
}

// Overwrites one column of x in place, leaving the others as they are. With an order, row i
// receives values[order[i]]; without one, it receives values[i].
void column_fill(double *x, std::size_t n, std::size_t p, std::size_t col, const double *values,
                 const std::int64_t *order, unsigned n_threads) {
    if (col >= p) throw std::invalid_argument("col must lie in 0..p-1.");
    if (order) {
        // The whole order is checked before any thread starts, so a bad index throws on the
        // calling thread with x still unchanged.
        for (std::size_t i = 0; i < n; ++i)
            if (order[i] < 0 || static_cast<std::size_t>(order[i]) >= n)
                throw std::invalid_argument("order must lie in 0..n-1.");
    }
    // One value per row lands a whole row apart: each write is a cache miss,
    // so blocks of rows go to several threads to keep many misses in flight.
    const std::size_t block = 1 << 15, n_blocks = (n + block - 1) / block;
    ::kelvra::threads::parallel_for(n_blocks, n_threads, [&](std::size_t b) {
        // Blocks cover disjoint row ranges, so the threads need no locking. With n = 40000 there
        // are two blocks, rows 0 to 32767 and 32768 to 39999.
        const std::size_t lo = b * block, hi = std::min(n, lo + block);
        double *cell = x + col;
        if (order) {
            for (std::size_t i = lo; i < hi; ++i) cell[i * p] = values[order[i]];
        } else {
            for (std::size_t i = lo; i < hi; ++i) cell[i * p] = values[i];
        }
    });
}

// Edges must be ascending and number M + 1. Bin b holds values above edges[b - 1] and up to and
// including edges[b].
void ale_bins(const double *x, std::size_t n, const double *edges, std::size_t M, std::int64_t *bins) {
    if (M < 1) throw std::invalid_argument("at least two edges are needed.");
    const double *first = edges, *last = edges + M + 1;
    for (std::size_t i = 0; i < n; ++i) {
        // numpy's searchsorted(side="left"): the first edge not below x.
        std::int64_t pos = std::lower_bound(first, last, x[i]) - first;
        // The clamp puts the lowest edge itself, and values outside the edges, into the end bins.
        // With edges 0, 1, 2 the values 0, 1, 1.5 and 5 get positions 0, 1, 2 and 3, hence bins 1,
        // 1, 2 and 2.
        bins[i] = std::clamp<std::int64_t>(pos, 1, static_cast<std::int64_t>(M));
    }
}

// Gives each value the 0-based index of its nearest grid value; the grid must be ascending for the
// binary search.
void grid_cells(const double *x, std::size_t n, const double *grid, std::size_t G, std::int64_t *cells) {
    if (G < 1) throw std::invalid_argument("the grid must hold at least one value.");
    const double *first = grid, *last = grid + G;
    for (std::size_t i = 0; i < n; ++i) {
        const double v = x[i];
        // Only NaN differs from itself; it is sent to cell 0, so the result is always a valid
        // index.
        if (!(v == v)) {
            cells[i] = 0;
            continue;
        }
        // First grid value not below v; compare it with the one before it.
        const std::size_t up = static_cast<std::size_t>(std::lower_bound(first, last, v) - first);
        std::size_t pos;
        if (up == 0) {
            pos = 0;
        } else if (up == G) {
            pos = G - 1;
        } else {
            // The strict comparison sends a tie to the lower cell: on the grid 0, 10 the value 5
            // gets cell 0. Both neighbours exist here because the two ends were handled above.
            pos = (grid[up] - v < v - grid[up - 1]) ? up : up - 1;
        }
        cells[i] = static_cast<std::int64_t>(pos);
    }
}

// d holds one local difference per row. eff receives M + 1 values, one per edge, and counts
// receives the M bin weights.
void ale_1d(const double *x, std::size_t n, const double *edges, std::size_t M, const double *d,
            const double *w, double *eff, double *counts) {
    std::vector<std::int64_t> bins(n);
    ale_bins(x, n, edges, M, bins.data());
    std::vector<double> sums(M, 0.0);
    std::fill(counts, counts + M, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        const double wi = weight_of(w, i);
        counts[bins[i] - 1] += wi;
        sums[bins[i] - 1] += wi * d[i];
    }
    eff[0] = 0.0;
    for (std::size_t k = 1; k <= M; ++k) {
        // An empty bin adds a step of 0, so the curve stays flat across it.
        const double mean = counts[k - 1] > 0 ? sums[k - 1] / counts[k - 1] : 0.0;
        eff[k] = eff[k - 1] + mean;
    }
    double num = 0.0, den = 0.0;
    for (std::size_t k = 1; k <= M; ++k) {
        // The centre is the weighted mean of the curve's bin midpoints. Bin weights 1 and 3 with
        // mean steps 2 and 4 give the curve 0, 2, 6 and midpoints 1 and 4, so the centre is 13 / 4
        // = 3.25 and eff becomes -3.25, -1.25, 2.75.
        num += counts[k - 1] * ((eff[k - 1] + eff[k]) / 2.0);
        den += counts[k - 1];
    }
    if (den > 0) {
        const double centre = num / den;
        for (std::size_t k = 0; k <= M; ++k) eff[k] -= centre;
    }
}

// d2 holds one second-order difference per row. The result is the pure interaction surface on the
// (Mj + 1) by (Mk + 1) edge grid, with both main effects and the weighted mean taken out; counts
// receives the Mj by Mk cell weights.
void ale_2d(const double *xj, const double *xk, std::size_t n, const double *ej, std::size_t Mj, const double *ek,
            std::size_t Mk, const double *d2, const double *w, double *eff, double *counts) {
    std::vector<std::int64_t> bj(n), bk(n);
    ale_bins(xj, n, ej, Mj, bj.data());
    ale_bins(xk, n, ek, Mk, bk.data());
    const std::size_t cells = Mj * Mk;
    std::vector<double> weights(cells, 0.0), sums(cells, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        // Bins are 1-based, so both are shifted down by one to form the flat cell index.
        const std::size_t c = static_cast<std::size_t>(bj[i] - 1) * Mk + static_cast<std::size_t>(bk[i] - 1);
        const double wi = weight_of(w, i);
        weights[c] += wi;
        sums[c] += wi * d2[i];
    }
    std::copy(weights.begin(), weights.end(), counts);
    // Filling changes only the means. The weights keep their zeros, so a filled cell shapes the
    // cumulated surface but has no say in the averages below.
    const std::vector<double> delta = filled_cell_means(sums, weights, Mj, Mk);

    // Cumulated down the first feature, then along the second; row and column 0 stay 0.
    const std::size_t W = Mk + 1;
    std::vector<double> F((Mj + 1) * W, 0.0);
    for (std::size_t a = 1; a <= Mj; ++a)
        for (std::size_t b = 1; b <= Mk; ++b) F[a * W + b] = F[(a - 1) * W + b] + delta[(a - 1) * Mk + (b - 1)];
    // The update works in place: F[a, b - 1] is already the full cumulated value, while F[a, b]
    // still holds only its column's sum. Means 1, 2 over 3, 4 become 1, 2 over 4, 6 after the
    // first pass and 1, 3 over 4, 10 after this one.
    for (std::size_t a = 1; a <= Mj; ++a)
        for (std::size_t b = 1; b <= Mk; ++b) F[a * W + b] = F[a * W + b - 1] + F[a * W + b];

    auto N = [&](std::size_t a, std::size_t b) { return weights[(a - 1) * Mk + (b - 1)]; };
    std::vector<double> fj(Mj + 1, 0.0), fk(Mk + 1, 0.0);
    for (std::size_t a = 1; a <= Mj; ++a) {
        double num = 0.0, den = 0.0;
        for (std::size_t b = 1; b <= Mk; ++b) {
            // The change across bin a of the first feature, averaged over the two edges of cell b.
            // Weighting these steps by cell and cumulating them gives that feature's main effect.
            const double step = ((F[a * W + b] - F[(a - 1) * W + b]) + (F[a * W + b - 1] - F[(a - 1) * W + b - 1])) / 2.0;
            num += N(a, b) * step;
            den += N(a, b);
        }
        fj[a] = fj[a - 1] + (den > 0 ? num / den : 0.0);
    }
    for (std::size_t b = 1; b <= Mk; ++b) {
        double num = 0.0, den = 0.0;
        for (std::size_t a = 1; a <= Mj; ++a) {
            // The same construction with the roles of the two features swapped.
            const double step = ((F[a * W + b] - F[a * W + b - 1]) + (F[(a - 1) * W + b] - F[(a - 1) * W + b - 1])) / 2.0;
            num += N(a, b) * step;
            den += N(a, b);
        }
        fk[b] = fk[b - 1] + (den > 0 ? num / den : 0.0);
    }
    // Both main effects are computed in full before this subtraction, because each one is read
    // from the unmodified F.
    for (std::size_t a = 0; a <= Mj; ++a)
        for (std::size_t b = 0; b <= Mk; ++b) F[a * W + b] -= fj[a] + fk[b];

    double num = 0.0, den = 0.0;
    for (std::size_t a = 1; a <= Mj; ++a) {
        for (std::size_t b = 1; b <= Mk; ++b) {
            // A cell's value is the mean of its four corners, the two-way counterpart of the bin
            // midpoints in ale_1d.
            const double corners = (F[(a - 1) * W + b - 1] + F[(a - 1) * W + b] + F[a * W + b - 1] + F[a * W + b]) / 4.0;
            num += N(a, b) * corners;
            den += N(a, b);
        }
    }
    const double centre = den > 0 ? num / den : 0.0;
    for (std::size_t c = 0; c < F.size(); ++c) eff[c] = F[c] - centre;
}

// For each pair, gives the share of the weighted variance of the two-way table that the sum of the
// two one-way tables leaves unexplained. A purely additive pair gives about 0. With flat one-way
// tables, the whole variance is interaction and the result is 1.
void hstat(const double *pd_one, const std::int64_t *one_offsets, std::size_t F, const std::int64_t *cells,
           std::size_t n, const double *pd_two, const std::int64_t *two_offsets, const std::int64_t *pairs,
           std::size_t P, const double *w, double *h2) {
    for (std::size_t f = 0; f < F; ++f) {
        if (one_offsets[f + 1] < one_offsets[f]) throw std::invalid_argument("one_offsets must not decrease.");
        const std::int64_t G = one_offsets[f + 1] - one_offsets[f];
        for (std::size_t i = 0; i < n; ++i) {
            // Cells are stored feature by feature, n entries each, and are relative to the
            // feature's own grid.
            const std::int64_t c = cells[f * n + i];
            if (c < 0 || c >= G) throw std::invalid_argument("cells must lie on each feature's grid.");
        }
    }
    for (std::size_t q = 0; q < P; ++q) {
        const std::int64_t j = pairs[2 * q], k = pairs[2 * q + 1];
        if (j < 0 || k < 0 || static_cast<std::size_t>(j) >= F || static_cast<std::size_t>(k) >= F) {
            throw std::invalid_argument("pairs must name features 0..F-1.");
        }
        const std::int64_t Gj = one_offsets[j + 1] - one_offsets[j], Gk = one_offsets[k + 1] - one_offsets[k];
        // Two-way tables are row-major with the pair's first feature as the row: if Gk = 3, cells
        // 1 and 2 read entry 1 * 3 + 2 = 5.
        if (two_offsets[q + 1] - two_offsets[q] != Gj * Gk) {
            throw std::invalid_argument("two_offsets must give each pair one value per grid cell.");
        }
    }
    for (std::size_t q = 0; q < P; ++q) {
        const std::size_t j = static_cast<std::size_t>(pairs[2 * q]), k = static_cast<std::size_t>(pairs[2 * q + 1]);
        const double *pj = pd_one + one_offsets[j], *pk = pd_one + one_offsets[k], *pjk = pd_two + two_offsets[q];
        const std::int64_t Gk = one_offsets[k + 1] - one_offsets[k];
        const std::int64_t *cj = cells + j * n, *ck = cells + k * n;
        if (n == 0) {
            h2[q] = 0.0;
            continue;
        }
        // Values are taken relative to the first row's: a constant dependence
        // then centres to exact zeros (a plain weighted mean leaves rounding
        // noise, which a vanishing denominator would blow up).
        const double sj = pj[cj[0]], sk = pk[ck[0]], sjk = pjk[cj[0] * Gk + ck[0]];
        double sw = 0.0, mj = 0.0, mk = 0.0, mjk = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            const double wi = weight_of(w, i);
            sw += wi;
            mj += wi * (pj[cj[i]] - sj);
            mk += wi * (pk[ck[i]] - sk);
            mjk += wi * (pjk[cj[i] * Gk + ck[i]] - sjk);
        }
        if (sw > 0) {
            mj /= sw;
            mk /= sw;
            mjk /= sw;
        }
        double num = 0.0, den = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            const double wi = weight_of(w, i);
            const double joint = (pjk[cj[i] * Gk + ck[i]] - sjk) - mjk;
            // The one-way parts are centred like the joint one, so constant offsets between the
            // tables do not count as interaction.
            const double diff = joint - ((pj[cj[i]] - sj) - mj) - ((pk[ck[i]] - sk) - mk);
            num += wi * diff * diff;
            den += wi * joint * joint;
        }
        // A joint table with no variation over the rows gives 0 instead of dividing by zero.
        h2[q] = den > 0 ? num / den : 0.0;
    }
}

// Returns the sum of the scaled column, the sum of its deviations from the mean, and the sum of
// their squares. NaN takes the fill value before shifting and scaling. Raw values 2, NaN, 6 with
// fill 4, low 2 and scale 2 become 0, 1, 2, giving 3, 0 and 2.
void column_moments(const double *raw, std::size_t n_raw, const std::int64_t *rows, std::size_t n, double fill,
                    double low, double scale, double *sum, double *deviations, double *squares) {
    if (rows != nullptr) {
        for (std::size_t i = 0; i < n; ++i) {
            if (rows[i] < 0 || static_cast<std::size_t>(rows[i]) >= n_raw) {
                throw std::invalid_argument("rows must lie in 0..len(raw)-1.");
            }
        }
    }
    // Rows in any order are gathered once, on the first pass, and the second pass reads them in order: a
    // gather from a long column waits on memory at each row.
    std::vector<double> gathered(rows == nullptr ? 0 : n);
    const auto value = [&](std::size_t i) {
        const double v = raw[rows == nullptr ? i : static_cast<std::size_t>(rows[i])];
        return ((std::isnan(v) ? fill : v) - low) / scale;
    };
    // One accumulator each, in row order: the bits of numpy's sums over a row-major matrix's rows, where
    // each column's total is its cells added one after the other (no pairwise blocks).
    double total = 0.0;
    if (rows != nullptr) {
        // Rows in any order read a long column at random: each row's cell is asked for well ahead of its
        // reading, so that the waits on memory overlap (the sum still adds them in row order).
        constexpr std::size_t kAhead = 64;
        for (std::size_t i = 0; i < n; ++i) {
            // The bound keeps the look-ahead inside rows. A prefetch is only a hint and does not
            // alter the result.
            if (i + kAhead < n) __builtin_prefetch(raw + rows[i + kAhead]);
            const double x = value(i);
            gathered[i] = x;
            // Starting from the first value instead of adding it to 0.0 keeps the sign of a
            // negative zero.
            total = i == 0 ? x : total + x;
        }
    } else {
        for (std::size_t i = 0; i < n; ++i) {
            const double x = value(i);
            total = i == 0 ? x : total + x;
        }
    }
    const double centre = total / static_cast<double>(n);
    // Without rows the values are computed afresh, which repeats the same arithmetic and needs no
    // buffer.
    const auto again = [&](std::size_t i) { return rows == nullptr ? value(i) : gathered[i]; };
    const double first = again(0) - centre;
    double off = first, squared = first * first;
    for (std::size_t i = 1; i < n; ++i) {
        const double d = again(i) - centre;
        // In exact arithmetic this total would be zero; what it holds is the rounding error left
        // by the computed mean.
        off += d;
        squared += d * d;
    }
    *sum = total;
    *deviations = off;
    *squares = squared;
}

}  // namespace kelvra::explain
