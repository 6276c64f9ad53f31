/*
 * Scores a metric on chosen subsets of one fixed set of rows. For metrics that are weighted means
 * of per-row terms, the constructor computes the terms once and each score only sums them. R2, AUC
 * and F1 have no such terms, so their rows are copied into member buffers and handed to the
 * metrics engine, except that the prefixes of AUC go there in one call. The scorer keeps the
 * caller's pointers, so the arrays must outlive it, and the shared buffers mean that calls on one
 * scorer must not overlap for R2 or F1, nor for AUC on row lists or flags.
 */
#include "kelvra/subset_scoring.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>

#include "kelvra/metrics.hpp"
#include "kelvra/two_sum.hpp"

namespace kelvra::subset_scoring {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Compensated running sums: prefixes over a million rows stay within a few
// ulps of the exact sum, as the metrics engine's own sums do.
using Sum = kelvra::TwoSum;

void check_weights(const double *weight, std::size_t n) {
    if (weight == nullptr) return;
    for (std::size_t i = 0; i < n; ++i) {
        // Written as a negated range test so that NaN, which fails both comparisons, is rejected
        // along with negatives and infinity.
        if (!(weight[i] >= 0.0 && weight[i] <= std::numeric_limits<double>::max())) {
            throw std::invalid_argument("weight must hold finite non-negative values.");
        }
    }
}

// Covers the same metrics as is_additive, which the constructor asks first; a metric added there
// but not here would throw on construction.
metrics::Term term_of(Metric metric) {
    switch (metric) {
        case Metric::MSE: return metrics::Term::SquaredError;
        case Metric::MAE: return metrics::Term::AbsoluteError;
        case Metric::ACC: return metrics::Term::Correct;
        case Metric::LogLoss: return metrics::Term::LogLoss;
        case Metric::Brier: return metrics::Term::Brier;
        default: throw std::invalid_argument("metric is not additive.");
    }
}

}  // namespace

// The match is exact and case-sensitive; on failure *metric keeps its old value.
bool metric_from_name(const std::string &name, Metric *metric) {
    static const std::pair<const char *, Metric> kNames[] = {
        {"MSE", Metric::MSE}, {"MAE", Metric::MAE}, {"R2", Metric::R2},         {"ACC", Metric::ACC},
        {"AUC", Metric::AUC}, {"F1", Metric::F1},   {"LogLoss", Metric::LogLoss}, {"Brier", Metric::Brier},
    };
    for (const auto &entry : kNames) {
        if (name == entry.first) {
            *metric = entry.second;
            return true;
        }
    }
    return false;
}

// Decides whether terms_ gets filled, and the scoring methods ask it again before reading terms_,
// so the answer must not differ between them.
bool is_additive(Metric metric) {
    return metric == Metric::MSE || metric == Metric::MAE || metric == Metric::ACC || metric == Metric::LogLoss ||
           metric == Metric::Brier;
}

Scorer::Scorer(Metric metric, const double *y, const double *pred, const double *weight, std::size_t n)
    : metric_(metric), y_(y), pred_(pred), weight_(weight), n_(n) {
    check_weights(weight, n);
    if (is_additive(metric)) {
        terms_.resize(n);
        // Validates classes and probabilities for the classification terms.
        metrics::sample_terms(term_of(metric), y, pred, n, 0.5, terms_.data());
    } else if (metric != Metric::R2) {
        // Validate once on the whole data, so that a bad value fails here and
        // not in whichever subset happens to hold it.
        for (std::size_t i = 0; i < n; ++i) {
            // A NaN label is rejected too, since it differs from both classes.
            if (y[i] != 0.0 && y[i] != 1.0) throw std::invalid_argument("y must hold only the classes 0 and 1.");
            if (pred[i] < 0.0 || pred[i] > 1.0) throw std::invalid_argument("pred must lie in [0, 1].");
        }
    }
}

// Expects the caller to have put k rows into y_buf_ and pred_buf_, and into weight_buf_ when there
// are weights. Only the requested metric's output pointer is set, and value starts as NaN in case
// the engine writes nothing.
double Scorer::score_gathered(std::size_t k) {
    const double *w = weight_ ? weight_buf_.data() : nullptr;
    double value = kNaN;
    if (metric_ == Metric::R2) {
        metrics::RegressionOutputs out;
        out.r2 = &value;
        metrics::regression_by_group(y_buf_.data(), pred_buf_.data(), w, nullptr, k, 1, out);
    } else {
        metrics::ClassificationOutputs out;
        if (metric_ == Metric::AUC) out.auc = &value;
        if (metric_ == Metric::F1) out.f1 = &value;
        // F1 scores labels: pred holds 0/1 labels, which are their own
        // prediction under the threshold 0.5.
        metrics::classification_by_group(y_buf_.data(), pred_buf_.data(), nullptr, w, nullptr, k, 1, 0.5, out);
    }
    return value;
}

