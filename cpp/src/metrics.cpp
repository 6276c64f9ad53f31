#include "kelvra/metrics.hpp"
#include "kelvra/threads.hpp"
#include "kelvra/two_sum.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace kelvra::metrics {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// scikit-learn clips probabilities to [eps, 1 - eps] before taking the log,
// eps being the machine epsilon of float64.
constexpr double kEps = std::numeric_limits<double>::epsilon();

// Compensated sums: a group can hold a million rows.
using Sum = kelvra::TwoSum;

std::string str(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.15g", v);
    return text;
}

// The checks scan without branching on the data (a mispredicted branch per row
// would cost more than the metrics) and look for the culprit only on failure.
template <class Bad>
void check_each(const double *values, std::size_t n, Bad bad, const std::string &message) {
    bool any = false;
    for (std::size_t i = 0; i < n; ++i) any |= bad(values[i]);
    if (!any) return;
    const double *culprit = std::find_if(values, values + n, bad);
    throw std::invalid_argument(message + str(*culprit) + ".");
}

void check_groups(const std::int64_t *group, std::size_t n, std::size_t n_groups) {
    if (group == nullptr) {
        if (n > 0 && n_groups == 0) {
            throw std::invalid_argument("n_groups must be at least 1 when rows are given without group labels.");
        }
        return;
    }
    // One unsigned comparison also catches negative labels.
    bool any = false;
    for (std::size_t i = 0; i < n; ++i) any |= static_cast<std::uint64_t>(group[i]) >= n_groups;
    if (!any) return;
    const std::int64_t *culprit = std::find_if(
        group, group + n, [n_groups](std::int64_t g) { return static_cast<std::uint64_t>(g) >= n_groups; });
    throw std::invalid_argument("group labels must lie in 0..n_groups-1; found " + std::to_string(*culprit) +
                                " with n_groups=" + std::to_string(n_groups) + ".");
}

// The largest weight (0 without weights), found in the same scan as the check.
double check_weights(const double *weight, std::size_t n) {
    if (weight == nullptr) return 0.0;
    const auto bad = [](double w) { return !((w >= 0.0) & (w <= std::numeric_limits<double>::max())); };
    bool any = false;
    double top = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        any |= bad(weight[i]);
        top = std::max(top, weight[i]);
    }
    if (any) check_each(weight, n, bad, "weight must hold finite non-negative values; found ");
    return top;
}

// Weights whose largest lies beyond these bounds are read in a power-of-two
// unit of their own: summed over a few thousand rows, weights near 1e306
// overflow, and products of weights near 1e-306 with ordinary terms fall into
// the subnormals, where they lose digits. Ordinary weights are read as given.
constexpr double kLargestPlainWeight = 0x1p400;
constexpr double kSmallestPlainWeight = 0x1p-400;

// `weight`, or when its largest `top` lies beyond the bounds above, a copy held
// in `scaled` divided by the power of two that brings the largest into
// [0.5, 1). Every metric is a ratio of weighted sums, and the division is
// exact: the metrics are those of the weights as given, to the bit.
const double *in_plain_unit(const double *weight, std::size_t n, double top, std::vector<double> &scaled) {
    if (weight == nullptr || !(top > 0.0) || (top >= kSmallestPlainWeight && top <= kLargestPlainWeight)) {
        return weight;
    }
    const int exponent = std::ilogb(top) + 1;
    scaled.resize(n);
    if (-exponent <= std::numeric_limits<double>::max_exponent - 1) {
        // A product with an exact power of two is rounded once, as ldexp is, at a fraction of its cost.
        const double factor = std::ldexp(1.0, -exponent);
        for (std::size_t i = 0; i < n; ++i) scaled[i] = weight[i] * factor;
    } else {
        // The factor of subnormal weights lies beyond the largest float.
        for (std::size_t i = 0; i < n; ++i) scaled[i] = std::ldexp(weight[i], -exponent);
    }
    return scaled.data();
}

