// Lowess engine; see kelvra/smoothing.hpp. Every sum is taken in the order
// statsmodels' implementation takes it, so that the fits agree with it to the
// last bit.
#include "kelvra/smoothing.hpp"
#include "kelvra/threads.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace kelvra::smoothing {

namespace {

// Window points one task covers: enough to outweigh handing it to a thread,
// so that small fits stay on the caller's thread.
constexpr std::size_t kPointsPerTask = 1 << 16;

// numpy's pairwise summation of a contiguous run, the order np.sum adds in.
double pairwise_sum(const double *a, std::size_t n) {
    if (n < 8) {
        double res = 0.0;
        for (std::size_t i = 0; i < n; ++i) res += a[i];
        return res;
    }
    if (n <= 128) {
        double r[8];
        for (std::size_t j = 0; j < 8; ++j) r[j] = a[j];
        std::size_t i = 8;
        for (; i < n - (n % 8); i += 8)
            for (std::size_t j = 0; j < 8; ++j) r[j] += a[i + j];
        double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) res += a[i];
        return res;
    }
    std::size_t n2 = n / 2;
    n2 -= n2 % 8;
    return pairwise_sum(a, n2) + pairwise_sum(a + n2, n - n2);
}

// The median as np.median gives it: the middle value, or the mean of the two.
double median(std::vector<double> values) {
    const std::size_t n = values.size();
    const std::size_t mid = n / 2;
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(mid), values.end());
    const double upper = values[mid];
    if (n % 2 == 1) return upper;
    const double lower = *std::max_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(mid));
    return (lower + upper) / 2.0;
}

// One point to fit: the first of its run of tied x values, the run's end and
// the window [left, left + k) of its k nearest neighbours.
struct FitPoint {
    std::size_t first, end, left;
};

// The window slides right while the point lies right of the middle of the
// window's two ends (ties stay left), and stops at the data's end.
std::vector<FitPoint> fit_points(const double *x, std::size_t n, std::size_t k) {
    std::vector<FitPoint> points;
    std::size_t left = 0, right = k;
    for (std::size_t i = 0; i < n;) {
        const double xval = x[i];
        while (right < n && xval > (x[left] + x[right]) / 2.0) {
            ++left;
            ++right;
        }
        std::size_t end = i + 1;
        while (end < n && x[end] == xval) ++end;
        points.push_back({i, end, left});
        i = end;
    }
    return points;
}

// Work space of the fits of one thread: weights and terms of up to kLanes
// windows of k points.
constexpr std::size_t kLanes = 4;

struct Scratch {
    explicit Scratch(std::size_t k) : weights(kLanes * k), terms(kLanes * k) {}
    std::vector<double> weights, terms;
};

// Sums of G runs of `width` terms, each added one term after the other from 0
// (the fit's own order), the G chains interleaved so that their additions
// overlap instead of waiting on each other.
template <std::size_t G>
void sums_in_order(const double *terms, std::size_t width, double *sums) {
    double acc[G] = {};
    for (std::size_t j = 0; j < width; ++j)
        for (std::size_t g = 0; g < G; ++g) acc[g] += terms[g * width + j];
    for (std::size_t g = 0; g < G; ++g) sums[g] = acc[g];
}

// The element-wise passes of a fit, built for AVX2 as well where the compiler
// can dispatch on the CPU: their divisions bound the fit's time, and wider
// vectors give the same results (no fused operations, lane by lane).
#if defined(__x86_64__) && defined(__GNUC__) && defined(__linux__)
#define KELVRA_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define KELVRA_VECTOR_CLONES
#endif

// Tricube weights of a window around `at`, times the robustness weights; the
// number of them above 1e-12.
KELVRA_VECTOR_CLONES
std::size_t tricube_weights(const double *xs, const double *rs, double at, double radius, std::size_t k,
                            double *w) {
    for (std::size_t j = 0; j < k; ++j) {
        const double distance = std::fabs(xs[j] - at) / radius;
        const double near = 1.0 - distance * distance * distance;
        w[j] = near * near * near * rs[j];
    }
    std::uint64_t nonzero = 0;  // as wide as a double, so that the count vectorises
    for (std::size_t j = 0; j < k; ++j) nonzero += static_cast<std::uint64_t>(w[j] > 1e-12);
    return static_cast<std::size_t>(nonzero);
}

// Weights divided by their total; the terms of the weighted mean of x.
KELVRA_VECTOR_CLONES
void normalised_weights(const double *xs, double total, std::size_t k, double *w, double *terms) {
    for (std::size_t j = 0; j < k; ++j) {
        w[j] /= total;
        terms[j] = w[j] * xs[j];
    }
}

// The terms of the weighted spread of x about its weighted mean.
KELVRA_VECTOR_CLONES
void spread_terms(const double *xs, const double *w, double mean_x, std::size_t k, double *terms) {
    for (std::size_t j = 0; j < k; ++j) {
        const double dev = xs[j] - mean_x;
        terms[j] = w[j] * (dev * dev);
    }
}

