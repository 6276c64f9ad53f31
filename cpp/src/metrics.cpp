#include "kelvra/metrics.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace kelvra::metrics {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// scikit-learn clips probabilities to [eps, 1 - eps] before taking the log,
// eps being the machine epsilon of float64.
constexpr double kEps = std::numeric_limits<double>::epsilon();

// Neumaier's compensated sum. A group can hold a million rows; plain
// left-to-right summation would then drift by up to ~1e-10 relative, more than
// the agreement we promise with numpy's pairwise sums.
struct Sum {
    double s = 0.0;
    double c = 0.0;
    void add(double x) {
        const double t = s + x;
        if (std::fabs(s) >= std::fabs(x)) {
            c += (s - t) + x;
        } else {
            c += (x - t) + s;
        }
        s = t;
    }
    // An infinite or NaN total poisons the compensation with NaN; the plain
    // total is then the right answer (inf stays inf).
    double value() const { return std::isfinite(s) ? s + c : s; }
};

std::string str(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.15g", v);
    return text;
}

void check_groups(const std::int64_t *group, std::size_t n, std::size_t n_groups) {
    if (group == nullptr) {
        if (n > 0 && n_groups == 0) {
            throw std::invalid_argument("n_groups must be at least 1 when rows are given without group labels.");
        }
        return;
    }
    const auto limit = static_cast<std::int64_t>(n_groups);
    for (std::size_t i = 0; i < n; ++i) {
        if (group[i] < 0 || group[i] >= limit) {
            throw std::invalid_argument("group labels must lie in 0..n_groups-1; found " +
                                        std::to_string(group[i]) + " with n_groups=" +
                                        std::to_string(n_groups) + ".");
        }
    }
}

void check_weights(const double *weight, std::size_t n) {
    if (weight == nullptr) return;
    for (std::size_t i = 0; i < n; ++i) {
        if (!(std::isfinite(weight[i]) && weight[i] >= 0.0)) {
            throw std::invalid_argument("weight must hold finite non-negative values; found " +
                                        str(weight[i]) + ".");
        }
    }
}

void check_binary(const char *name, const double *values, std::size_t n) {
    if (values == nullptr) return;
    for (std::size_t i = 0; i < n; ++i) {
        if (values[i] != 0.0 && values[i] != 1.0) {
            throw std::invalid_argument(std::string(name) + " must hold only the classes 0 and 1; found " +
                                        str(values[i]) + ".");
        }
    }
}

// NaN passes (it propagates into the metrics); values outside [0, 1] are no
// probabilities and are refused, as scikit-learn does.
void check_probabilities(const double *proba, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        if (proba[i] < 0.0 || proba[i] > 1.0) {
            throw std::invalid_argument("proba must hold probabilities in [0, 1]; found " + str(proba[i]) + ".");
        }
    }
}

inline std::size_t group_of(const std::int64_t *group, std::size_t i) {
    return group == nullptr ? 0 : static_cast<std::size_t>(group[i]);
}

inline double weight_of(const double *weight, std::size_t i) { return weight == nullptr ? 1.0 : weight[i]; }

inline double log_loss_term(double y, double p) {
    // Mirrors scikit-learn: the two-column form [1 - p, p] is clipped column
    // by column, so class 0 uses clip(1 - p) rather than 1 - clip(p).
    const double q = (y == 1.0) ? p : 1.0 - p;
    return -std::log(std::clamp(q, kEps, 1.0 - kEps));
}

inline double squared(double v) { return v * v; }

struct RegressionAccumulator {
    std::size_t rows = 0;
    Sum weight, squared_error, absolute_error;
    // Weighted running mean and sum of squared deviations (West, 1979): one
    // pass, stable, and exactly 0 for a constant target, which the R2 rule
    // for a target without spread needs.
    double running_weight = 0.0;
    double mean = 0.0;
    double deviation = 0.0;
};

struct ClassificationAccumulator {
    std::size_t rows = 0;
    Sum weight, positive, correct, predicted_positive, true_positive, log_loss, brier;
};

struct RankedRow {
    double score;
    double positive;  // weight when the row is of class 1, else 0
    double negative;  // weight when the row is of class 0, else 0
};