void check_binary(const char *name, const double *values, std::size_t n) {
    if (values == nullptr) return;
    check_each(values, n, [](double v) { return (v != 0.0) & (v != 1.0); },
               std::string(name) + " must hold only the classes 0 and 1; found ");
}

// NaN passes (it propagates into the metrics); values outside [0, 1] are no
// probabilities and are refused, as scikit-learn does.
void check_probabilities(const double *proba, std::size_t n) {
    check_each(proba, n, [](double p) { return (p < 0.0) | (p > 1.0); },
               "proba must hold probabilities in [0, 1]; found ");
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
    // Kept of the targets less the group's first one of positive weight: far
    // from zero (a target of 1e12 with a spread of 1), the running mean's own
    // rounding would otherwise swamp the deviations it is subtracted from.
    // Rows of weight 0 before it add 0 (or NaN) whatever the shift.
    double shift = 0.0;
    double running_weight = 0.0;
    double mean = 0.0;
    double deviation = 0.0;
};

struct ClassificationAccumulator {
    std::size_t rows = 0;
    Sum weight, positive, correct, predicted_positive, true_positive, log_loss, brier;
};

// A row of positive weight on the ROC curve: its score as an order-preserving
// integer key (integer keys radix-sort fast and compare exactly) and its
// weight, signed by class (+ for class 1, - for class 0).
struct RankedRow {
    std::uint64_t key;
    double weight;
};

inline std::uint64_t order_key(double score) {
    score += 0.0;  // -0.0 becomes +0.0, so the two zeros tie as they compare equal
    std::uint64_t bits;
    std::memcpy(&bits, &score, sizeof bits);
    return (bits >> 63) ? ~bits : (bits | (std::uint64_t{1} << 63));
}

// Ascending LSD radix sort on the key, one byte per pass; passes where every
// row shares the byte are skipped. Rows of one group fit the cache, so this
// beats a comparison sort.
// Runs shorter than this sort faster by comparison (not stable: rows of equal keys may trade places).
constexpr std::size_t kRadixFrom = 64;

template <class Row>
void sort_by_key(Row *rows, Row *scratch, std::size_t n) {
    // Short runs sort faster by comparison; the 32-bit counters below bound the other end.
    if (n < kRadixFrom || n > 0xFFFFFFFFu) {
        std::sort(rows, rows + n, [](const Row &a, const Row &b) { return a.key < b.key; });
        return;
    }
    std::uint32_t counts[8][256] = {};
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t key = rows[i].key;
        for (int d = 0; d < 8; ++d) ++counts[d][(key >> (8 * d)) & 0xFF];
    }
    Row *src = rows, *dst = scratch;
    for (int d = 0; d < 8; ++d) {
        const int shift = 8 * d;
        if (counts[d][(src[0].key >> shift) & 0xFF] == n) continue;
        // Two independent runs: the first half fills each bucket from its
        // front, the second half, walked backwards, from its back. Both keep
        // their rows in order, so the pass stays stable, and the two chains of
        // bucket updates overlap instead of waiting on each other.
        std::size_t head[256], tail[256];
        std::size_t running = 0;
        for (int b = 0; b < 256; ++b) {
            head[b] = running;
            running += counts[d][b];
            tail[b] = running;
        }
        const std::size_t half = n / 2;
        for (std::size_t i = 0; i < half; ++i) {
            const Row front = src[i], back = src[n - 1 - i];
            dst[head[(front.key >> shift) & 0xFF]++] = front;
            dst[--tail[(back.key >> shift) & 0xFF]] = back;
        }
        if (n % 2 != 0) dst[head[(src[half].key >> shift) & 0xFF]++] = src[half];
        std::swap(src, dst);
    }
    if (src != rows) std::copy(src, src + n, rows);
}