// The terms of the fit: each y times its weight in the local line's value at
// the fitted point.
KELVRA_VECTOR_CLONES
void projection_terms(const double *xs, const double *ys, const double *w, double mean_x, double lever,
                      double spread, std::size_t k, double *terms) {
    for (std::size_t j = 0; j < k; ++j) terms[j] = w[j] * (1.0 + lever * (xs[j] - mean_x) / spread) * ys[j];
}

// The local linear fits at the G points `points[0..G)`, each over its window
// of k points, with the robustness weights of the last pass. A window with
// fewer than two points of weight above 1e-12 (one x value only, whose radius
// is zero, among them) leaves the point's own y. The arithmetic of each fit
// is the single-point one: weights normalised by their pairwise sum, then
// weighted mean and spread of x, then the fit as the projection of y.
template <std::size_t G>
void local_fits(const double *x, const double *y, const double *robust, const FitPoint *points, std::size_t k,
                Scratch &scratch, double *fits) {
    double xval[G], mean_x[G], spread[G];
    bool enough[G];
    double *weights = scratch.weights.data();
    double *terms = scratch.terms.data();
    for (std::size_t g = 0; g < G; ++g) {
        const double *xs = x + points[g].left;
        double *w = weights + g * k;
        xval[g] = x[points[g].first];
        const double radius = std::fmax(xval[g] - xs[0], xs[k - 1] - xval[g]);
        enough[g] = tricube_weights(xs, robust + points[g].left, xval[g], radius, k, w) >= 2;
        normalised_weights(xs, pairwise_sum(w, k), k, w, terms + g * k);
    }
    sums_in_order<G>(terms, k, mean_x);
    for (std::size_t g = 0; g < G; ++g)
        spread_terms(x + points[g].left, weights + g * k, mean_x[g], k, terms + g * k);
    sums_in_order<G>(terms, k, spread);
    for (std::size_t g = 0; g < G; ++g) {
        const std::size_t left = points[g].left;
        projection_terms(x + left, y + left, weights + g * k, mean_x[g], xval[g] - mean_x[g],
                         std::fmax(spread[g], 1e-12), k, terms + g * k);
    }
    sums_in_order<G>(terms, k, fits);
    for (std::size_t g = 0; g < G; ++g)
        if (!enough[g]) fits[g] = y[points[g].first];
}

// Bisquare weights of the residuals over 6 x their median magnitude; with a
// zero median, every point off its fit gets weight 0 and every other 1.
void robustness_weights(const double *y, const double *fitted, std::size_t n, double *robust) {
    std::vector<double> residual(n);
    for (std::size_t j = 0; j < n; ++j) residual[j] = std::fabs(y[j] - fitted[j]);
    const double mid = median(residual);
    const double scale = 6.0 * mid;
    for (std::size_t j = 0; j < n; ++j) {
        double r = mid == 0.0 ? static_cast<double>(residual[j] > 0.0) : residual[j] / scale;
        if (r > 1.0) r = 1.0;
        const double near = 1.0 - r * r;
        robust[j] = near * near;
    }
}

}  // namespace

void lowess_sorted(const double *x, const double *y, std::size_t n, double frac, unsigned iterations,
                   double *fitted, unsigned n_threads) {
    if (n == 0) return;
    auto k = static_cast<std::size_t>(std::max(0.0, frac * static_cast<double>(n) + 1e-10));
    k = std::min(std::max<std::size_t>(k, 2), n);
    const std::vector<FitPoint> points = fit_points(x, n, k);
    std::vector<double> robust(n, 1.0);
    const std::size_t per_task = std::max<std::size_t>(1, kPointsPerTask / k / kLanes) * kLanes;
    const std::size_t n_tasks = (points.size() + per_task - 1) / per_task;
    for (unsigned pass = 0; pass <= iterations; ++pass) {
        threads::parallel_for(n_tasks, n_threads, [&](std::size_t task) {
            Scratch scratch(k);
            const std::size_t stop = std::min(points.size(), (task + 1) * per_task);
            std::size_t p = task * per_task;
            double fits[kLanes];
            for (; p + kLanes <= stop; p += kLanes) {
                local_fits<kLanes>(x, y, robust.data(), &points[p], k, scratch, fits);
                for (std::size_t g = 0; g < kLanes; ++g)
                    std::fill(fitted + points[p + g].first, fitted + points[p + g].end, fits[g]);
            }
            for (; p < stop; ++p) {
                local_fits<1>(x, y, robust.data(), &points[p], k, scratch, fits);
                std::fill(fitted + points[p].first, fitted + points[p].end, fits[0]);
            }
        });
        if (pass < iterations) robustness_weights(y, fitted, n, robust.data());
    }
}

}  // namespace kelvra::smoothing
