// Two-sample distances: PSI, first Wasserstein, Kolmogorov-Smirnov, energy.
//
// The one-dimensional measures all rest on sorted samples, so the dominant cost
// is sorting; an LSD radix sort on the IEEE bit patterns does that in a few
// linear passes.  The energy distance of several columns sums the Euclidean
// norms of all pairs block by block, so memory stays linear in the row counts.
#include "kelvra/distance.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace kelvra::distance {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// ---------------------------------------------------------------- threads

unsigned resolve_threads(unsigned requested, std::size_t tasks) {
    unsigned t = requested ? requested : std::max(1u, std::thread::hardware_concurrency());
    if (tasks < t) t = static_cast<unsigned>(std::max<std::size_t>(tasks, 1));
    return t;
}

// Runs body(task) for task in [0, n_tasks) on a small pool; tasks are handed
// out one at a time so that uneven tasks balance.  The first exception thrown
// by a task is re-thrown here after all workers have stopped.
template <class Body>
void parallel_for(std::size_t n_tasks, unsigned n_threads, Body body) {
    unsigned t = resolve_threads(n_threads, n_tasks);
    if (t <= 1) {
        for (std::size_t i = 0; i < n_tasks; ++i) body(i);
        return;
    }
    std::atomic<std::size_t> next{0};
    std::exception_ptr error;
    std::mutex error_lock;
    auto work = [&]() {
        try {
            for (std::size_t i; (i = next.fetch_add(1)) < n_tasks;) body(i);
        } catch (...) {
            std::lock_guard<std::mutex> guard(error_lock);
            if (!error) error = std::current_exception();
            next.store(n_tasks);
        }
    };
    std::vector<std::thread> pool;
    pool.reserve(t - 1);
    for (unsigned k = 1; k < t; ++k) pool.emplace_back(work);
    work();
    for (auto &th : pool) th.join();
    if (error) std::rethrow_exception(error);
}

// ---------------------------------------------------------------- summation

// Neumaier's compensated sum: the distances add many small terms of mixed size.
struct CompensatedSum {
    double sum = 0.0, carry = 0.0;
    void add(double v) {
        double t = sum + v;
        if (std::fabs(sum) >= std::fabs(v))
            carry += (sum - t) + v;
        else
            carry += (v - t) + sum;
        sum = t;
    }
    double value() const { return sum + carry; }
};

// ---------------------------------------------------------------- sorting

inline std::uint64_t to_key(double v) {
    std::uint64_t u;
    std::memcpy(&u, &v, sizeof u);
    return (u >> 63) ? ~u : (u | 0x8000000000000000ULL);
}

inline double from_key(std::uint64_t k) {
    std::uint64_t u = (k >> 63) ? (k & 0x7FFFFFFFFFFFFFFFULL) : ~k;
    double v;
    std::memcpy(&v, &u, sizeof v);
    return v;
}

// Sorts NaN-free doubles ascending.  Radix passes whose digit is the same for
// every key are skipped, which makes narrow-range data cheaper still.
void sort_values(std::vector<double> &values, std::vector<std::uint64_t> &scratch) {
    const std::size_t n = values.size();
    if (n < 512) {
        std::sort(values.begin(), values.end());
        return;
    }
    constexpr int kBits = 11, kPasses = 6;
    constexpr std::size_t kBuckets = std::size_t(1) << kBits;
    scratch.resize(2 * n);
    std::uint64_t *src = scratch.data(), *dst = scratch.data() + n;
    std::vector<std::size_t> counts(kPasses * kBuckets, 0);
    for (std::size_t i = 0; i < n; ++i) {
        std::uint64_t k = to_key(values[i]);
        src[i] = k;
        for (int p = 0; p < kPasses; ++p) ++counts[p * kBuckets + ((k >> (p * kBits)) & (kBuckets - 1))];
    }
    for (int p = 0; p < kPasses; ++p) {
        std::size_t *c = counts.data() + p * kBuckets;
        const int shift = p * kBits;
        if (c[(src[0] >> shift) & (kBuckets - 1)] == n) continue;  // one digit for all keys
        std::size_t offset = 0;
        for (std::size_t b = 0; b < kBuckets; ++b) {
            std::size_t cnt = c[b];
            c[b] = offset;
            offset += cnt;
        }
        for (std::size_t i = 0; i < n; ++i) {
            std::uint64_t k = src[i];
            dst[c[(k >> shift) & (kBuckets - 1)]++] = k;
        }
        std::swap(src, dst);
    }
    for (std::size_t i = 0; i < n; ++i) values[i] = from_key(src[i]);
}