// Area under the weighted ROC curve of rows sorted by ascending score: every
// positive/negative pair counts its weight product when the positive scores
// higher and half of it when they tie. This is exactly the trapezoidal area
// of the ROC curve whose steps are the distinct scores.
//
// The weights enter scaled by `scale`, a power of two that brings the group's
// largest near 1: the area multiplies two of them, which would overflow from
// about 1e154 and vanish below about 1e-162, while the ratio is unchanged by
// the exact scaling.
//
// The area is the ordered pairs' weight over the weight of the ordered and the
// misordered pairs together (both with half of the tied ones), not over p * q:
// the two denominators are equal, but the pairs' sum rounds apart from the
// product, so that a curve without a misordered pair came out 1 plus or minus
// a rounding, above 1 in some units of the weights. This way it is exactly 1
// (and one without an ordered pair exactly 0), and never outside [0, 1].
double pair_area(double ordered, double misordered) {
    const double total = ordered + misordered;
    return total > 0.0 ? ordered / total : kNaN;
}

double sorted_auc(const RankedRow *rows, std::size_t n, double scale) {
    Sum ordered, misordered, positives_below, negatives_below;
    std::size_t i = 0;
    while (i < n) {
        const std::uint64_t key = rows[i].key;
        double tied_positive = 0.0, tied_negative = 0.0;
        for (; i < n && rows[i].key == key; ++i) {
            tied_positive += std::max(rows[i].weight * scale, 0.0);
            tied_negative += std::max(-rows[i].weight * scale, 0.0);
        }
        ordered.add(tied_positive * (negatives_below.value() + 0.5 * tied_negative));
        misordered.add(tied_negative * (positives_below.value() + 0.5 * tied_positive));
        positives_below.add(tied_positive);
        negatives_below.add(tied_negative);
    }
    const double p = positives_below.value(), q = negatives_below.value();
    return (p > 0.0 && q > 0.0) ? pair_area(ordered.value(), misordered.value()) : kNaN;
}

void auc_by_group(const double *y, const double *proba, const double *weight, const std::int64_t *group,
                  std::size_t n, std::size_t n_groups, double *auc) {
    // Counting sort of the rows by group, then a sort by score inside each
    // group. Rows of zero weight take no part in the curve, as in scikit-learn.
    std::vector<std::size_t> start(n_groups + 1, 0);
    for (std::size_t i = 0; i < n; ++i) {
        if (weight_of(weight, i) > 0.0) ++start[group_of(group, i) + 1];
    }
    for (std::size_t g = 0; g < n_groups; ++g) start[g + 1] += start[g];

    // Default-initialised (not zeroed): every slot is written below.
    std::unique_ptr<RankedRow[]> rows(new RankedRow[start[n_groups]]);
    std::size_t largest = 0;
    for (std::size_t g = 0; g < n_groups; ++g) largest = std::max(largest, start[g + 1] - start[g]);
    std::vector<std::size_t> fill(start.begin(), start.end() - 1);
    std::vector<char> has_nan(n_groups, 0);
    std::vector<double> largest_weight(weight == nullptr ? 0 : n_groups, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t g = group_of(group, i);
        if (std::isnan(proba[i])) has_nan[g] = 1;  // even at zero weight, as 0 * NaN is NaN elsewhere
        const double w = weight_of(weight, i);
        if (!(w > 0.0)) continue;
        if (weight != nullptr) largest_weight[g] = std::max(largest_weight[g], w);
        rows[fill[g]++] = RankedRow{order_key(proba[i]), y[i] == 1.0 ? w : -w};
    }

    std::unique_ptr<RankedRow[]> scratch(new RankedRow[largest]);
    for (std::size_t g = 0; g < n_groups; ++g) {
        const std::size_t size = start[g + 1] - start[g];
        if (has_nan[g]) {  // NaN has no rank: the curve is undefined
            auc[g] = kNaN;
            continue;
        }
        sort_by_key(rows.get() + start[g], scratch.get(), size);
        // The exponent is held at -1023 or above, where the factor 2^-e is still finite.
        const double scale = weight != nullptr && largest_weight[g] > 0.0
                                 ? std::ldexp(1.0, -std::max(std::ilogb(largest_weight[g]), -1023))
                                 : 1.0;
        auc[g] = sorted_auc(rows.get() + start[g], size, scale);
    }
}

