// Gaussian kernel density estimates of one-dimensional samples.
//
// The estimate at a point y of n values x_i with bandwidth h is
//     f(y) = sum_i (1/n) * exp(-((x_i - y) / h)^2 / 2) / (sqrt(2 pi) h),
// which is what scipy's gaussian_kde computes for one-dimensional data
// without weights; the curves of the distribution-shift plots evaluate it on
// a grid of a few hundred points over hundreds of thousands of values.
#pragma once

#include <cstddef>

namespace kelvra::density {

// Scott's rule: the sample standard deviation (n - 1 in the denominator)
// times n^(-1/5). NaN when there are fewer than two values or their variance
// is not a positive finite number (no density can be estimated then).
double scott_bandwidth(const double *x, std::size_t n);

// out[j] = f(grid[j]) for j in [0, m), with the bandwidth h > 0. Every grid
// point sums the values in their given order, so the result does not depend
// on the number of threads. Throws std::invalid_argument on a bandwidth that
// is not a positive finite number.
void gaussian_density(const double *x, std::size_t n, double bandwidth, const double *grid, std::size_t m,
                      double *out, unsigned n_threads);

}  // namespace kelvra::density