void copy_non_nan(const double *p, std::size_t n, std::ptrdiff_t stride, std::vector<double> &out) {
    out.clear();
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        double v = p[static_cast<std::ptrdiff_t>(i) * stride];
        if (!std::isnan(v)) out.push_back(v);
    }
}

// Reusable buffers of one worker.
struct Workspace {
    std::vector<double> a, b, pooled;
    std::vector<std::uint64_t> scratch;
};

// ---------------------------------------------------------------- sorted sweeps

// A sorted sample followed by one +inf sentinel, so that the merge below reads
// one element past either end without a bounds branch.
void sort_with_sentinel(std::vector<double> &v, std::vector<std::uint64_t> &scratch) {
    sort_values(v, scratch);
    v.push_back(std::numeric_limits<double>::infinity());
}

// Merges two sorted samples (each with its sentinel) event by event and calls
// step(D, width) for every gap between consecutive pooled values, D being
// F - G on that gap.  Tied values make gaps of width 0, which add nothing, so
// ties need no special care.  Gaps are added in blocks of plain sums whose
// totals go into a compensated sum.
template <class Weight>
double integrate_gap(const std::vector<double> &a, const std::vector<double> &b, Weight weight) {
    const std::size_t na = a.size() - 1, nb = b.size() - 1, total = na + nb;
    const double ra = 1.0 / static_cast<double>(na), rb = 1.0 / static_cast<double>(nb);
    const double *A = a.data(), *B = b.data();
    std::size_t i = 0, j = 0;
    double prev = std::min(A[0], B[0]), D = 0.0;
    CompensatedSum s;
    constexpr std::size_t kBlock = 4096;
    for (std::size_t e0 = 0; e0 < total; e0 += kBlock) {
        const std::size_t e1 = std::min(total, e0 + kBlock);
        double part = 0.0;
        for (std::size_t e = e0; e < e1; ++e) {
            const double x = A[i], y = B[j];
            const bool take_a = (i < na) & ((j >= nb) | (x <= y));
            const double t = take_a ? x : y;
            part += weight(D) * (t - prev);
            i += take_a;
            j += !take_a;
            D = static_cast<double>(i) * ra - static_cast<double>(j) * rb;
            prev = t;
        }
        s.add(part);
    }
    return s.value();
}

double wd1_sorted(const std::vector<double> &a, const std::vector<double> &b) {
    if (a.size() < 2 || b.size() < 2) return kNaN;
    return integrate_gap(a, b, [](double D) { return std::fabs(D); });
}

double energy_1d_sorted(const std::vector<double> &a, const std::vector<double> &b) {
    if (a.size() < 2 || b.size() < 2) return kNaN;
    return std::sqrt(2.0 * integrate_gap(a, b, [](double D) { return D * D; }));
}

