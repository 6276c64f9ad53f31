// Engines of the outlier detectors: routing through a tree of hyperplanes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kelvra::outlier {

// x . w + b for every row of x (n x p, row-major), summed left to right in
// column order, so growth and routing see the same rounding.  Zero weights
// are not skipped: 0 * NaN stays NaN.
void project(const double *x, std::size_t n, std::size_t p, const double *w, double b, double *out,
             unsigned n_threads = 0);

// Leaf id of every row.  Nodes are 1..m: node k has the hyperplane
// coef[(k-1)*p ..] and intercept[k-1], children left[k-1] and right[k-1]
// (0 for a leaf).  A row goes left when x . w + b < 0, else right (an exact
// 0 or a NaN goes right).  Routing starts at node 1.
void route(const double *x, std::size_t n, std::size_t p, const double *coef, const double *intercept,
           const std::int64_t *left, const std::int64_t *right, std::size_t m, std::int64_t *leaf,
           unsigned n_threads = 0);

}  // namespace kelvra::outlier
