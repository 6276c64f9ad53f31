// Tree rules, effect tables and their evaluation (see kelvra/xgbtree.hpp).
#include "kelvra/xgbtree.hpp"
#include "kelvra/threads.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>

namespace kelvra::xgbtree {

namespace {

// Turns a table of tree nodes into one rule per leaf, adds rule values over boxes of cells into
// dense tables, and looks data rows up in those tables. The rule side (extract_rules,
// accumulate_boxes) validates its own input before relying on it. The lookup side (cell_counts,
// evaluate) does not test columns or grids itself, so the conditions in check_effects must already
// hold. Both lookups take strides from prepare and table positions from table_offsets, so a values
// buffer must follow that same layout: effects back to back, last axis varying fastest.
constexpr double kInf = std::numeric_limits<double>::infinity();
// Largest total number of table cells (far beyond any memory; keeps sizes
// and offsets clear of int64 overflow).
constexpr std::int64_t kMaxCells = std::int64_t{1} << 48;

// The interval one feature is confined to along the current path, lb included and ub excluded. An
// infinite end means no split has limited that side.
struct Bound {
    std::int64_t feature;
    double lb;
    double ub;
};

// Serves a whole node table: path_ restarts with each tree, but seen_ carries over, so
// extract_rules needs the same Walker for all trees before it asks which rows were reached.
class Walker {
public:
    Walker(const NodeTable &t, Rules &out) : t_(t), out_(out), seen_(static_cast<std::size_t>(t.n_rows), 0) {}

    // Whether a walk reached the row (a single-leaf tree's root is marked by the caller).
    bool reached(std::int64_t row) const { return seen_[static_cast<std::size_t>(row)] != 0; }
    void mark(std::int64_t row) { seen_[static_cast<std::size_t>(row)] = 1; }

    // Depth first, "yes" before "no", with an explicit stack: a degenerate
    // chain of splits as deep as the table is long must not exhaust the
    // thread's call stack.
    void walk_tree(std::int64_t root) {
        path_.clear();
        // Later nodes are compared with the root's tree id, so a child link cannot lead into
        // another tree.
        const std::int64_t tree_id = t_.tree[root];
        std::vector<Frame> stack;
        enter(root, tree_id, stack);
        while (!stack.empty()) {
            Frame &fr = stack.back();
            const double thr = t_.threshold[fr.row];
            if (fr.stage == 0) {
                // Below the threshold ("yes"): the upper bound tightens.
                path_[fr.pos].ub = std::min(fr.saved.ub, thr);
                // The stage is stored before enter runs, because enter may push onto the stack and
                // reallocate it, which leaves fr dangling. Nothing may touch fr after that call.
                fr.stage = 1;
                enter(t_.yes[fr.row], tree_id, stack);
            } else if (fr.stage == 1) {
                // Everything else, the threshold included: the lower bound tightens.
                path_[fr.pos] = fr.saved;
                // Starts again from the saved bound, so the tightening done for "yes" does not
                // leak into "no". With feature 2 at [-inf, 5) and a threshold of 3, "yes" sees
                // [-inf, 3) and "no" sees [3, 5).
                path_[fr.pos].lb = std::max(fr.saved.lb, thr);
                fr.stage = 2;
                enter(t_.no[fr.row], tree_id, stack);
            } else {
                path_[fr.pos] = fr.saved;
                // Deeper splits have already removed their own entries, so an entry added by this
                // split is the last one in path_.
                if (fr.added) path_.pop_back();
                stack.pop_back();
            }
        }
    }

private:
    struct Frame {
        std::int64_t row;
        int stage;  // 0: go "yes", 1: go "no", 2: done
        // An index into path_ rather than a pointer, since path_ can reallocate as deeper splits
        // add features.
        std::size_t pos;
        // The feature's bound as it was on arrival at this split, put back before "no" and again
        // on leaving.
        Bound saved;
        // True if this split was the first on the path to use its feature and so owns the entry in
        // path_.
        bool added;
    };

    const NodeTable &t_;
    Rules &out_;
    // Holds one entry per distinct feature, in the order of first use, so a feature split several
    // times on a path yields a single merged interval.
    std::vector<Bound> path_;
    // Rows already reached: in a tree every node has one parent, so a second
    // visit means a cycle or a shared subtree (whose paths would multiply).
    std::vector<char> seen_;