// max |F - G| over the pooled values, each distribution function taken after
// all ties at a value.  The gap is compared exactly as the integer
// |i*nb - j*na|; the floating value i/na - j/nb is formed only for states
// that reach the maximum, so the result matches the usual float formula.
double ks_sorted(const std::vector<double> &a, const std::vector<double> &b) {
    if (a.size() < 2 || b.size() < 2) return kNaN;
    const std::size_t na = a.size() - 1, nb = b.size() - 1, total = na + nb;
    const double *A = a.data(), *B = b.data();
    const double fa = static_cast<double>(na), fb = static_cast<double>(nb);
    const std::int64_t ia = static_cast<std::int64_t>(na), ib = static_cast<std::int64_t>(nb);
    std::size_t i = 0, j = 0;
    std::int64_t best_int = -1;
    double best = 0.0;
    for (std::size_t e = 0; e < total; ++e) {
        const double x = A[i], y = B[j];
        const bool take_a = (i < na) & ((j >= nb) | (x <= y));
        const double t = take_a ? x : y;
        i += take_a;
        j += !take_a;
        const double next = std::min(A[i], B[j]);
        if (next == t && e + 1 < total) continue;  // more values tied at t
        std::int64_t gap = static_cast<std::int64_t>(i) * ib - static_cast<std::int64_t>(j) * ia;
        if (gap < 0) gap = -gap;
        if (gap >= best_int) {
            const double d = std::fabs(static_cast<double>(i) / fa - static_cast<double>(j) / fb);
            best = (gap > best_int) ? d : std::max(best, d);
            best_int = gap;
        }
    }
    return best;
}

// ---------------------------------------------------------------- PSI

// numpy.linspace(lo, hi, n_bins + 1), bit for bit.
std::vector<double> linspace_edges(double lo, double hi, int n_bins) {
    std::vector<double> e(static_cast<std::size_t>(n_bins) + 1);
    const double delta = hi - lo, div = n_bins, step = delta / div;
    for (int k = 0; k <= n_bins; ++k) e[k] = (step == 0.0 ? (k / div) * delta : k * step) + lo;
    e[n_bins] = hi;
    return e;
}

// Puts the order statistics at the (sorted, distinct) ranks into place.
void select_ranks(std::vector<double> &v, std::size_t lo, std::size_t hi, const std::size_t *rank_begin,
                  const std::size_t *rank_end) {
    if (rank_begin >= rank_end || lo >= hi) return;
    const std::size_t *mid = rank_begin + (rank_end - rank_begin) / 2;
    std::nth_element(v.begin() + lo, v.begin() + *mid, v.begin() + hi);
    select_ranks(v, lo, *mid, rank_begin, mid);
    select_ranks(v, *mid + 1, hi, mid + 1, rank_end);
}

// numpy.quantile(pooled, numpy.linspace(0, 1, n_bins + 1)) with the default
// linear method, bit for bit; `pooled` is reordered.
std::vector<double> quantile_edges(std::vector<double> &pooled, int n_bins) {
    const std::size_t n = pooled.size();
    std::vector<double> probs = linspace_edges(0.0, 1.0, n_bins);
    std::vector<std::size_t> prev(probs.size()), next(probs.size());
    std::vector<double> gamma(probs.size());
    std::vector<std::size_t> ranks;
    for (std::size_t k = 0; k < probs.size(); ++k) {
        double virt = static_cast<double>(n - 1) * probs[k];
        double fl = std::floor(virt);
        if (virt >= static_cast<double>(n - 1)) {
            prev[k] = next[k] = n - 1;
        } else {
            prev[k] = static_cast<std::size_t>(fl);
            next[k] = prev[k] + 1;
        }
        gamma[k] = virt - fl;
        ranks.push_back(prev[k]);
        ranks.push_back(next[k]);
    }
    std::sort(ranks.begin(), ranks.end());
    ranks.erase(std::unique(ranks.begin(), ranks.end()), ranks.end());
    select_ranks(pooled, 0, n, ranks.data(), ranks.data() + ranks.size());
    std::vector<double> edges(probs.size());
    for (std::size_t k = 0; k < probs.size(); ++k) {
        double lo = pooled[prev[k]], hi = pooled[next[k]], t = gamma[k];
        double diff = hi - lo;
        edges[k] = t >= 0.5 ? hi - diff * (1.0 - t) : lo + diff * t;
    }
    std::sort(edges.begin(), edges.end());
    edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
    return edges;
}