// A row of positive weight on the ROC curves of nested prefixes: as RankedRow, and the first of the sorted
// prefix lengths whose rows it is among (it is among every longer one too).
struct PrefixRankedRow {
    std::uint64_t key;
    double weight;
    std::size_t first;
};

}  // namespace

void nested_prefix_auc(const double *y, const double *proba, const double *weight, const std::int64_t *rows,
                       std::size_t n_rows, const std::size_t *ks, std::size_t n_ks, double *out) {
    // The prefix lengths in ascending order, each once (clamped to the rows).
    std::vector<std::size_t> levels(ks, ks + n_ks);
    for (std::size_t &k : levels) k = std::min(k, n_rows);
    std::sort(levels.begin(), levels.end());
    levels.erase(std::unique(levels.begin(), levels.end()), levels.end());
    const std::size_t n_levels = levels.size();

    // Per level: the rows of positive weight, the largest weight and whether a score is NaN among its rows (as
    // auc_by_group reads them: even at zero weight).
    std::vector<std::size_t> counted(n_levels, 0);
    std::vector<double> largest(n_levels, 0.0);
    std::vector<char> has_nan(n_levels, 0);
    std::vector<PrefixRankedRow> ranked;
    ranked.reserve(n_rows);
    {
        std::size_t level = 0, count = 0;
        double top = 0.0;
        bool nan_seen = false;
        for (std::size_t j = 0; j <= n_rows; ++j) {
            for (; level < n_levels && levels[level] == j; ++level) {
                counted[level] = count;
                largest[level] = top;
                has_nan[level] = nan_seen;
            }
            if (j == n_rows || level == n_levels) break;  // the rows past the longest prefix count nowhere
            const auto i = static_cast<std::size_t>(rows[j]);
            if (std::isnan(proba[i])) nan_seen = true;
            const double w = weight_of(weight, i);
            if (!(w > 0.0)) continue;
            if (weight != nullptr) top = std::max(top, w);
            ++count;
            ranked.push_back(PrefixRankedRow{order_key(proba[i]), y[i] == 1.0 ? w : -w, level});
        }
    }
    std::vector<double> scale(n_levels, 1.0);
    for (std::size_t l = 0; l < n_levels; ++l) {
        if (weight != nullptr && largest[l] > 0.0) scale[l] = std::ldexp(1.0, -std::max(std::ilogb(largest[l]), -1023));
    }

    // Every row sorted once, stably: a prefix's rows come in the order a stable sort of them alone gives, and
    // each curve below sums its tied rows in that order, as sorted_auc does.
    std::vector<double> value(n_levels, kNaN);
    if (ranked.size() >= kRadixFrom) {
        std::unique_ptr<PrefixRankedRow[]> scratch(new PrefixRankedRow[ranked.size()]);
        sort_by_key(ranked.data(), scratch.get(), ranked.size());
        std::vector<Sum> ordered(n_levels), misordered(n_levels), positives_below(n_levels), negatives_below(n_levels);
        std::vector<double> tied_positive(n_levels, 0.0), tied_negative(n_levels, 0.0);
        const std::size_t m = ranked.size();
        std::size_t i = 0;
        while (i < m) {
            const std::uint64_t key = ranked[i].key;
            std::size_t from = n_levels;
            for (; i < m && ranked[i].key == key; ++i) {
                const std::size_t first = ranked[i].first;
                const double w = ranked[i].weight;
                from = std::min(from, first);
                for (std::size_t l = first; l < n_levels; ++l) {
                    tied_positive[l] += std::max(w * scale[l], 0.0);
                    tied_negative[l] += std::max(-w * scale[l], 0.0);
                }
            }
            // The levels holding a row of this score (every one from the first such): the others never saw it.
            for (std::size_t l = from; l < n_levels; ++l) {
                ordered[l].add(tied_positive[l] * (negatives_below[l].value() + 0.5 * tied_negative[l]));
                misordered[l].add(tied_negative[l] * (positives_below[l].value() + 0.5 * tied_positive[l]));
                positives_below[l].add(tied_positive[l]);
                negatives_below[l].add(tied_negative[l]);
                tied_positive[l] = tied_negative[l] = 0.0;
            }
        }
        for (std::size_t l = 0; l < n_levels; ++l) {
            const double p = positives_below[l].value(), q = negatives_below[l].value();
            value[l] = (p > 0.0 && q > 0.0) ? pair_area(ordered[l].value(), misordered[l].value()) : kNaN;
        }
    }
    std::vector<double> y_buf, proba_buf, weight_buf;
    for (std::size_t l = 0; l < n_levels; ++l) {
        if (has_nan[l]) {
            value[l] = kNaN;  // NaN has no rank: the curve is undefined
        } else if (counted[l] < kRadixFrom) {
            // A short prefix is sorted by comparison, whose order of tied rows (and so the rounding of their
            // weighted sums) is its own: scored as gathered.
            const std::size_t k = levels[l];
            y_buf.resize(k);
            proba_buf.resize(k);
            if (weight != nullptr) weight_buf.resize(k);
            for (std::size_t j = 0; j < k; ++j) {
                const auto i = static_cast<std::size_t>(rows[j]);
                y_buf[j] = y[i];
                proba_buf[j] = proba[i];
                if (weight != nullptr) weight_buf[j] = weight[i];
            }
            auc_by_group(y_buf.data(), proba_buf.data(), weight != nullptr ? weight_buf.data() : nullptr, nullptr, k,
                         1, &value[l]);
        }
    }
    for (std::size_t a = 0; a < n_ks; ++a) {
        const std::size_t k = std::min(ks[a], n_rows);
        out[a] = value[static_cast<std::size_t>(std::lower_bound(levels.begin(), levels.end(), k) - levels.begin())];
    }
}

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
    const double largest_weight = check_weights(weight, n);
    std::vector<double> scaled_weight;
    weight = in_plain_unit(weight, n, largest_weight, scaled_weight);
    if (pred == nullptr && out.r2 != nullptr && n > 0) {
        throw std::invalid_argument("R2 needs the targets and predictions.");
    }

    // The target's spread costs a division per row: only R2 needs it.
    const bool spread = out.r2 != nullptr;
    const bool absolute = out.mae != nullptr;
    const bool squares = out.mse != nullptr || spread;
    std::vector<RegressionAccumulator> acc(n_groups);
    auto add_row = [&](RegressionAccumulator &a, std::size_t i) {
        const double w = weight_of(weight, i);
        const double yi = y[i];
        const double error = pred != nullptr ? yi - pred[i] : yi;
        ++a.rows;
        // Unweighted rows: the total weight is the row count, summed exactly below.
        if (weight != nullptr) a.weight.add(w);
        if (squares) a.squared_error.add(w * error * error);
        if (absolute) a.absolute_error.add(w * std::fabs(error));
        if (!spread) return;
        if (w > 0.0 && a.running_weight == 0.0) a.shift = yi;
        const double shifted = yi - a.shift;
        if (w > 0.0) {
            a.running_weight += w;
            const double delta = shifted - a.mean;
            a.mean += delta * (w / a.running_weight);
            a.deviation += w * delta * (shifted - a.mean);
        } else {
            // A zero weight adds nothing, except that a non-finite target
            // still turns the sum into NaN, as the direct formula would.
            const double delta = shifted - a.mean;
            a.deviation += w * delta * delta;
        }
    };
    if (group == nullptr && n_groups == 1) {
        // One group: its sums live in a local the compiler keeps in registers
        // (stores into the vector could alias the inputs and are redone per row).
        RegressionAccumulator a;
        for (std::size_t i = 0; i < n; ++i) add_row(a, i);
        acc[0] = a;
    } else {
        for (std::size_t i = 0; i < n; ++i) add_row(acc[group_of(group, i)], i);
    }

    for (std::size_t g = 0; g < n_groups; ++g) {
        const RegressionAccumulator &a = acc[g];
        const double total = weight != nullptr ? a.weight.value() : static_cast<double>(a.rows);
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
    const double largest_weight = check_weights(weight, n);
    check_binary("y", y, n);
    check_binary("label", label, n);
    check_probabilities(proba, n);
    std::vector<double> scaled_weight;
    weight = in_plain_unit(weight, n, largest_weight, scaled_weight);

    const bool additive = out.acc || out.f1 || out.log_loss || out.brier;
    std::vector<ClassificationAccumulator> acc(additive ? n_groups : 0);
    for (std::size_t i = 0; additive && i < n; ++i) {
        ClassificationAccumulator &a = acc[group_of(group, i)];
        const double w = weight_of(weight, i);
        const double yi = y[i];
        const double p = proba[i];
        // NaN is never above the threshold, as in numpy's comparison.
        const double predicted = label ? label[i] : (p > threshold ? 1.0 : 0.0);
        // Classes and labels are 0 or 1, so products select without branching.
        ++a.rows;
        if (weight != nullptr) a.weight.add(w);
        if (out.acc) a.correct.add(predicted == yi ? w : 0.0);
        if (out.f1) {
            a.positive.add(w * yi);
            a.predicted_positive.add(w * predicted);
            a.true_positive.add(w * predicted * yi);
        }
        if (out.log_loss) a.log_loss.add(w * log_loss_term(yi, p));
        if (out.brier) a.brier.add(w * squared(yi - p));
    }

    for (std::size_t g = 0; additive && g < n_groups; ++g) {
        const ClassificationAccumulator &a = acc[g];
        const double total = weight != nullptr ? a.weight.value() : static_cast<double>(a.rows);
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

void metric_by_layers(LayerMetric metric, const double *y, const double *score, const std::int64_t *const *labels,
                      std::size_t n, std::size_t n_layers, const std::size_t *n_groups, double *out) {
    std::vector<std::size_t> offset(n_layers + 1, 0);
    for (std::size_t l = 0; l < n_layers; ++l) offset[l + 1] = offset[l] + n_groups[l];
    const bool classification = metric != LayerMetric::MSE && metric != LayerMetric::MAE && metric != LayerMetric::R2;
    if (classification) {  // once here rather than once per layer
        check_binary("y", y, n);
        if (metric == LayerMetric::ACC || metric == LayerMetric::F1) {
            check_binary("label", score, n);
        } else {
            check_probabilities(score, n);
        }
    }
    threads::parallel_for(n_layers, 0, [&](std::size_t l) {
                const std::int64_t *group = labels[l];
                double *values = out + offset[l];
                check_groups(group, n, n_groups[l]);
                RegressionOutputs reg;
                ClassificationOutputs cls;
                switch (metric) {
                    case LayerMetric::MSE: reg.mse = values; break;
                    case LayerMetric::MAE: reg.mae = values; break;
                    case LayerMetric::R2: reg.r2 = values; break;
                    case LayerMetric::ACC: cls.acc = values; break;
                    case LayerMetric::AUC: cls.auc = values; break;
                    case LayerMetric::F1: cls.f1 = values; break;
                    case LayerMetric::LogLoss: cls.log_loss = values; break;
                    case LayerMetric::Brier: cls.brier = values; break;
                }
                if (!classification) {
                    regression_by_group(y, score, nullptr, group, n, n_groups[l], reg);
                } else {
                    const bool labelled = metric == LayerMetric::ACC || metric == LayerMetric::F1;
                    classification_by_group(y, score, labelled ? score : nullptr, nullptr, group, n, n_groups[l],
                                            0.5, cls);
                }
    });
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
