// Fibre-mean sweeps over an n-dimensional table (see kelvra/purify.hpp).
//
// For axis i the table is viewed as (outer, len, inner) with outer the product
// of the extents before i and inner the product of those after it. The fibre at
// (o, j) runs over k in [0, len) at cells (o * len + k) * inner + j, and its
// marginal entry sits at o * inner + j. Walking k in the middle loop keeps the
// inner loop contiguous, so every axis streams through memory in order.
#include "kelvra/purify.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace kelvra::purify {

namespace {

struct AxisView {
    std::int64_t outer = 1;
    std::int64_t len = 1;
    std::int64_t inner = 1;
};

// Splits the extents around one axis. For shape {2, 3, 4} and axis 1 this gives outer 2, len 3 and
// inner 4, so neighbours along the axis lie 4 cells apart. The first axis keeps outer at 1 and the
// last keeps inner at 1, the empty product.
AxisView view_of(const std::vector<std::int64_t> &shape, std::size_t axis) {
    AxisView v;
    for (std::size_t d = 0; d < shape.size(); ++d) {
        if (d < axis) v.outer *= shape[d];
        if (d > axis) v.inner *= shape[d];
    }
    v.len = shape[axis];
    return v;
}

// An extent of at least 1 keeps len from being zero where fibre_means divides by it, and gives
// each axis at least one fibre.
void check_shape(const std::vector<std::int64_t> &shape) {
    if (shape.empty()) throw std::invalid_argument("the table needs at least one axis.");
    for (auto s : shape) {
        if (s < 1) throw std::invalid_argument("every extent of the table must be at least 1.");
    }
}

// Fibre means of one axis into `means` (outer * inner entries).
void fibre_means(const double *table, const double *weight, const AxisView &v, std::vector<double> &means,
                 std::vector<double> &sum_v, std::vector<double> &sum_wv, std::vector<double> &sum_w) {
    // The buffers are shared between axes of different sizes, so they are sized again on each
    // call. The three sums are only resized here, because they are cleared for each outer block
    // below.
    means.assign(static_cast<std::size_t>(v.outer * v.inner), 0.0);
    sum_v.resize(static_cast<std::size_t>(v.inner));
    sum_wv.resize(static_cast<std::size_t>(v.inner));
    sum_w.resize(static_cast<std::size_t>(v.inner));
    for (std::int64_t o = 0; o < v.outer; ++o) {
        std::fill(sum_v.begin(), sum_v.end(), 0.0);
        std::fill(sum_wv.begin(), sum_wv.end(), 0.0);
        std::fill(sum_w.begin(), sum_w.end(), 0.0);
        for (std::int64_t k = 0; k < v.len; ++k) {
            const std::int64_t base = (o * v.len + k) * v.inner;
            const double *row = table + base;
            if (weight) {
                const double *wrow = weight + base;
                for (std::int64_t j = 0; j < v.inner; ++j) {
                    sum_v[j] += row[j];
                    sum_wv[j] += wrow[j] * row[j];
                    sum_w[j] += wrow[j];
                }
            } else {
                for (std::int64_t j = 0; j < v.inner; ++j) sum_v[j] += row[j];
            }
        }
        double *out = means.data() + o * v.inner;
        for (std::int64_t j = 0; j < v.inner; ++j) {
            // A fibre whose weights sum to zero falls back to its plain mean, which avoids a
            // division by zero: values 2 and 4 with weights 0 and 0 give 3. With weights 1 and 3
            // the mean is 14 / 4 = 3.5.
            if (weight && sum_w[j] > 0.0) {
                out[j] = sum_wv[j] / sum_w[j];
            } else {
                out[j] = sum_v[j] / static_cast<double>(v.len);
            }
        }
    }
}

}  // namespace

// The comparison inside std::max is false for NaN, so measure would pass over a NaN mean; purify
// therefore calls this before its first reading. A null weight means an unweighted table.
void require_finite(const double *table, const double *weight, std::int64_t size) {
    for (std::int64_t c = 0; c < size; ++c) {
        if (!std::isfinite(table[c])) throw std::invalid_argument("the table holds a non-finite value.");
    }
    if (weight) {
        for (std::int64_t c = 0; c < size; ++c) {
            if (!std::isfinite(weight[c])) throw std::invalid_argument("the weights hold a non-finite value.");
        }
    }
}

// Returns the largest absolute fibre mean over all axes and leaves the table as it is.
double measure(const double *table, const double *weight, const std::vector<std::int64_t> &shape) {
    check_shape(shape);
    std::vector<double> means, sv, swv, sw;
    double worst = -INFINITY;
    for (std::size_t axis = 0; axis < shape.size(); ++axis) {
        fibre_means(table, weight, view_of(shape, axis), means, sv, swv, sw);
        for (double m : means) worst = std::max(worst, std::fabs(m));
    }
    return worst;
}

// Moves the fibre means of each axis in turn out of the table and into that axis's marginal. Each
// axis works on the table the previous one left, so a later axis can disturb means already removed
// when weights are uneven. Unweighted rows {1, 3} and {5, 7} give {3, 5} for axis 0, leaving {-2,
// -2} and {2, 2}; axis 1 then takes {-2, 2} and leaves zeros.
void sweep(double *table, const double *weight, const std::vector<std::int64_t> &shape,
           const std::vector<double *> &marginals) {
    check_shape(shape);
    if (marginals.size() != shape.size()) throw std::invalid_argument("one marginal per axis is needed.");
    std::vector<double> means, sv, swv, sw;
    for (std::size_t axis = 0; axis < shape.size(); ++axis) {
        const AxisView v = view_of(shape, axis);
        fibre_means(table, weight, v, means, sv, swv, sw);
        double *marg = marginals[axis];
        for (std::int64_t o = 0; o < v.outer; ++o) {
            const double *m = means.data() + o * v.inner;
            double *mo = marg + o * v.inner;
            // Marginals accumulate across sweeps, so the caller sets their starting values. The
            // amount added here is subtracted from every cell of the fibre, which keeps table plus
            // marginals unchanged up to rounding.
            for (std::int64_t j = 0; j < v.inner; ++j) mo[j] += m[j];
            for (std::int64_t k = 0; k < v.len; ++k) {
                double *row = table + (o * v.len + k) * v.inner;
                for (std::int64_t j = 0; j < v.inner; ++j) row[j] -= m[j];
            }
        }
    }
}

Outcome purify(double *table, const double *weight, const std::vector<std::int64_t> &shape,
               const std::vector<double *> &marginals, double tol, std::int64_t max_sweeps) {
    // The arguments and values are checked before the first sweep, so a rejected input leaves
    // table and marginals untouched.
    check_shape(shape);
    // The negated comparison also rejects NaN.
    if (!(tol > 0.0) || !std::isfinite(tol)) throw std::invalid_argument("tol must be a finite number above 0.");
    if (max_sweeps < 0) throw std::invalid_argument("max_sweeps must not be negative.");
    if (marginals.size() != shape.size()) throw std::invalid_argument("one marginal per axis is needed.");
    std::int64_t size = 1;
    for (auto s : shape) size *= s;
    require_finite(table, weight, size);

    Outcome out;
    for (;;) {
        // Measuring comes before the sweep limit is tested, so the last permitted sweep is still
        // judged, and max_sweeps 0 takes one reading without changing the table.
        const double m = measure(table, weight, shape);
        out.measures.push_back(m);
        if (m < tol) {
            out.converged = true;
            break;
        }
        if (out.n_sweeps >= max_sweeps) break;
        sweep(table, weight, shape, marginals);
        ++out.n_sweeps;
    }
    return out;
}

}  // namespace kelvra::purify
