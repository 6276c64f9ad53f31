// Engines that read boosted trees back as additive effect tables.
//
//  * extract_rules: walks every tree of a node table (one row per node of every
//    tree, as xgboost lists them) and returns one rule per leaf: the interval
//    [lb, ub) of every feature tested on the path, and the leaf value.
//  * accumulate_boxes: adds each rule's value to the cells of its box on the
//    effect's grid (many effects in one flat buffer).
//  * cell_counts: rows per grid cell, with histogram semantics.
//  * evaluate: looks every row up in every effect table and sums the values.
//  * merge_small_bins: groups neighbouring bins until each group holds enough rows.
//
// Grids are increasing cell edges; cell k covers [grid[k], grid[k + 1]).
// Invalid input throws std::invalid_argument with a short message.
#pragma once

#include <cstdint>
#include <vector>

namespace kelvra::xgbtree {

// ---- rule extraction -------------------------------------------------------

// One row per node of every tree. `yes` and `no` are the absolute row positions
// of the children (ignored on leaves); `feature` is the column index of the split
// feature (ignored on leaves). Roots are the rows with node == 0.
struct NodeTable {
    std::int64_t n_rows = 0;
    const std::int64_t *tree = nullptr;
    const std::int64_t *node = nullptr;
    const std::uint8_t *is_leaf = nullptr;
    const std::int64_t *feature = nullptr;
    const double *threshold = nullptr;
    const std::int64_t *yes = nullptr;
    const std::int64_t *no = nullptr;
    const double *value = nullptr;
};

// Flat rule list: rule r has the splits split_*[split_offsets[r] .. split_offsets[r+1]),
// one per distinct feature on its path in order of first appearance. Rules come
// tree by tree in ascending tree number, leaves in depth-first order (the "yes"
// child first). Trees whose root is a leaf give no rule; their values are summed
// in constant_sum.
struct Rules {
    std::vector<std::int64_t> tree;
    std::vector<double> value;
    std::vector<std::int64_t> split_offsets{0};
    std::vector<std::int64_t> split_feature;
    std::vector<double> split_lb;
    std::vector<double> split_ub;
    double constant_sum = 0.0;
};

Rules extract_rules(const NodeTable &table);

// ---- effect tables ---------------------------------------------------------

// A batch of effects. Effect e has the axes axis_offsets[e] .. axis_offsets[e+1];
// axis a reads column fidx[a] and has the grid grids[grid_offsets[a] .. grid_offsets[a+1]).
// Its table has one cell fewer than grid points along each axis, row-major.
struct Effects {
    std::int64_t n_effects = 0;
    const std::int64_t *axis_offsets = nullptr;  // n_effects + 1
    const std::int64_t *fidx = nullptr;          // one column per axis
    const std::int64_t *grid_offsets = nullptr;  // n_axes + 1
    const double *grids = nullptr;
};

// Cells of each effect's table and where it starts in a flat buffer of all tables.
std::vector<std::int64_t> table_offsets(const Effects &effects);

// Checks offsets, columns (< n_cols), and grids (at least 2 points, non-decreasing).
void check_effects(const Effects &effects, std::int64_t n_cols);

// Adds value[r] to every cell of rule r's box: along axis j of effect
// rule_effect[r] the cells lo[k] .. hi[k] - 1, with k = bound_offsets[r] + j.
// `out` holds all tables at `out_offsets` (n_effects + 1 entries).
void accumulate_boxes(double *out, const std::int64_t *out_offsets, const std::int64_t *shapes,
                      const std::int64_t *shape_offsets, std::int64_t n_effects, std::int64_t n_rules,
                      const std::int64_t *rule_effect, const std::int64_t *bound_offsets, const std::int64_t *lo,
                      const std::int64_t *hi, const double *value);

// Rows of X (n_rows x n_cols, row-major) per cell of every effect, like numpy's
// histogramdd: a value on an interior edge counts right, a value equal to the
// last edge counts in the last cell, NaN and values outside the grid are
// dropped. `counts` holds all tables (table_offsets) and must start at zero.
void cell_counts(const double *x, std::int64_t n_rows, std::int64_t n_cols, const Effects &effects,
                 std::int64_t *counts);

// Value of every effect at every row: the cell index along each axis is
// searchsorted(grid, x, "right") - 1 clipped into the table, so -inf lands in
// the first cell and +inf in the last; a NaN in an effect's columns gives NaN.
// With single_precision, x and the grid are compared as float32 (as xgboost
// compares feature values with its thresholds). `values` holds all tables
// (table_offsets). Output: per_effect ? n_rows x n_effects (row-major) : n_rows
// sums, effects added in order.
void evaluate(const double *x, std::int64_t n_rows, std::int64_t n_cols, const Effects &effects,
              const double *values, bool single_precision, bool per_effect, double *out);

// Group label (0, 1, ...) of every bin: neighbouring bins are merged while a
// group holds fewer than min_count rows and more than one group is left. The
// smallest group (the first among equals) joins its smaller neighbour (the left
// one among equals).
std::vector<std::int64_t> merge_small_bins(const double *counts, std::int64_t n_bins, double min_count);

}  // namespace kelvra::xgbtree