// Area under the weighted ROC curve of rows already sorted by descending score.
// Tied scores form one step of the curve, integrated as a trapezoid, which
// counts every tied positive/negative pair as half ordered.
double sorted_auc(const RankedRow *begin, const RankedRow *end) {
    double tp = 0.0, fp = 0.0, area = 0.0;
    const RankedRow *it = begin;
    while (it != end) {
        const double score = it->score;
        const double tp0 = tp, fp0 = fp;
        for (; it != end && it->score == score; ++it) {
            tp += it->positive;
            fp += it->negative;
        }
        area += (fp - fp0) * (tp + tp0) * 0.5;
    }
    return (tp > 0.0 && fp > 0.0) ? area / (tp * fp) : kNaN;
}

void auc_by_group(const double *y, const double *proba, const double *weight, const std::int64_t *group,
                  std::size_t n, std::size_t n_groups, double *auc) {
    // Counting sort of the rows by group, then a sort by score inside each
    // group: cheaper and more cache-friendly than one global sort. Rows of
    // zero weight take no part in the curve, as in scikit-learn.
    std::vector<std::size_t> start(n_groups + 1, 0);
    for (std::size_t i = 0; i < n; ++i) {
        if (weight_of(weight, i) > 0.0) ++start[group_of(group, i) + 1];
    }
    for (std::size_t g = 0; g < n_groups; ++g) start[g + 1] += start[g];

    std::vector<RankedRow> rows(start[n_groups]);
    std::vector<std::size_t> fill(start.begin(), start.end() - 1);
    std::vector<char> has_nan(n_groups, 0);
    for (std::size_t i = 0; i < n; ++i) {
        const double w = weight_of(weight, i);
        if (!(w > 0.0)) continue;
        const std::size_t g = group_of(group, i);
        if (std::isnan(proba[i])) has_nan[g] = 1;
        const bool positive = y[i] == 1.0;
        rows[fill[g]++] = RankedRow{proba[i], positive ? w : 0.0, positive ? 0.0 : w};
    }

    for (std::size_t g = 0; g < n_groups; ++g) {
        RankedRow *begin = rows.data() + start[g];
        RankedRow *end = rows.data() + start[g + 1];
        if (has_nan[g]) {  // no order exists; sorting NaN would be undefined
            auc[g] = kNaN;
            continue;
        }
        std::sort(begin, end, [](const RankedRow &a, const RankedRow &b) { return a.score > b.score; });
        auc[g] = sorted_auc(begin, end);
    }
}

}  // namespace

std::size_t infer_n_groups(const std::int64_t *group, std::size_t n) {
    std::int64_t top = -1;
    for (std::size_t i = 0; i < n; ++i) {
        if (group[i] < 0) {
            throw std::invalid_argument("group labels must be non-negative; found " + std::to_string(group[i]) +
                                        ".");
        }
        top = std::max(top, group[i]);
    }
    return static_cast<std::size_t>(top + 1);
}

void regression_by_group(const double *y, const double *pred, const double *weight, const std::int64_t *group,
                         std::size_t n, std::size_t n_groups, const RegressionOutputs &out) {
    check_groups(group, n, n_groups);
    check_weights(weight, n);

    std::vector<RegressionAccumulator> acc(n_groups);
    for (std::size_t i = 0; i < n; ++i) {
        RegressionAccumulator &a = acc[group_of(group, i)];
        const double w = weight_of(weight, i);
        const double yi = y[i];
        const double error = yi - pred[i];
        ++a.rows;
        a.weight.add(w);
        a.squared_error.add(w * error * error);
        a.absolute_error.add(w * std::fabs(error));
        if (w > 0.0) {
            a.running_weight += w;
            const double delta = yi - a.mean;
            a.mean += delta * (w / a.running_weight);
            a.deviation += w * delta * (yi - a.mean);
        } else {
            // A zero weight adds nothing, except that a non-finite target
            // still turns the sum into NaN, as the direct formula would.
            const double delta = yi - a.mean;
            a.deviation += w * delta * delta;
        }
    }

    for (std::size_t g = 0; g < n_groups; ++g) {
        const RegressionAccumulator &a = acc[g];
        const double total = a.weight.value();
        const bool defined = a.rows > 0 && total != 0.0;
        const double sse = a.squared_error.value();
        if (out.mse) out.mse[g] = defined ? sse / total : kNaN;
        if (out.mae) out.mae[g] = defined ? a.absolute_error.value() / total : kNaN;
        if (out.r2) {
            if (!defined || a.rows < 2) {
                out.r2[g] = kNaN;  // R2 needs at least two rows
            } else if (sse == 0.0) {
                out.r2[g] = 1.0;  // perfect prediction, even of a constant target
            } else if (a.deviation == 0.0) {
                out.r2[g] = 0.0;  // constant target predicted with errors
            } else {
                out.r2[g] = 1.0 - sse / a.deviation;
            }
        }
    }
}

