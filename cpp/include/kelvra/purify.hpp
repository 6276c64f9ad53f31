// Functional-ANOVA purification of an n-dimensional table of effect values.
//
// A table holds one value per cell of a grid with n axes. Purifying it moves
// the weighted mean of every fibre (the run of cells along one axis at a fixed
// position of the other axes) out of the table and into a marginal table that
// lacks that axis, until no fibre mean exceeds a tolerance. Whatever leaves a
// fibre is added to the marginal entry at that fibre's position, so at every
// moment: input == table + sum over axes of the broadcast marginals.
//
// Conventions shared by all functions:
//  * Tables are row-major (C order) float64 buffers of `shape`; every extent is
//    at least 1 and there is at least one axis.
//  * `weight` has the table's shape, or is null (every cell weighs 1).
//  * Fibre mean: sum(w * v) / sum(w) when sum(w) > 0, otherwise the plain mean
//    of the fibre (a fibre without data is centred by its plain mean).
//  * Marginal i has the table's shape with axis i removed, row-major.
//  * Axes are handled in order 0..n-1, each working on what the previous one
//    left; fibres of one axis are disjoint, so their order does not matter.
//  * Invalid input (non-finite cells or weights, bad tolerance) throws
//    std::invalid_argument with a short message before anything is written.
#pragma once

#include <cstdint>
#include <vector>

namespace kelvra::purify {

// The purity measure: the largest absolute fibre mean over all fibres of all
// axes, every mean taken on the unchanged table.
double measure(const double *table, const double *weight, const std::vector<std::int64_t> &shape);

// One sweep over all axes; adds the removed means into `marginals` (one buffer
// per axis, each shaped as described above).
void sweep(double *table, const double *weight, const std::vector<std::int64_t> &shape,
           const std::vector<double *> &marginals);

struct Outcome {
    std::int64_t n_sweeps = 0;          // sweeps run
    std::vector<double> measures;       // every measure taken, in order
    bool converged = false;             // last measure strictly below tol
};

// Measure, and sweep while the measure is not strictly below `tol`, at most
// `max_sweeps` sweeps. `tol` must be a finite number > 0. Returns without
// convergence when the cap is reached; the invariant holds either way.
Outcome purify(double *table, const double *weight, const std::vector<std::int64_t> &shape,
               const std::vector<double *> &marginals, double tol, std::int64_t max_sweeps);

// Checks the finiteness of the table and the weights (throws when not).
void require_finite(const double *table, const double *weight, std::int64_t size);

}  // namespace kelvra::purify
