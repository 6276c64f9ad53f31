// Two-sample distances between feature distributions.
//
// Every function skips NaN values of its inputs and returns NaN when a sample
// has no value left.  Samples are plain buffers of doubles; the column forms
// read a strided matrix (row stride and column stride in elements), so that
// both C- and Fortran-ordered numpy arrays are read without a copy.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kelvra::distance {

// Population stability index over bins cut on the pooled sample: equal-width
// edges over [min, max] (numpy.linspace) or pooled quantiles (numpy.quantile,
// linear interpolation) with duplicate edges removed, where a value that fills
// a whole quantile step keeps a bin of its own (up to the next larger value; a
// tied maximum the closed top bin [max, max]).  Bins are [lo, hi) with the
// last one closed; proportions are floored at eps.  Returns
// sum((p - q) * ln(p / q)); 0 when the pooled sample holds one value.
double psi(const double *a, std::size_t na, const double *b, std::size_t nb, int n_bins, bool quantile,
           double eps);

// First Wasserstein distance: the integral of |F - G| over the real line.
double wd1(const double *a, std::size_t na, const double *b, std::size_t nb);

// Kolmogorov-Smirnov statistic: max |F - G| over the pooled values.
double ks(const double *a, std::size_t na, const double *b, std::size_t nb);

// Energy distance sqrt(2 E|X-Y| - E|X-X'| - E|Y-Y'|) with Euclidean norms and
// V-statistic means, for x (n rows) and y (m rows) of d columns, row-major.
// One column is computed from the sorted samples as sqrt(2 * integral (F-G)^2);
// several columns by blocked pair sums over all pairs (O(n + m) extra memory,
// never an n x m matrix), split over n_threads threads (0: OMP_NUM_THREADS when
// set, else all cores).
// Rows holding a NaN are skipped.
double energy(const double *x, std::size_t n, const double *y, std::size_t m, std::size_t d,
              unsigned n_threads = 0);

// A strided matrix view: element (i, j) is data[i * row_stride + j * col_stride].
struct Matrix {
    const double *data;
    std::size_t rows;
    std::size_t cols;
    std::ptrdiff_t row_stride;
    std::ptrdiff_t col_stride;
};

enum class Measure { PSI, WD1, KS };

// One distance per column of s1 against the same column of s2 (both must have
// the same number of columns), written to out[0..cols).  Columns are spread
// over n_threads threads (0: OMP_NUM_THREADS when set, else all cores).
void columns(Measure measure, const Matrix &s1, const Matrix &s2, int n_bins, bool quantile, double eps,
             double *out, unsigned n_threads = 0);

// columns(measure, x[inside], x[!inside], ...) of one matrix and a 0/1 flag per row, without
// gathering either part: equal to it bit for bit (a part with no value gives NaN).
void split_columns(Measure measure, const Matrix &x, const std::uint8_t *inside, int n_bins, bool quantile,
                   double eps, double *out, unsigned n_threads = 0);

}  // namespace kelvra::distance
