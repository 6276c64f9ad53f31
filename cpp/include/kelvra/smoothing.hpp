// Scatterplot smoothing: robust locally weighted linear regression (lowess).
#pragma once

#include <cstddef>

namespace kelvra::smoothing {

// Lowess fit of y on x at every x, as Cleveland (1979) defines it and
// statsmodels computes it with delta 0: each fit uses the k = int(frac*n +
// 1e-10) nearest points (k kept within [2, n]) weighted by the tricube of their
// distance over the window's radius, and `iterations` robustness passes
// reweight points by the bisquare of their residual over 6 x the median
// absolute residual. Tied x values share one fit.
//
// x must be sorted ascending and, with y, finite (the caller drops and sorts).
// Writes n fitted values to `fitted`. The points of one pass are fitted on up
// to n_threads threads (0: the package limit); the result never depends on it.
void lowess_sorted(const double *x, const double *y, std::size_t n, double frac, unsigned iterations,
                   double *fitted, unsigned n_threads);

}  // namespace kelvra::smoothing
