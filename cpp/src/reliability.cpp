// Aggregates of the reliability diagnostics; see kelvra/reliability.hpp.
#include "kelvra/reliability.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace kelvra::reliability {

std::size_t evaluate_intervals(const double *pred, const double *lower_offset,
                               const double *upper_offset, double q, const double *y,
                               std::size_t n, const IntervalOutputs &out) {
    std::size_t n_covered = 0;
    for (std::size_t i = 0; i < n; ++i) {
        // Same grouping as numpy's `pred + offset - q` and `pred + offset + q`.
        const double lower = (pred[i] + lower_offset[i]) - q;
        const double upper = (pred[i] + upper_offset[i]) + q;
        if (out.lower) out.lower[i] = lower;
        if (out.upper) out.upper[i] = upper;
        if (out.width) out.width[i] = std::fabs(upper - lower);
        if (y) {
            const double above = upper - y[i];
            const double below = lower - y[i];
            const bool covered = above >= 0.0 && below <= 0.0;
            n_covered += covered ? 1 : 0;
            if (out.covered) out.covered[i] = covered ? 1 : 0;
            if (out.uncovered && (above <= 0.0 || below >= 0.0))
                out.uncovered->push_back(static_cast<std::int64_t>(i));
        }
    }
    return n_covered;
}

void binned_mean(const double *col, const double *width, std::size_t n, std::size_t n_bins,
                 double lo, double hi, double fill, double *means, std::int64_t *counts) {
    if (n_bins == 0) return;
    // Edges computed exactly as the per-bin loop does (multiply, divide, add lo),
    // so that a bin's upper edge is bit-identical to the next bin's lower edge.
    const double range = hi - lo;
    const double nb = static_cast<double>(n_bins);
    std::vector<double> edges(n_bins + 1);
    for (std::size_t i = 0; i <= n_bins; ++i) edges[i] = lo + (static_cast<double>(i) * range) / nb;
    // The last edge is the maximum itself: lo + range can round below it (0.9899999999999999 for
    // a maximum of 0.99), which would leave the maximum out of every bin.
    edges[n_bins] = hi;

    // Infinite or NaN bounds give NaN edges, which cannot be searched by
    // position: such inputs take the plain scan over every bin instead.
    const bool ordered = std::none_of(edges.begin(), edges.end(), [](double e) { return std::isnan(e); });

    std::vector<double> sums(n_bins, 0.0);
    std::vector<std::int64_t> count(n_bins, 0);
    const auto add = [&](std::size_t b, std::size_t r) {
        sums[b] += width[r];
        ++count[b];
    };
    if (ordered && range > 0.0 && std::isfinite(range)) {
        // Guess the bin from the value, then step to the bin whose edges (the
        // exact ones above) hold it; the guess is off by at most one step or two
        // from rounding.
        const double scale = nb / range;
        const double first = edges.front(), last = edges.back();
        const auto top = static_cast<std::int64_t>(n_bins) - 1;
        for (std::size_t r = 0; r < n; ++r) {
            const double v = col[r];
            if (!(v > first && v <= last)) continue;  // also skips NaN
            auto b = static_cast<std::int64_t>((v - lo) * scale);
            b = std::clamp<std::int64_t>(b, 0, top);
            // No bound checks needed: edges[0] < v <= edges[n_bins] stops both
            // walks, which keeps the loop free of data-dependent branches.
            while (!(edges[b] < v)) --b;
            while (!(v <= edges[b + 1])) ++b;
            add(static_cast<std::size_t>(b), r);
        }
    } else {
        // Degenerate or non-finite range: test every bin by its definition.
        for (std::size_t r = 0; r < n; ++r) {
            const double v = col[r];
            for (std::size_t b = 0; b < n_bins; ++b) {
                if (edges[b] < v && v <= edges[b + 1]) {
                    add(b, r);
                    break;
                }
            }
        }
    }
    for (std::size_t b = 0; b < n_bins; ++b) {
        means[b] = count[b] > 0 ? sums[b] / static_cast<double>(count[b]) : fill;
        if (counts) counts[b] = count[b];
    }
}

}  // namespace kelvra::reliability
