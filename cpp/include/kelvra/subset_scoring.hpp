// One model metric evaluated on many row subsets of the same data.
//
// The resilience and robustness diagnostics score a model on its worst rows
// for several fractions (and on the rows left over). Copying every subset out
// and calling a metric function per subset costs a Python round trip, a
// gather and an allocation each time; a Scorer instead holds the data once
// and reuses its buffers. The values are those of the metrics engine
// (kelvra::metrics, equal to scikit-learn's functions with sample_weight):
//  * additive metrics (MSE, MAE, ACC, LogLoss, Brier) are weighted means of
//    per-row terms, computed once per Scorer and summed with compensation;
//  * the others (R2, AUC, F1) gather the subset and call the metrics engine.
// An empty subset, or one of zero total weight, scores NaN; so does AUC on a
// subset holding one class (the metrics engine's rules).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kelvra::subset_scoring {

enum class Metric { MSE, MAE, R2, ACC, AUC, F1, LogLoss, Brier };

// The metric of a metric-table name ("MSE", "AUC", ...); false for any other text.
bool metric_from_name(const std::string &name, Metric *metric);

bool is_additive(Metric metric);

class Scorer {
public:
    // y, pred and weight (null: every row weighs 1) hold n rows and must
    // outlive the Scorer. pred holds values (MSE, MAE, R2), 0/1 labels (ACC,
    // F1) or class-1 probabilities (AUC, LogLoss, Brier). Throws
    // std::invalid_argument on bad weights, classes or probabilities.
    Scorer(Metric metric, const double *y, const double *pred, const double *weight, std::size_t n);

    // Score of the rows rows[0..k) (positions in [0, n); a repeated position counts twice).
    double score_rows(const std::int64_t *rows, std::size_t k);

    // Score of every row whose flag is 0.
    double score_unflagged(const std::uint8_t *flags);

    // Nested subsets read from the end of `order` (a permutation of 0..n-1):
    // out[a] is the score of order[n-1], order[n-2], ..., order[n-ks[a]], for
    // each count ks[a] (clamped to [0, n]).
    void score_top(const std::int64_t *order, const std::int64_t *ks, std::size_t n_ks, double *out);

private:
    double score_gathered(std::size_t k);  // non-additive metric of the gather buffers

    Metric metric_;
    const double *y_, *pred_, *weight_;
    std::size_t n_;
    std::vector<double> terms_;  // additive metrics: per-row term
    std::vector<double> y_buf_, pred_buf_, weight_buf_;
};

}  // namespace kelvra::subset_scoring