// Rows may come in any order, and a repeated row counts once per appearance. With terms 1 and 4
// and weights 3 and 1, an additive metric gives (3 + 4) / 4 = 1.75.
double Scorer::score_rows(const std::int64_t *rows, std::size_t k) {
    if (is_additive(metric_)) {
        Sum total, weight;
        for (std::size_t j = 0; j < k; ++j) {
            const auto i = static_cast<std::size_t>(rows[j]);
            const double w = weight_ ? weight_[i] : 1.0;
            total.add(w * terms_[i]);
            weight.add(w);
        }
        const double w = weight.value();
        // An empty subset, or one whose weights are all zero, has no mean and scores NaN.
        return (k > 0 && w != 0.0) ? total.value() / w : kNaN;
    }
    y_buf_.resize(k);
    pred_buf_.resize(k);
    if (weight_) weight_buf_.resize(k);
    for (std::size_t j = 0; j < k; ++j) {
        const auto i = static_cast<std::size_t>(rows[j]);
        y_buf_[j] = y_[i];
        pred_buf_[j] = pred_[i];
        if (weight_) weight_buf_[j] = weight_[i];
    }
    return score_gathered(k);
}

// A nonzero flag leaves the row out; flags must hold one entry for each of the n_ rows.
double Scorer::score_unflagged(const std::uint8_t *flags) {
    if (is_additive(metric_)) {
        // Branch-free over the flags (they follow no pattern): a flagged row adds zeros.
        Sum total, weight;
        std::size_t k = 0;
        for (std::size_t i = 0; i < n_; ++i) {
            const bool kept = flags[i] == 0;
            const double w = weight_ ? weight_[i] : 1.0;
            // Selected, not multiplied: 0 * inf would be NaN.
            total.add(kept ? w * terms_[i] : 0.0);
            weight.add(kept ? w : 0.0);
            // Counts kept rows, so that flagging every row ends in NaN below.
            k += kept;
        }
        const double w = weight.value();
        return (k > 0 && w != 0.0) ? total.value() / w : kNaN;
    }
    // Clearing keeps the capacity, so later calls seldom allocate.
    y_buf_.clear();
    pred_buf_.clear();
    weight_buf_.clear();
    for (std::size_t i = 0; i < n_; ++i) {
        if (flags[i]) continue;
        y_buf_.push_back(y_[i]);
        pred_buf_.push_back(pred_[i]);
        if (weight_) weight_buf_.push_back(weight_[i]);
    }
    return score_gathered(y_buf_.size());
}

// Reads order from its end, where the worst row stands, and writes out[a] for ks[a] in the
// caller's own sequence. Counts below 0 act as 0 and those above n_ as n_.
void Scorer::score_top(const std::int64_t *order, const std::int64_t *ks, std::size_t n_ks, double *out) {
    auto clamp = [this](std::int64_t k) {
        return static_cast<std::size_t>(std::clamp<std::int64_t>(k, 0, static_cast<std::int64_t>(n_)));
    };
    if (!is_additive(metric_)) {
        // The top rows in worst-first order, then each prefix scored on its own; AUC's prefixes share one sort
        // of the rows by score.
        std::vector<std::int64_t> top(n_);
        for (std::size_t j = 0; j < n_; ++j) top[j] = order[n_ - 1 - j];
        if (metric_ == Metric::AUC) {
            std::vector<std::size_t> counts(n_ks);
            for (std::size_t a = 0; a < n_ks; ++a) counts[a] = clamp(ks[a]);
            metrics::nested_prefix_auc(y_, pred_, weight_, top.data(), n_, counts.data(), n_ks, out);
            return;
        }
        for (std::size_t a = 0; a < n_ks; ++a) out[a] = score_rows(top.data(), clamp(ks[a]));
        return;
    }
    // One pass from the worst row down, stopping at each count in turn.
    std::vector<std::size_t> by_count(n_ks);
    // Visiting the counts in ascending order lets the sums only grow. For ks = {5, 2, 5} the
    // visits are 1, 0, 2: two rows are added for out[1], three more for out[0], and none for
    // out[2], which reads the same sums.
    std::iota(by_count.begin(), by_count.end(), std::size_t{0});
    std::stable_sort(by_count.begin(), by_count.end(),
                     [&](std::size_t a, std::size_t b) { return clamp(ks[a]) < clamp(ks[b]); });
    Sum total, weight;
    std::size_t taken = 0;
    for (const std::size_t a : by_count) {
        const std::size_t k = clamp(ks[a]);
        for (; taken < k; ++taken) {
            const auto i = static_cast<std::size_t>(order[n_ - 1 - taken]);
            const double w = weight_ ? weight_[i] : 1.0;
            total.add(w * terms_[i]);
            weight.add(w);
        }
        const double w = weight.value();
        out[a] = (k > 0 && w != 0.0) ? total.value() / w : kNaN;
    }
}

}  // namespace kelvra::subset_scoring