// Histogram counts with numpy.histogram's rule: [e_k, e_k+1), last bin closed,
// values outside [e_0, e_last] not counted.  Equal-width edges give a first
// guess of the bin that the edges themselves then confirm; other edges are
// few, so the bin is the branch-free count of interior edges at or below x.
void bin_counts(const std::vector<double> &v, const std::vector<double> &edges, bool equal_width,
                std::vector<std::size_t> &counts) {
    const std::size_t bins = edges.size() - 1;
    counts.assign(bins, 0);
    const double lo = edges.front(), hi = edges.back();
    if (equal_width) {
        const double scale = static_cast<double>(bins) / (hi - lo);
        for (double x : v) {
            if (!(x >= lo && x <= hi)) continue;
            std::size_t k = static_cast<std::size_t>((x - lo) * scale);
            if (k >= bins) k = bins - 1;
            while (k > 0 && x < edges[k]) --k;
            while (k + 1 < bins && x >= edges[k + 1]) ++k;
            ++counts[k];
        }
    } else {
        const double *inner = edges.data() + 1;
        const std::size_t n_inner = bins - 1;
        for (double x : v) {
            if (!(x >= lo && x <= hi)) continue;
            std::size_t k = 0;
            for (std::size_t m = 0; m < n_inner; ++m) k += (x >= inner[m]);
            ++counts[k];
        }
    }
}

double psi_values(Workspace &ws, int n_bins, bool quantile, double eps) {
    const auto &a = ws.a, &b = ws.b;
    if (a.empty() || b.empty()) return kNaN;
    std::vector<double> edges;
    if (quantile) {
        ws.pooled.assign(a.begin(), a.end());
        ws.pooled.insert(ws.pooled.end(), b.begin(), b.end());
        edges = quantile_edges(ws.pooled, n_bins);
    } else {
        auto [amin, amax] = std::minmax_element(a.begin(), a.end());
        auto [bmin, bmax] = std::minmax_element(b.begin(), b.end());
        double lo = std::min(*amin, *bmin), hi = std::max(*amax, *bmax);
        if (!std::isfinite(lo) || !std::isfinite(hi)) return kNaN;
        edges = linspace_edges(lo, hi, n_bins);
        edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
    }
    if (edges.size() < 2) return 0.0;  // one value in the pooled sample: nothing shifts
    std::vector<std::size_t> ca, cb;
    bin_counts(a, edges, !quantile, ca);
    bin_counts(b, edges, !quantile, cb);
    const double na = static_cast<double>(a.size()), nb = static_cast<double>(b.size());
    CompensatedSum s;
    for (std::size_t k = 0; k < ca.size(); ++k) {
        double p = std::max(static_cast<double>(ca[k]) / na, eps);
        double q = std::max(static_cast<double>(cb[k]) / nb, eps);
        s.add((p - q) * std::log(p / q));
    }
    return s.value();
}

double measure_values(Measure measure, Workspace &ws, int n_bins, bool quantile, double eps) {
    switch (measure) {
        case Measure::PSI:
            return psi_values(ws, n_bins, quantile, eps);
        case Measure::WD1:
            if (ws.a.empty() || ws.b.empty()) return kNaN;
            sort_with_sentinel(ws.a, ws.scratch);
            sort_with_sentinel(ws.b, ws.scratch);
            return wd1_sorted(ws.a, ws.b);
        case Measure::KS:
            if (ws.a.empty() || ws.b.empty()) return kNaN;
            sort_with_sentinel(ws.a, ws.scratch);
            sort_with_sentinel(ws.b, ws.scratch);
            return ks_sorted(ws.a, ws.b);
    }
    return kNaN;
}

// ---------------------------------------------------------------- energy, d columns

