// Histogram slicing of one or two features: weak-spot and overfit searches.
//
// A search cuts the range of a slice feature into numpy-style equal-width
// histogram bins, scores every bin, keeps the bins on the weak side of a
// threshold and, for additive scores (and always in the overfit form), joins
// neighbouring kept bins into regions of at least `min_samples` rows; kept bins
// that are not joined are regions of their own and need as many rows. With two
// slice features the first one is binned with numpy's `digitize` on the inner
// edges and the one-feature search runs on the second feature inside each bin.
//
// The searches reproduce, decision for decision, the plain numpy procedure
// (np.unique, np.histogram edges, masks with a lower bound that is always
// inclusive and an upper bound that is inclusive only when it equals the
// maximum, np.average, np.digitize, scipy's percentileofscore):
//  * edges are np.linspace(min, max, n + 1) with numpy's own arithmetic
//    (k * step + start, the last edge set to max; v -/+ 0.5 for a constant
//    column); compile without FMA contraction (x86-64 has none by default);
//  * a bin holds the rows with lower <= v < upper, or v <= upper when upper
//    equals the maximum; rows are kept in ascending order inside a bin;
//  * the mean of per-sample scores is numpy's pairwise sum over the gathered
//    rows divided by the count, or sum(s * w) / sum(w) with weights, so it is
//    bitwise equal to np.average; weights are used only when their sum over
//    the scored rows is > 0;
//  * other metrics call the kelvra::metrics engines on the gathered rows of one
//    box, exactly as a scoring function built on those engines would.
// The weak test `sign * score <= sign * threshold` sees the same numbers as
// the numpy procedure, so equality cases agree; a score that differs from
// another implementation in its last bit can flip that test (knife edges).
//
// A box whose score is undefined (no rows, one class under AUC) scores NaN and
// is never kept; the search goes on.
//
// A two-feature search groups the rows once, by (first-feature bin,
// second-feature bin), and runs the inner searches side by side on that
// grouping; each inner bin's rows keep ascending row order, as a grouping of
// the first-feature bin's own rows would give them.
//
// Inputs of 100,000 rows or more are grouped in chunks and their bins scored
// on up to 8 threads (the package's thread setting), kept between searches;
// every task writes only its own outputs and the grouping keeps ascending row
// order, so results do not depend on the number of threads. Functions here are
// safe to call from several threads at once. Row buffers of a search are kept
// for the next one, up to 192 MiB.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kelvra::slicing {

// Metrics of the kelvra::metrics engines by name; `None` means "score the
// rows by the weighted mean of the per-sample scores" (additive form).
enum class Metric : int { None = -1, MSE = 0, MAE, R2, ACC, AUC, F1, LogLoss, Brier };

// Parses "MSE", "MAE", "R2", "ACC", "AUC", "F1", "LogLoss" or "Brier";
// throws std::invalid_argument otherwise.
Metric metric_from_name(const std::string &name);

// One data part. `c0` (and `c1` for two slice features) hold the slice
// columns, value i at c0[i * c0_stride] (a column of a row-major matrix needs
// no copy); `scores` the per-sample scores (additive form) or `y` and `pred`
// the targets and predictions (metric form), contiguous; `weight` may be null.
struct Part {
    std::size_t n = 0;
    const double *c0 = nullptr;
    const double *c1 = nullptr;
    std::size_t c0_stride = 1;
    std::size_t c1_stride = 1;
    const double *scores = nullptr;
    const double *y = nullptr;
    const double *pred = nullptr;
    const double *weight = nullptr;
};

struct Settings {
    long long bins = 10;              // largest number of bins per feature, >= 1
    double min_samples = 30;          // least rows (test rows, overfit) of a reported region
    double score_sign = -1;           // +1 higher is better, -1 lower is better
    double threshold_value = 0;       // the weak / overfit bound
    Metric metric = Metric::None;     // None: additive form (weak-spot only)
};

// A rule record: the box (lb2/ub2 NaN with one slice feature), its score and
// its row count. In the overfit form `value` is the test-minus-train score
// difference and `zero` marks a box lacking train or test rows: it has no gap,
// `value` is 0 there (never overfit by itself) and the caller reads it as undefined.
struct Rule {
    double lb1, ub1, lb2, ub2, value;
    std::int64_t count;
    bool zero;
};

// A kept box (weak or overfit); lb2q/ub2q are NaN unless two features.
struct Box {
    double lb1, ub1, lb2, ub2, lb2q, ub2q;
};

// Summary of one first-feature bin of a two-feature search.
struct BinStat {
    double lb1, ub1, lb2, ub2;
    std::int64_t support;
};

struct SearchResult {
    std::vector<double> edges;  // bin edges of the first slice feature
    std::vector<Rule> rules;
    std::vector<Box> boxes;
    std::vector<BinStat> bin_stats;  // two slice features only
};

// Weak-spot search over the rows of `part` (scored by `scores` when
// settings.metric is None, else by the metric on y/pred). Two slice features
// when part.c1 is set. Throws std::invalid_argument on non-finite slice
// values, no rows or bins < 1.
SearchResult weak_search(const Part &part, const Settings &settings);

// Searches whose rows fall in more groups (inner bins) than this group them
// in two levels, by blocks of groups then by group; the result is the same.
// Tests lower it to run that path on small inputs. Returns the former value.
std::size_t set_two_level_groups(std::size_t groups);

// Overfit search: edges from the test values, box value = test score - train
// score (metric form), kept when test rows exist and
// sign * gap <= sign * threshold; regions need min_samples test rows.
SearchResult overfit_search(const Part &train, const Part &test, const Settings &settings);

// Rows of a part inside boxes, as CSR: the rows of box r are
// items[offsets[r] .. offsets[r + 1]), ascending. Box r holds v when
// lb1[r] <= v0 and (v0 <= ub1[r] if closed1[r] else v0 < ub1[r]) and, when
// `c1` is set, the same for v1 with lb2/ub2/closed2. Boxes may overlap.
struct Members {
    std::vector<std::int64_t> offsets;
    std::vector<std::int64_t> items;
};
Members region_members(std::size_t n_boxes, const double *lb1, const double *ub1, const bool *closed1,
                       const double *lb2, const double *ub2, const bool *closed2, std::size_t n,
                       const double *c0, const double *c1);

// For each box: the largest c1 among the rows meeting its first-feature
// condition (NaN when none does).
std::vector<double> conditional_max(std::size_t n_boxes, const double *lb1, const double *ub1,
                                    const bool *closed1, std::size_t n, const double *c0, const double *c1);

// Score of every box's rows (NaN for an empty box): weighted mean of
// part.scores when metric is None, else the metric on y/pred; weights only
// when their sum over the box's rows is > 0.
std::vector<double> score_members(const Part &part, Metric metric, const Members &members);

}  // namespace kelvra::slicing
