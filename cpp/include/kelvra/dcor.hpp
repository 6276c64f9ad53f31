// Distance correlation (Szekely, Rizzo and Bakirov) without n x n matrices.
//
// All statistics are the usual V-statistics (the "biased" estimators): with
// a_ij = |x_i - x_j| (Euclidean norm of the row difference), the double-centred
// A_ij = a_ij - a_i. - a_.j + a_.. and B_ij likewise from y,
//     dCov^2(x, y) = sum_ij p_i p_j A_ij B_ij,   dVar^2(x) = dCov^2(x, x),
//     dCor(x, y)   = sqrt(dCov^2 / sqrt(dVar^2(x) dVar^2(y))),
// where p are the weights normalised to sum 1 (1/n each without weights) and
// the centring means are weighted by p.  dCor is 0 when either variance is 0
// (a constant sample), and is clamped to [0, 1] against rounding.
//
// Two engines compute the same quantities:
//  * `*_1d`: one variable on each side, O(n log n) time and O(n) memory, by the
//    Huo-Szekely method: the row sums a_i. come from sorted cumulative sums and
//    the cross sum sum_ij p_i p_j a_ij b_ij from one pass in x order over a
//    Fenwick tree indexed by y rank.
//  * `*_pairwise`: any number of columns on each side, O(n^2) time and O(n)
//    memory: one pass over all pairs for the row sums, a second pass over the
//    lower triangle for the double-centred cross sums.  Rows are spread over
//    threads, and every row's partial sum is kept apart and added in row order,
//    so the result does not depend on the number of threads.
//
// Conventions: inputs are row-major buffers of n rows; `w` may be null (every
// row weighs 1), otherwise weights must be finite and >= 0 with a positive sum;
// rows of weight 0 are dropped, exactly as if absent.  Values must be finite.
// Invalid input throws std::invalid_argument with a short message.  n = 0 gives
// zero moments and a correlation of 0.
#pragma once

#include <cstddef>

namespace kelvra::dcor {

// Squared distance covariance and the two squared distance variances.
struct Moments {
    double dcov2 = 0.0;
    double dvar_x2 = 0.0;
    double dvar_y2 = 0.0;
};

// dCor from its moments: 0 when a variance is not positive, clamped to [0, 1].
double correlation(const Moments &m);

// One column on each side: O(n log n).
Moments moments_1d(const double *x, const double *y, const double *w, std::size_t n);
double correlation_1d(const double *x, const double *y, const double *w, std::size_t n);

// x is n x p and y is n x q (row-major): O(n^2) time, O(n) memory.
// n_threads = 0 uses every core.
Moments moments_pairwise(const double *x, std::size_t p, const double *y, std::size_t q, const double *w,
                         std::size_t n, unsigned n_threads = 0);
double correlation_pairwise(const double *x, std::size_t p, const double *y, std::size_t q, const double *w,
                            std::size_t n, unsigned n_threads = 0);

}  // namespace kelvra::dcor