// Sum of ||p - T[:, j]|| for j in [j0, j1), T stored dimension-major with
// leading dimension ld.  The squared norms of a chunk are built dimension by
// dimension so that the inner loops run over contiguous memory.
// The square roots of a chunk are taken in one vectorisable loop (no errno to
// set: the arguments are sums of squares) and added with four accumulators.
// On x86-64 an AVX2 clone is chosen at load time where the processor has it.
#if defined(__GNUC__) && !defined(__clang__)
#if defined(__x86_64__) && defined(__linux__)
__attribute__((target_clones("avx2", "default")))
#endif
__attribute__((optimize("no-math-errno")))
#endif
double norm_sum(const double *p, const double *T, std::size_t ld, std::size_t d, std::size_t j0,
                std::size_t j1) {
    constexpr std::size_t kChunk = 256;
    double buf[kChunk];
    double total = 0.0;
    for (std::size_t c0 = j0; c0 < j1; c0 += kChunk) {
        const std::size_t len = std::min(kChunk, j1 - c0);
        {
            const double pk = p[0];
            const double *row = T + c0;
            for (std::size_t k = 0; k < len; ++k) {
                double diff = pk - row[k];
                buf[k] = diff * diff;
            }
        }
        for (std::size_t dim = 1; dim < d; ++dim) {
            const double pk = p[dim];
            const double *row = T + dim * ld + c0;
            for (std::size_t k = 0; k < len; ++k) {
                double diff = pk - row[k];
                buf[k] += diff * diff;
            }
        }
        for (std::size_t k = 0; k < len; ++k) buf[k] = std::sqrt(buf[k]);
        double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
        std::size_t k = 0;
        for (; k + 4 <= len; k += 4) {
            s0 += buf[k];
            s1 += buf[k + 1];
            s2 += buf[k + 2];
            s3 += buf[k + 3];
        }
        for (; k < len; ++k) s0 += buf[k];
        total += (s0 + s1) + (s2 + s3);
    }
    return total;
}

// Rows of a row-major n x d matrix without NaN, stored dimension-major
// (d x rows) so that a dimension of consecutive rows is contiguous.
std::vector<double> transpose_finite(const double *x, std::size_t n, std::size_t d, std::size_t &rows) {
    std::vector<std::size_t> keep;
    keep.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        bool ok = true;
        for (std::size_t k = 0; k < d && ok; ++k) ok = !std::isnan(x[i * d + k]);
        if (ok) keep.push_back(i);
    }
    rows = keep.size();
    std::vector<double> t(rows * d);
    for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t k = 0; k < d; ++k) t[k * rows + r] = x[keep[r] * d + k];
    return t;
}

// Sum over i of sum over j of ||A_i - B_j|| (all pairs), or over j > i when
// `upper` (A and B the same matrix).  Work is split into blocks of rows of A;
// each row's sum is kept separately and the rows are added in a fixed order, so
// the result does not depend on the number of threads.
double pair_sum(const std::vector<double> &A, std::size_t na, const std::vector<double> &B, std::size_t nb,
                std::size_t d, bool upper, unsigned n_threads) {
    constexpr std::size_t kRowBlock = 32, kColBlock = 2048;
    std::vector<double> row_sums(na, 0.0);
    const std::size_t n_tasks = (na + kRowBlock - 1) / kRowBlock;
    parallel_for(n_tasks, n_threads, [&](std::size_t task) {
        const std::size_t r0 = task * kRowBlock, r1 = std::min(na, r0 + kRowBlock);
        std::vector<double> point(d);
        const std::size_t c_begin = upper ? r0 + 1 : 0;
        for (std::size_t c0 = c_begin; c0 < nb; c0 += kColBlock) {
            const std::size_t c1 = std::min(nb, c0 + kColBlock);
            for (std::size_t r = r0; r < r1; ++r) {
                const std::size_t lo = upper ? std::max(c0, r + 1) : c0;
                if (lo >= c1) continue;
                for (std::size_t k = 0; k < d; ++k) point[k] = A[k * na + r];
                row_sums[r] += norm_sum(point.data(), B.data(), nb, d, lo, c1);
            }
        }
    });
    CompensatedSum s;
    for (double v : row_sums) s.add(v);
    return s.value();
}

}  // namespace

// ---------------------------------------------------------------- public API

double psi(const double *a, std::size_t na, const double *b, std::size_t nb, int n_bins, bool quantile,
           double eps) {
    if (n_bins < 1) throw std::invalid_argument("n_bins must be at least 1");
    Workspace ws;
    copy_non_nan(a, na, 1, ws.a);
    copy_non_nan(b, nb, 1, ws.b);
    return psi_values(ws, n_bins, quantile, eps);
}

