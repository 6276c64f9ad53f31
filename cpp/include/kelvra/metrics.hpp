// Weighted model metrics evaluated for many row groups in one pass.
//
// Every loop over bins, slices, segments or groups of the diagnostics needs the
// same few metrics on a subset of rows. Calling a metric function once per
// subset costs one pass over the data per subset; these engines instead take a
// group label per row and accumulate every group at once, so the additive
// metrics cost one pass over the rows and AUC one counting sort plus a sort
// within each group.
//
// Conventions shared by all functions:
//  * `weight` may be null (every row weighs 1); weights must be finite and >= 0.
//  * `group` may be null (every row belongs to group 0); labels must lie in
//    [0, n_groups).
//  * A group without rows, or whose weights sum to 0, gets NaN for every metric;
//    a group lacking either class (among rows of positive weight) gets NaN AUC.
//  * NaN in the values follows the arithmetic: it makes the sums it enters NaN.
//  * Invalid input throws std::invalid_argument with a short message.
//
// Values agree with scikit-learn's metric functions called with sample_weight
// on the rows of each group.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kelvra::metrics {

// Output buffers, each of length n_groups and owned by the caller. A null
// pointer means the metric is not wanted (AUC, the only costly one, is then
// skipped altogether).
struct RegressionOutputs {
    double *mse = nullptr;
    double *mae = nullptr;
    double *r2 = nullptr;
};

struct ClassificationOutputs {
    double *acc = nullptr;
    double *auc = nullptr;
    double *f1 = nullptr;
    double *log_loss = nullptr;
    double *brier = nullptr;
};

// Per-sample terms of the additive metrics: the weighted mean of the terms over
// a group's rows is that group's metric.
enum class Term {
    SquaredError,   // (y - pred)^2                      -> MSE
    AbsoluteError,  // |y - pred|                        -> MAE
    Correct,        // 1 if (pred > threshold) == y else 0 -> ACC
    LogLoss,        // -log of the clipped probability of the true class -> LogLoss
    Brier,          // (y - proba)^2                     -> Brier
};

// Number of groups implied by the labels: max + 1, or 0 for no rows.
// Throws on a negative label.
std::size_t infer_n_groups(const std::int64_t *group, std::size_t n);

// MSE, MAE and R2 of every group. R2 follows scikit-learn's `force_finite`
// rule: a group whose target has no spread scores 1 when predicted exactly and
// 0 otherwise; a group of fewer than two rows gets NaN. Without R2, `pred`
// may be null: `y` then holds the errors y - pred themselves.
void regression_by_group(const double *y, const double *pred, const double *weight,
                         const std::int64_t *group, std::size_t n, std::size_t n_groups,
                         const RegressionOutputs &out);

// ACC, AUC, F1, LogLoss and Brier of every group. `y` holds the classes 0 and 1
// and `proba` the probability of class 1 (in [0, 1]). ACC and F1 score the
// predicted labels: `label` when given (0 and 1), else proba > threshold. F1 of
// a group with no positive row, true or predicted, is 0 (scikit-learn's
// zero-division value).
void classification_by_group(const double *y, const double *proba, const double *label,
                             const double *weight, const std::int64_t *group, std::size_t n,
                             std::size_t n_groups, double threshold,
                             const ClassificationOutputs &out);

// AUC of nested prefixes of the rows `rows` (positions into y, proba and weight; weight null: every row
// weighs 1): out[a] is the AUC of rows[0..ks[a]) (clamped to n_rows), bit for bit that of
// classification_by_group on those rows gathered in order. The rows are sorted by score once for every
// prefix. Classes, probabilities and weights are taken as checked.
void nested_prefix_auc(const double *y, const double *proba, const double *weight, const std::int64_t *rows,
                       std::size_t n_rows, const std::size_t *ks, std::size_t n_ks, double *out);

// One metric over several labellings ("layers") of the same unweighted rows:
// layer l labels row i with labels[l][i], in [0, n_groups[l]). The
// groups' values go to out one layer after another (sum of n_groups values).
// The layers run on the package's threads. Classification metrics read
// `score` as the probability of class 1 (AUC, LogLoss, Brier) or as the
// predicted label (ACC, F1).
enum class LayerMetric { MSE, MAE, R2, ACC, AUC, F1, LogLoss, Brier };

void metric_by_layers(LayerMetric metric, const double *y, const double *score, const std::int64_t *const *labels,
                      std::size_t n, std::size_t n_layers, const std::size_t *n_groups, double *out);

// Fills out[0..n) with the per-sample term of one additive metric. For
// Correct, `pred` may hold labels or probabilities (labels 0/1 are themselves
// under the default threshold 0.5); for LogLoss and Brier it holds
// probabilities of class 1.
void sample_terms(Term term, const double *y, const double *pred, std::size_t n, double threshold,
                  double *out);

}  // namespace kelvra::metrics