void classification_by_group(const double *y, const double *proba, const double *label, const double *weight,
                             const std::int64_t *group, std::size_t n, std::size_t n_groups, double threshold,
                             const ClassificationOutputs &out) {
    check_groups(group, n, n_groups);
    check_weights(weight, n);
    check_binary("y", y, n);
    check_binary("label", label, n);
    check_probabilities(proba, n);

    std::vector<ClassificationAccumulator> acc(n_groups);
    for (std::size_t i = 0; i < n; ++i) {
        ClassificationAccumulator &a = acc[group_of(group, i)];
        const double w = weight_of(weight, i);
        const double yi = y[i];
        const double p = proba[i];
        // NaN is never above the threshold, as in numpy's comparison.
        const double predicted = label ? label[i] : (p > threshold ? 1.0 : 0.0);
        ++a.rows;
        a.weight.add(w);
        if (yi == 1.0) a.positive.add(w);
        if (predicted == yi) a.correct.add(w);
        if (predicted == 1.0) {
            a.predicted_positive.add(w);
            if (yi == 1.0) a.true_positive.add(w);
        }
        if (out.log_loss) a.log_loss.add(w * log_loss_term(yi, p));
        if (out.brier) a.brier.add(w * squared(yi - p));
    }

    for (std::size_t g = 0; g < n_groups; ++g) {
        const ClassificationAccumulator &a = acc[g];
        const double total = a.weight.value();
        const bool defined = a.rows > 0 && total != 0.0;
        if (out.acc) out.acc[g] = defined ? a.correct.value() / total : kNaN;
        if (out.f1) {
            const double denominator = a.positive.value() + a.predicted_positive.value();
            if (!defined) {
                out.f1[g] = kNaN;
            } else {
                // No positive row, true or predicted: scikit-learn's zero-division value.
                out.f1[g] = denominator == 0.0 ? 0.0 : 2.0 * a.true_positive.value() / denominator;
            }
        }
        if (out.log_loss) out.log_loss[g] = defined ? a.log_loss.value() / total : kNaN;
        if (out.brier) out.brier[g] = defined ? a.brier.value() / total : kNaN;
    }

    if (out.auc) auc_by_group(y, proba, weight, group, n, n_groups, out.auc);
}

void sample_terms(Term term, const double *y, const double *pred, std::size_t n, double threshold, double *out) {
    switch (term) {
        case Term::SquaredError:
            for (std::size_t i = 0; i < n; ++i) out[i] = squared(y[i] - pred[i]);
            return;
        case Term::AbsoluteError:
            for (std::size_t i = 0; i < n; ++i) out[i] = std::fabs(y[i] - pred[i]);
            return;
        case Term::Correct:
            check_binary("y", y, n);
            for (std::size_t i = 0; i < n; ++i) out[i] = ((pred[i] > threshold ? 1.0 : 0.0) == y[i]) ? 1.0 : 0.0;
            return;
        case Term::LogLoss:
            check_binary("y", y, n);
            check_probabilities(pred, n);
            for (std::size_t i = 0; i < n; ++i) out[i] = log_loss_term(y[i], pred[i]);
            return;
        case Term::Brier:
            check_binary("y", y, n);
            check_probabilities(pred, n);
            for (std::size_t i = 0; i < n; ++i) out[i] = squared(y[i] - pred[i]);
            return;
    }
    throw std::invalid_argument("unknown metric term.");
}

}  // namespace kelvra::metrics