    // Runs before a child index is ever used as a row, because the walk reads the table's columns
    // without further range tests.
    void check_child(std::int64_t row, std::int64_t child, std::int64_t tree_id) const {
        if (child < 0 || child >= t_.n_rows) {
            throw std::invalid_argument("node row " + std::to_string(row) + " points to a child outside the table.");
        }
        if (t_.tree[child] != tree_id) {
            throw std::invalid_argument("node row " + std::to_string(row) + " points to a child of another tree.");
        }
    }

    // Emits a leaf's rule, or pushes a split's frame with its feature's bound
    // on the path.
    void enter(std::int64_t row, std::int64_t tree_id, std::vector<Frame> &stack) {
        if (seen_[static_cast<std::size_t>(row)]) {
            throw std::invalid_argument("the node table holds a cycle or a node reached twice.");
        }
        // Marked on entry, before any descent, so that a link back to an ancestor is caught as
        // well as a shared subtree.
        seen_[static_cast<std::size_t>(row)] = 1;
        if (t_.is_leaf[row]) {
            out_.tree.push_back(t_.tree[row]);
            out_.value.push_back(t_.value[row]);
            for (const Bound &b : path_) {
                out_.split_feature.push_back(b.feature);
                out_.split_lb.push_back(b.lb);
                out_.split_ub.push_back(b.ub);
            }
            // Stores the end of this leaf's bounds, which is where the next leaf's begin; the
            // three split arrays must therefore grow in step.
            out_.split_offsets.push_back(static_cast<std::int64_t>(out_.split_feature.size()));
            return;
        }
        const std::int64_t f = t_.feature[row];
        const double thr = t_.threshold[row];
        if (f < 0) throw std::invalid_argument("split row " + std::to_string(row) + " has no feature index.");
        // A NaN threshold would otherwise pass unnoticed: std::min and std::max, with the
        // arguments in the order used in walk_tree, return the old bound and the split would have
        // no effect.
        if (std::isnan(thr)) throw std::invalid_argument("split row " + std::to_string(row) + " has no threshold.");
        check_child(row, t_.yes[row], tree_id);
        check_child(row, t_.no[row], tree_id);
        // A linear search is enough to find whether the path already limits this feature.
        std::size_t pos = 0;
        while (pos < path_.size() && path_[pos].feature != f) ++pos;
        const bool added = pos == path_.size();
        if (added) path_.push_back({f, -kInf, kInf});
        // Copies the bound before either branch changes it; the frame starts at stage 0, so
        // walk_tree takes "yes" next.
        stack.push_back({row, 0, pos, path_[pos], added});
    }
};

// Finds the cell whose lower edge is the last edge at or below x, clamped to the first and last
// cell. With edges 0, 1, 2, 3, x = 1 gives cell 1, x = -5 gives cell 0, and x = 3 gives 3, clamped
// to 2. NaN compares false with each edge and ends in the last cell, so callers must handle it
// separately.
std::int64_t cell_of(const double *grid, std::int64_t n_points, double x) {
    std::int64_t k = static_cast<std::int64_t>(std::upper_bound(grid, grid + n_points, x) - grid) - 1;
    if (k < 0) k = 0;
    if (k > n_points - 2) k = n_points - 2;
    return k;
}

// Same rule with value and edges both in float, so a value that rounds onto an edge falls in the
// cell above it.
std::int64_t cell_of(const float *grid, std::int64_t n_points, float x) {
    std::int64_t k = static_cast<std::int64_t>(std::upper_bound(grid, grid + n_points, x) - grid) - 1;
    if (k < 0) k = 0;
    if (k > n_points - 2) k = n_points - 2;
    return k;
}

// One effect prepared for lookups: its columns, grids and row-major strides.
struct Prepared {
    std::vector<std::int64_t> cols;
    // Pointers into the caller's grid storage, not copies, so that storage must outlive this
    // object.
    std::vector<const double *> grid;
    // Filled only when prepare is asked for single precision; grid_of<float> must not be used
    // otherwise.
    std::vector<std::vector<float>> grid32;
    // Counts edges, so the axis has one cell fewer.
    std::vector<std::int64_t> n_points;
    std::vector<std::int64_t> stride;
    // Position of the effect's first cell in the buffer shared by all effects.
    std::int64_t offset = 0;
};

// Expects an Effects that passes check_effects. Calls table_offsets, so tables that are too large
// are refused here with an exception, before any lookup.
std::vector<Prepared> prepare(const Effects &ef, bool single_precision) {
    const std::vector<std::int64_t> offsets = table_offsets(ef);
    std::vector<Prepared> out(static_cast<std::size_t>(ef.n_effects));
    for (std::int64_t e = 0; e < ef.n_effects; ++e) {
        Prepared &p = out[static_cast<std::size_t>(e)];
        p.offset = offsets[static_cast<std::size_t>(e)];
        const std::int64_t a0 = ef.axis_offsets[e], a1 = ef.axis_offsets[e + 1];
        for (std::int64_t a = a0; a < a1; ++a) {
            const double *g = ef.grids + ef.grid_offsets[a];
            const std::int64_t n = ef.grid_offsets[a + 1] - ef.grid_offsets[a];
            p.cols.push_back(ef.fidx[a]);
            p.grid.push_back(g);
            p.n_points.push_back(n);
            if (single_precision) p.grid32.emplace_back(g, g + n);  // rounds each edge to float32
        }
        p.stride.assign(p.cols.size(), 1);
        // Built from the last axis backwards. Grids of 4 and 3 edges give 3 x 2 cells and strides
        // 2 and 1, so cell (2, 1) sits at 2 * 2 + 1 = 5.
        for (std::int64_t j = static_cast<std::int64_t>(p.cols.size()) - 2; j >= 0; --j) {
            p.stride[j] = p.stride[j + 1] * (p.n_points[j + 1] - 1);
        }
    }
    return out;
}

// Splits the rows into contiguous ranges and calls body(first, end) on each, possibly at the same
// time, so body must write only what belongs to its own rows.
template <typename Body>
void parallel_rows(std::int64_t n_rows, std::int64_t work_per_row, Body body) {
    // Gives each thread roughly 200000 units of work at least. With 20 units per row that is 10000
    // rows, so 35000 rows use at most 3 threads.
    const std::int64_t min_rows = std::max<std::int64_t>(1, 200000 / std::max<std::int64_t>(1, work_per_row));
    std::int64_t n_threads = static_cast<std::int64_t>(::kelvra::threads::limit());
    n_threads = std::min(n_threads, std::max<std::int64_t>(1, n_rows / min_rows));
    // Small inputs run on the calling thread. Zero rows also end here, as body(0, 0), which keeps
    // the divisions below from seeing an empty range.
    if (n_threads <= 1) {
        body(0, n_rows);
        return;
    }
    const std::int64_t chunk = (n_rows + n_threads - 1) / n_threads;
    // Recomputed because rounding the chunk up can use up the rows early: 9 rows over 4 threads
    // give chunks of 3, and only 3 of them.
    const auto n_chunks = static_cast<std::size_t>((n_rows + chunk - 1) / chunk);
    ::kelvra::threads::parallel_for(n_chunks, static_cast<unsigned>(n_threads), [&](std::size_t c) {
        const std::int64_t r0 = static_cast<std::int64_t>(c) * chunk;
        body(r0, std::min(n_rows, r0 + chunk));
    });
}

}  // namespace

// Rules come out ordered by tree id and, within a tree, in the depth-first order of its leaves,
// whatever the order of rows in the table. Any malformed table ends in an exception rather than a
// partial result.
Rules extract_rules(const NodeTable &t) {
    Rules out;
    std::vector<std::int64_t> roots;
    for (std::int64_t i = 0; i < t.n_rows; ++i) {
        if (t.node[i] == 0) roots.push_back(i);
    }
    // Sorting also puts roots of the same tree next to each other, which lets the loop below find
    // duplicates by comparing neighbours.
    std::stable_sort(roots.begin(), roots.end(),
                     [&t](std::int64_t a, std::int64_t b) { return t.tree[a] < t.tree[b]; });
    for (std::size_t r = 1; r < roots.size(); ++r) {
        if (t.tree[roots[r]] == t.tree[roots[r - 1]]) {
            throw std::invalid_argument("tree " + std::to_string(t.tree[roots[r]]) +
                                        " has two roots (rows " + std::to_string(roots[r - 1]) + " and " +
                                        std::to_string(roots[r]) + " have node id 0).");
        }
    }
    Walker walker(t, out);
    for (std::int64_t root : roots) {
        if (t.is_leaf[root]) {
            // A tree that is a single leaf has no split to bound, so its value goes into the
            // constant instead of becoming a rule.
            out.constant_sum += t.value[root];
            walker.mark(root);
        } else {
            walker.walk_tree(root);
        }
    }
    // A row no root reaches would have its tree's rules left out without a word (a tree whose root
    // has another node id than 0, or a child id pointing past its node).
    for (std::int64_t i = 0; i < t.n_rows; ++i) {
        if (!walker.reached(i)) {
            throw std::invalid_argument("node row " + std::to_string(i) + " (tree " + std::to_string(t.tree[i]) +
                                        ", node id " + std::to_string(t.node[i]) +
                                        ") is not reached from its tree's root, the row of node id 0.");
        }
    }
    return out;
}

// Returns n_effects + 1 offsets, the last being the total cell count. An effect with grids of 4
// and 3 edges followed by one with 5 edges gives 0, 6, 10.
std::vector<std::int64_t> table_offsets(const Effects &ef) {
    std::vector<std::int64_t> offsets{0};
    for (std::int64_t e = 0; e < ef.n_effects; ++e) {
        // Cell counts multiply across axes: refuse tables whose size would
        // wrap around (a wrapped size would allocate too little and be
        // written past its end).
        std::int64_t size = 1;
        for (std::int64_t a = ef.axis_offsets[e]; a < ef.axis_offsets[e + 1]; ++a) {
            const std::int64_t cells = ef.grid_offsets[a + 1] - ef.grid_offsets[a] - 1;
            // Compares by division because the product itself could overflow before it was tested.
            if (cells > 0 && size > kMaxCells / cells) throw std::invalid_argument("the effect tables are too large.");
            size *= cells;
        }
        // Each table may fit on its own while the sum does not, so the running total has the same
        // limit.
        if (size > kMaxCells - offsets.back()) throw std::invalid_argument("the effect tables are too large.");
        offsets.push_back(offsets.back() + size);
    }
    return offsets;
}

// Establishes what the lookups depend on: columns inside X, at least one axis per effect, and
// ordered grids with at least one cell. The tests run in an order where each array is indexed only
// through offsets already checked.
void check_effects(const Effects &ef, std::int64_t n_cols) {
    if (ef.n_effects < 0) throw std::invalid_argument("the number of effects must not be negative.");
    if (ef.axis_offsets[0] != 0) throw std::invalid_argument("axis offsets must start at 0.");
    for (std::int64_t e = 0; e < ef.n_effects; ++e) {
        if (ef.axis_offsets[e + 1] <= ef.axis_offsets[e]) {
            throw std::invalid_argument("effect " + std::to_string(e) + " has no axis.");
        }
    }
    // Read only after the loop above has shown that the axis offsets rise, which makes the last
    // one the total number of axes.
    const std::int64_t n_axes = ef.axis_offsets[ef.n_effects];
    if (ef.grid_offsets[0] != 0) throw std::invalid_argument("grid offsets must start at 0.");
    for (std::int64_t a = 0; a < n_axes; ++a) {
        if (ef.fidx[a] < 0 || ef.fidx[a] >= n_cols) {
            throw std::invalid_argument("column " + std::to_string(ef.fidx[a]) + " is outside X.");
        }
        const std::int64_t n = ef.grid_offsets[a + 1] - ef.grid_offsets[a];
        // Two edges make one cell; with fewer, the upper clamp n_points - 2 in cell_of would be
        // negative.
        if (n < 2) throw std::invalid_argument("every grid needs at least two edges.");
        const double *g = ef.grids + ef.grid_offsets[a];
        for (std::int64_t k = 0; k < n; ++k) {
            // Tested before the order, since a NaN edge compares false and would slip through the
            // next test.
            if (std::isnan(g[k])) throw std::invalid_argument("grids must not hold NaN.");
            // Equal neighbours are accepted and make a cell no value can reach: with edges 0, 1,
            // 1, 2 the value 1 goes to cell 2, never to cell 1.
            if (k > 0 && g[k] < g[k - 1]) throw std::invalid_argument("grids must be increasing.");
        }
    }
}

// Adds each rule's value to the cells with lo <= index < hi on each axis of its effect. The tables
// are added to, not cleared, so earlier contents remain in the sums.
void accumulate_boxes(double *out, const std::int64_t *out_offsets, const std::int64_t *shapes,
                      const std::int64_t *shape_offsets, std::int64_t n_effects, std::int64_t n_rules,
                      const std::int64_t *rule_effect, const std::int64_t *bound_offsets, const std::int64_t *lo,
                      const std::int64_t *hi, const double *value) {
    // Check everything first so that a bad rule leaves the tables untouched.
    for (std::int64_t e = 0; e < n_effects; ++e) {
        std::int64_t size = 1;
        for (std::int64_t j = shape_offsets[e]; j < shape_offsets[e + 1]; ++j) {
            if (shapes[j] < 0) throw std::invalid_argument("table extents must not be negative.");
            if (shapes[j] > 0 && size > kMaxCells / shapes[j]) {
                throw std::invalid_argument("effect " + std::to_string(e) + " has too large a table.");
            }
            size *= shapes[j];
        }
        // The buffer slice must match the product of the extents exactly, as the strides below are
        // derived from those extents alone.
        if (out_offsets[e + 1] - out_offsets[e] != size) {
            throw std::invalid_argument("effect " + std::to_string(e) + " does not fit its place in the buffer.");
        }
    }
    for (std::int64_t r = 0; r < n_rules; ++r) {
        const std::int64_t e = rule_effect[r];
        if (e < 0 || e >= n_effects) throw std::invalid_argument("rule " + std::to_string(r) + " names no effect.");
        const std::int64_t d = shape_offsets[e + 1] - shape_offsets[e];
        // Must come before the box test, which pairs bound j of the rule with axis j of the
        // effect.
        if (bound_offsets[r + 1] - bound_offsets[r] != d) {
            throw std::invalid_argument("rule " + std::to_string(r) + " has one bound per axis of another effect.");
        }
        for (std::int64_t j = 0; j < d; ++j) {
            const std::int64_t k = bound_offsets[r] + j;
            // The upper end may equal the extent because it is exclusive, and lo == hi is allowed
            // as an empty box.
            if (lo[k] < 0 || lo[k] > hi[k] || hi[k] > shapes[shape_offsets[e] + j]) {
                throw std::invalid_argument("rule " + std::to_string(r) + " has a box outside its table.");
            }
        }
    }
    std::vector<std::int64_t> idx, stride;
    for (std::int64_t r = 0; r < n_rules; ++r) {
        const std::int64_t e = rule_effect[r];
        const std::int64_t d = shape_offsets[e + 1] - shape_offsets[e];
        const std::int64_t *shape = shapes + shape_offsets[e];
        const std::int64_t *rlo = lo + bound_offsets[r];
        const std::int64_t *rhi = hi + bound_offsets[r];
        bool empty = false;
        for (std::int64_t j = 0; j < d; ++j) empty = empty || rlo[j] == rhi[j];
        // The loop below writes a cell before it tests any limit, so an empty box has to be
        // skipped here.
        if (empty) continue;
        stride.assign(static_cast<std::size_t>(d), 1);
        for (std::int64_t j = d - 2; j >= 0; --j) stride[j] = stride[j + 1] * shape[j + 1];
        // idx runs like an odometer from the box's lower corner, with the last axis turning
        // fastest.
        idx.assign(rlo, rlo + d);
        double *table = out + out_offsets[e];
        const double v = value[r];
        for (;;) {
            std::int64_t cell = 0;
            for (std::int64_t j = 0; j < d; ++j) cell += idx[j] * stride[j];
            table[cell] += v;
            std::int64_t j = d - 1;
            // Advances the last axis and carries to the left when one runs out. For lo (0, 1) and
            // hi (2, 3) the visits are (0, 1), (0, 2), (1, 1), (1, 2); then j falls below 0 and
            // the box is finished.
            while (j >= 0) {
                if (++idx[j] < rhi[j]) break;
                idx[j] = rlo[j];
                --j;
            }
            if (j < 0) break;
        }
    }
}

// Adds one to a cell per row, in double precision, without clearing counts first. A row outside
// the grid on any axis of an effect is left out of that effect's table, whereas evaluate moves
// such values to the nearest end cell.
void cell_counts(const double *x, std::int64_t n_rows, std::int64_t n_cols, const Effects &ef,
                 std::int64_t *counts) {
    const std::vector<Prepared> prep = prepare(ef, false);
    for (const Prepared &p : prep) {
        std::int64_t *table = counts + p.offset;
        const std::size_t d = p.cols.size();
        for (std::int64_t r = 0; r < n_rows; ++r) {
            const double *row = x + r * n_cols;
            std::int64_t cell = 0;
            bool keep = true;
            for (std::size_t j = 0; j < d && keep; ++j) {
                const double v = row[p.cols[j]];
                const double *g = p.grid[j];
                const std::int64_t n = p.n_points[j];
                // NaN fails both comparisons and is dropped with the outliers.
                if (!(v >= g[0] && v <= g[n - 1])) {
                    keep = false;
                    break;
                }
                // A value equal to the last edge passes the range test and is counted in the last
                // cell, through the clamp in cell_of.
                cell += cell_of(g, n, v) * p.stride[j];
            }
            if (keep) ++table[cell];
        }
    }
}

namespace {

// Grids with at most this many interior edges are searched by counting the
// edges at or below each value, a branch-free loop over a block of rows that
// the compiler vectorises; longer grids use a binary search per row.
constexpr std::int64_t kCountingEdges = 48;
// Rows evaluated together; this bounds the scratch buffers, whatever the size of the input.
constexpr std::int64_t kBlock = 1024;

// Picks the edges that match the lookup type, so evaluate_block can be written once for float and
// double.
template <typename T>
const T *grid_of(const Prepared &p, std::size_t j);

template <>
const float *grid_of<float>(const Prepared &p, std::size_t j) {
    return p.grid32[j].data();
}

template <>
const double *grid_of<double>(const Prepared &p, std::size_t j) {
    return p.grid[j];
}

// Scratch space of one worker thread.
template <typename T>
struct Scratch {
    std::vector<T> columns;           // the block's used columns, one contiguous run each
    std::vector<std::int32_t> index;  // cell index along the current axis
    std::vector<std::int64_t> cell;   // flat cell of the current effect
    // Set to 1 once any axis of the current effect reads NaN for the row.
    std::vector<std::uint8_t> missing;
    // Running sum over effects for each row, written to out only when the effects are not reported
    // separately.
    std::vector<double> acc;
};

// Evaluates rows b0 to b1 - 1. It works axis by axis over the whole block: cell indices are built
// up for one effect, its table is read, and the buffers are reset for the next.
template <typename T>
void evaluate_block(const double *x, std::int64_t n_cols, std::int64_t b0, std::int64_t b1,
                    const std::vector<Prepared> &prep, const std::vector<std::int64_t> &used,
                    const std::vector<std::int64_t> &slot, const double *values, bool per_effect, double *out,
                    Scratch<T> &s) {
    const std::int64_t B = b1 - b0;
    const std::int64_t n_eff = static_cast<std::int64_t>(prep.size());
    s.columns.resize(static_cast<std::size_t>(B * static_cast<std::int64_t>(used.size())));
    for (std::int64_t r = 0; r < B; ++r) {
        const double *row = x + (b0 + r) * n_cols;
        // Copies row-major input into contiguous columns and converts it to T once. With B = 1024,
        // row 5 of slot 2 lies at 2 * 1024 + 5 = 2053.
        for (std::size_t c = 0; c < used.size(); ++c) s.columns[c * B + r] = static_cast<T>(row[used[c]]);
    }
    s.index.resize(static_cast<std::size_t>(B));
    s.cell.resize(static_cast<std::size_t>(B));
    s.missing.resize(static_cast<std::size_t>(B));
    // Cleared for each block, since the scratch is reused and old sums would otherwise carry over.
    s.acc.assign(static_cast<std::size_t>(B), 0.0);
    std::int32_t *index = s.index.data();
    std::int64_t *cell = s.cell.data();
    std::uint8_t *missing = s.missing.data();
    for (std::int64_t e = 0; e < n_eff; ++e) {
        const Prepared &p = prep[static_cast<std::size_t>(e)];
        std::fill(cell, cell + B, 0);
        std::fill(missing, missing + B, 0);
        for (std::size_t j = 0; j < p.cols.size(); ++j) {
            const T *col = s.columns.data() + slot[p.cols[j]] * B;
            const T *g = grid_of<T>(p, j);
            const std::int64_t n = p.n_points[j];
            // n - 2 is the number of interior edges, the only ones that decide the cell.
            if (n - 2 <= kCountingEdges) {
                std::fill(index, index + B, 0);
                // Leaving out the two outer edges gives the same clamping as cell_of. With edges
                // 0, 1, 2, 3, the value 2.5 passes edges 1 and 2 and gets 2, -7 gets 0 and 9 gets
                // 2.
                for (std::int64_t i = 1; i < n - 1; ++i) {
                    const T edge = g[i];
                    for (std::int64_t r = 0; r < B; ++r) index[r] += col[r] >= edge;
                }
            } else {
                for (std::int64_t r = 0; r < B; ++r) index[r] = static_cast<std::int32_t>(cell_of(g, n, col[r]));
            }
            const std::int64_t stride = p.stride[j];
            for (std::int64_t r = 0; r < B; ++r) {
                cell[r] += index[r] * stride;
                // Only NaN differs from itself. The index found for it is still inside the table,
                // so the lookup stays in range and this flag replaces the result with NaN.
                missing[r] |= col[r] != col[r];
            }
        }
        const double *table = values + p.offset;
        const double nan = std::numeric_limits<double>::quiet_NaN();
        if (per_effect) {
            for (std::int64_t r = 0; r < B; ++r) out[(b0 + r) * n_eff + e] = missing[r] ? nan : table[cell[r]];
        } else {
            // One missing effect turns the row's whole sum into NaN.
            for (std::int64_t r = 0; r < B; ++r) s.acc[r] += missing[r] ? nan : table[cell[r]];
        }
    }
    if (!per_effect) std::copy(s.acc.begin(), s.acc.begin() + B, out + b0);
}

// prep must have been built for the same precision as T. Each column is given one slot even when
// several effects share it, so it is copied once per block.
template <typename T>
void evaluate_typed(const double *x, std::int64_t n_rows, std::int64_t n_cols, const std::vector<Prepared> &prep,
                    const double *values, bool per_effect, double *out) {
    // Columns read by some effect, and the slot of each in the block buffer.
    std::vector<std::int64_t> slot(static_cast<std::size_t>(n_cols), -1), used;
    std::int64_t n_axes = 0;
    for (const Prepared &p : prep) {
        for (std::int64_t c : p.cols) {
            if (slot[c] < 0) {
                slot[c] = static_cast<std::int64_t>(used.size());
                used.push_back(c);
            }
            // Counts repeated columns too, because the lookup work grows with axes rather than
            // distinct columns.
            ++n_axes;
        }
    }
    if (!per_effect && prep.empty()) {
        std::fill(out, out + n_rows, 0.0);
        return;
    }
    parallel_rows(n_rows, std::max<std::int64_t>(1, n_axes), [&](std::int64_t r0, std::int64_t r1) {
        // One scratch per range keeps threads from sharing buffers, while the blocks within a
        // range reuse its memory.
        Scratch<T> scratch;
        for (std::int64_t b0 = r0; b0 < r1; b0 += kBlock) {
            evaluate_block<T>(x, n_cols, b0, std::min(r1, b0 + kBlock), prep, used, slot, values, per_effect, out,
                              scratch);
        }
    });
}

}  // namespace

// Writes one sum per row, or with per_effect a row-major matrix of n_rows by n_effects. In single
// precision the values and edges are rounded to float before comparison, but table values are
// still summed in double.
void evaluate(const double *x, std::int64_t n_rows, std::int64_t n_cols, const Effects &ef, const double *values,
              bool single_precision, bool per_effect, double *out) {
    const std::vector<Prepared> prep = prepare(ef, single_precision);
    if (single_precision) {
        evaluate_typed<float>(x, n_rows, n_cols, prep, values, per_effect, out);
    } else {
        evaluate_typed<double>(x, n_rows, n_cols, prep, values, per_effect, out);
    }
}

// Merges the smallest group with its smaller neighbour until all groups reach min_count or one is
// left, and returns each bin's group number from left to right. Counts 5, 1, 2, 6 with a minimum
// of 4 first join 1 and 2 into 3, then join that with 5 into 8, giving labels 0, 0, 0, 1.
std::vector<std::int64_t> merge_small_bins(const double *counts, std::int64_t n_bins, double min_count) {
    // The groups form a doubly linked list over the bins (a group is named by
    // its first bin); a min-heap keyed by (count, first bin) finds the smallest
    // group, the leftmost among equals, in logarithmic time. A merge leaves the
    // absorbed group's heap entry and the survivor's old one behind; both are
    // recognised as stale by the group's stamp and skipped.
    const auto n = static_cast<std::size_t>(n_bins);
    // Meaningful only at the first bin of a living group; -1 in prev or next marks the end of the
    // list.
    std::vector<std::int64_t> last(n), prev(n), next(n);
    std::vector<double> count(counts, counts + n);
    std::vector<std::uint64_t> stamp(n, 0);
    std::vector<char> alive(n, 1);
    struct Entry {
        double count;
        std::int64_t first;
        std::uint64_t stamp;
        // Used through std::greater to turn the standard max-heap into a min-heap.
        bool operator>(const Entry &o) const { return count > o.count || (count == o.count && first > o.first); }
    };
    std::vector<Entry> heap;
    // Room for the n initial entries plus at most n - 1 from merges.
    heap.reserve(2 * n);
    for (std::int64_t b = 0; b < n_bins; ++b) {
        const auto i = static_cast<std::size_t>(b);
        last[i] = b;
        prev[i] = b - 1;
        next[i] = b + 1 < n_bins ? b + 1 : -1;
        heap.push_back({count[i], b, 0});
    }
    const auto later = std::greater<Entry>();
    std::make_heap(heap.begin(), heap.end(), later);
    std::int64_t n_groups = n_bins;
    while (n_groups > 1) {
        std::pop_heap(heap.begin(), heap.end(), later);
        const Entry top = heap.back();
        heap.pop_back();
        const auto g = static_cast<std::size_t>(top.first);
        // Both tests are needed: an absorbed group keeps its old stamp, so only alive rules it
        // out, while a survivor's outdated entry is ruled out by the stamp.
        if (!alive[g] || stamp[g] != top.stamp) continue;
        // The top entry is the smallest living group, so once it is large enough all the others
        // are too.
        if (!(count[g] < min_count)) break;
        std::int64_t other;
        if (prev[g] < 0) {
            other = next[g];
        } else if (next[g] < 0) {
            other = prev[g];
        } else {
            // The strict comparison sends ties to the left neighbour.
            other = count[static_cast<std::size_t>(next[g])] < count[static_cast<std::size_t>(prev[g])] ? next[g]
                                                                                                       : prev[g];
        }
        // The two groups are adjacent, so the smaller first bin is the left group and its next is
        // the right one. The left group survives, which keeps a group's name equal to its first
        // bin.
        const auto left = static_cast<std::size_t>(std::min(top.first, other));
        const auto right = static_cast<std::size_t>(next[left]);
        last[left] = last[right];
        count[left] += count[right];
        alive[right] = 0;
        next[left] = next[right];
        if (next[right] >= 0) prev[static_cast<std::size_t>(next[right])] = static_cast<std::int64_t>(left);
        // Invalidates the survivor's earlier entry before the one with the new count is pushed.
        ++stamp[left];
        heap.push_back({count[left], static_cast<std::int64_t>(left), stamp[left]});
        std::push_heap(heap.begin(), heap.end(), later);
        --n_groups;
    }
    std::vector<std::int64_t> label(n);
    std::int64_t g = 0;
    // Bin 0 is never absorbed, as merges keep the left group, so the list can be followed from
    // there. With no bins the loop is skipped and the result is empty.
    for (std::int64_t first = n_bins > 0 ? 0 : -1; first >= 0; first = next[static_cast<std::size_t>(first)], ++g) {
        for (std::int64_t b = first; b <= last[static_cast<std::size_t>(first)]; ++b) {
            label[static_cast<std::size_t>(b)] = g;
        }
    }
    return label;
}

}  // namespace kelvra::xgbtree