double wd1(const double *a, std::size_t na, const double *b, std::size_t nb) {
    Workspace ws;
    copy_non_nan(a, na, 1, ws.a);
    copy_non_nan(b, nb, 1, ws.b);
    return measure_values(Measure::WD1, ws, 1, false, 0.0);
}

double ks(const double *a, std::size_t na, const double *b, std::size_t nb) {
    Workspace ws;
    copy_non_nan(a, na, 1, ws.a);
    copy_non_nan(b, nb, 1, ws.b);
    return measure_values(Measure::KS, ws, 1, false, 0.0);
}

double energy(const double *x, std::size_t n, const double *y, std::size_t m, std::size_t d, unsigned n_threads) {
    if (d == 0) throw std::invalid_argument("samples need at least one column");
    if (d == 1) {
        Workspace ws;
        copy_non_nan(x, n, 1, ws.a);
        copy_non_nan(y, m, 1, ws.b);
        if (ws.a.empty() || ws.b.empty()) return kNaN;
        sort_with_sentinel(ws.a, ws.scratch);
        sort_with_sentinel(ws.b, ws.scratch);
        return energy_1d_sorted(ws.a, ws.b);
    }
    std::size_t nx = 0, ny = 0;
    std::vector<double> X = transpose_finite(x, n, d, nx);
    std::vector<double> Y = transpose_finite(y, m, d, ny);
    if (nx == 0 || ny == 0) return kNaN;
    const double sxy = pair_sum(X, nx, Y, ny, d, false, n_threads);
    const double sxx = 2.0 * pair_sum(X, nx, X, nx, d, true, n_threads);
    const double syy = 2.0 * pair_sum(Y, ny, Y, ny, d, true, n_threads);
    const double fx = static_cast<double>(nx), fy = static_cast<double>(ny);
    const double d2 = 2.0 * sxy / (fx * fy) - sxx / (fx * fx) - syy / (fy * fy);
    // Rounding can leave a tiny negative value when the samples coincide.
    return std::sqrt(std::max(d2, 0.0));
}

void columns(Measure measure, const Matrix &s1, const Matrix &s2, int n_bins, bool quantile, double eps,
             double *out, unsigned n_threads) {
    if (s1.cols != s2.cols) throw std::invalid_argument("both samples need the same number of columns");
    if (measure == Measure::PSI && n_bins < 1) throw std::invalid_argument("n_bins must be at least 1");
    // In a row-major matrix one cache line holds several neighbouring columns
    // of a row, so a task gathers a few adjacent columns in one pass.
    const bool row_major = s1.col_stride == 1 && s2.col_stride == 1;
    const std::size_t group = row_major ? 4 : 1;
    const std::size_t n_tasks = (s1.cols + group - 1) / group;
    parallel_for(n_tasks, n_threads, [&](std::size_t task) {
        const std::size_t c0 = task * group, c1 = std::min(s1.cols, c0 + group), width = c1 - c0;
        std::vector<Workspace> ws(width);
        auto gather = [&](const Matrix &s, bool first) {
            for (std::size_t g = 0; g < width; ++g) {
                auto &dst = first ? ws[g].a : ws[g].b;
                dst.clear();
                dst.reserve(s.rows);
            }
            const double *base = s.data + static_cast<std::ptrdiff_t>(c0) * s.col_stride;
            for (std::size_t r = 0; r < s.rows; ++r) {
                const double *row = base + static_cast<std::ptrdiff_t>(r) * s.row_stride;
                for (std::size_t g = 0; g < width; ++g) {
                    const double v = row[static_cast<std::ptrdiff_t>(g) * s.col_stride];
                    if (!std::isnan(v)) (first ? ws[g].a : ws[g].b).push_back(v);
                }
            }
        };
        gather(s1, true);
        gather(s2, false);
        for (std::size_t g = 0; g < width; ++g) {
            out[c0 + g] = measure_values(measure, ws[g], n_bins, quantile, eps);
            ws[g] = Workspace();  // release this column's buffers before the next
        }
    });
}

}  // namespace kelvra::distance
