#include "kelvra/slicing.hpp"
#include "kelvra/threads.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <exception>
#include <thread>
#include <cmath>
#include <cstdlib>
#include <new>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <unordered_set>

#ifdef __linux__
#include <sched.h>
#include <sys/mman.h>
#endif

#include "kelvra/metrics.hpp"

namespace kelvra::slicing {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
using Index = std::int64_t;

std::string str(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", v);
    return text;
}

// ---------------------------------------------------------------------------
// numpy arithmetic
// ---------------------------------------------------------------------------

// numpy's pairwise summation of a contiguous float64 array (the inner loop of
// np.add.reduce): blocks of up to 128 values summed with eight accumulators,
// longer runs split in halves rounded to a multiple of eight. `at(i)` yields
// element i, so a product array need not be stored to be summed.
template <typename At>
double pairwise(At at, std::size_t begin, std::size_t n) {
    if (n < 8) {
        double res = -0.0;
        for (std::size_t i = 0; i < n; ++i) res += at(begin + i);
        return res;
    }
    if (n <= 128) {
        double r[8];
        for (std::size_t j = 0; j < 8; ++j) r[j] = at(begin + j);
        std::size_t i = 8;
        for (; i < n - (n % 8); i += 8) {
            for (std::size_t j = 0; j < 8; ++j) r[j] += at(begin + i + j);
        }
        double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) res += at(begin + i);
        return res;
    }
    std::size_t n2 = n / 2;
    n2 -= n2 % 8;
    return pairwise(at, begin, n2) + pairwise(at, begin + n2, n - n2);
}

// np.sum: the reduction starts from the identity 0.0.
double np_sum(const double *a, std::size_t n) {
    return 0.0 + pairwise([a](std::size_t i) { return a[i]; }, 0, n);
}

// np.sum(a * b), the products rounded one by one as np.multiply does.
double np_sum_product(const double *a, const double *b, std::size_t n) {
    return 0.0 + pairwise([a, b](std::size_t i) { return a[i] * b[i]; }, 0, n);
}

// np.histogram's edges for `n` equal-width bins over [lo, hi]: numpy's
// linspace arithmetic, the constant-column widening, and its refusal of edges
// that are not strictly increasing.
std::vector<double> histogram_edges(double lo, double hi, long long n) {
    double first = lo, last = hi;
    if (first == last) {
        first = first - 0.5;
        last = last + 0.5;
    }
    const double div = static_cast<double>(n);
    const double delta = last - first;
    if (!std::isfinite(delta)) {
        throw std::invalid_argument("the range [" + str(lo) + ", " + str(hi) +
                                    "] of the slice values is too wide to bin.");
    }
    const double step = delta / div;
    std::vector<double> edges(static_cast<std::size_t>(n) + 1);
    for (long long k = 0; k <= n; ++k) {
        double y = static_cast<double>(k);
        if (step == 0.0) {  // denormal ranges: numpy divides first
            y = y / div;
            y = y * delta;
        } else {
            y = y * step;
        }
        edges[static_cast<std::size_t>(k)] = y + first;
    }
    edges[static_cast<std::size_t>(n)] = last;
    for (long long k = 0; k < n; ++k) {
        if (!(edges[static_cast<std::size_t>(k)] < edges[static_cast<std::size_t>(k) + 1])) {
            throw std::invalid_argument("Too many bins for data range. Cannot create " + std::to_string(n) +
                                        " finite-sized bins.");
        }
    }
    return edges;
}

// Large per-row buffers are written in full before they are read, so they
// skip the zero-filling of std::vector. Buffers of several megabytes are asked
// for in huge pages where the system offers them on request: a search over a
// million rows touches tens of megabytes of fresh memory, and mapping it in
// 4 KiB pages costs more than the search itself.
constexpr std::size_t kHugePage = std::size_t(2) << 20;

template <typename T>
struct NoInit : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = NoInit<U>;
    };
    NoInit() = default;
    template <typename U>
    NoInit(const NoInit<U> &) noexcept {}
    T *allocate(std::size_t n) {
        const std::size_t bytes = n * sizeof(T);
        if (bytes < 2 * kHugePage) return std::allocator<T>::allocate(n);
        const std::size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
        void *p = std::aligned_alloc(kHugePage, rounded);
        if (p == nullptr) throw std::bad_alloc();
#ifdef __linux__
        madvise(p, rounded, MADV_HUGEPAGE);  // a hint: refused requests change nothing
#endif
        return static_cast<T *>(p);
    }
    void deallocate(T *p, std::size_t n) noexcept {
        if (n * sizeof(T) < 2 * kHugePage) {
            std::allocator<T>::deallocate(p, n);
        } else {
            std::free(p);
        }
    }
    template <typename U>
    void construct(U *p) noexcept {
        ::new (static_cast<void *>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U *p, Args &&...args) {
        ::new (static_cast<void *>(p)) U(std::forward<Args>(args)...);
    }
};
using Buffer = std::vector<double, NoInit<double>>;
using Labels = std::vector<int, NoInit<int>>;

// ---------------------------------------------------------------------------
// Threads and row grouping
// ---------------------------------------------------------------------------

// Searches over this many rows or more spread independent bins over threads.
constexpr std::size_t kParallelRows = 100000;

// Threads to use: the package's thread limit (by default the CPUs this
// process may run on, capped by OMP_NUM_THREADS when that is set).
std::size_t available_threads() { return ::kelvra::threads::limit(); }

// Runs f(0..n-1), on up to 8 threads when `parallel`. Each task must only
// write its own outputs. The error of the lowest failing task is rethrown, so
// a failure reads the same as in a serial run.
template <typename F>
void for_each_task(std::size_t n, bool parallel, F &&f) {
    const std::size_t threads = parallel ? std::min<std::size_t>({n, available_threads(), std::size_t(8)}) : 1;
    if (threads <= 1) {
        for (std::size_t i = 0; i < n; ++i) f(i);
        return;
    }
    std::atomic<std::size_t> next{0};
    std::vector<std::exception_ptr> errors(n);
    auto work = [&]() {
        for (std::size_t i = next++; i < n; i = next++) {
            try {
                f(i);
            } catch (...) {
                errors[i] = std::current_exception();
            }
        }
    };
    std::vector<std::thread> pool;
    for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(work);
    work();
    for (auto &thread : pool) thread.join();
    for (const auto &error : errors) {
        if (error) std::rethrow_exception(error);
    }
}

// Splits rows 0..n-1 by label (-1: no group) into `groups` groups, keeping
// the ascending row order inside each group, and copies the given columns
// (null entries skipped) group after group into `dst`; `offsets` gets the
// group boundaries. Row i's values are taken at rows[i] when `rows` is given.
// Large inputs are cut into chunks that are labelled and copied on threads (a
// counting sort whose result does not depend on them). Returns the labels.
constexpr std::size_t kMaxColumns = 5;

template <typename LabelOf>
Labels partition(std::size_t n, std::size_t groups, LabelOf label_of, const std::array<const double *, kMaxColumns> &src,
                 const Index *rows, std::vector<Index> &offsets, std::array<Buffer, kMaxColumns> &dst, bool parallel,
                 const std::array<std::size_t, kMaxColumns> &stride = {1, 1, 1, 1, 1}) {
    const std::size_t chunks = parallel && n >= kParallelRows ? std::min<std::size_t>(available_threads(), 8) : 1;
    Labels label(n);
    std::vector<std::vector<Index>> counts(chunks, std::vector<Index>(groups, 0));
    auto range = [&](std::size_t c) { return std::make_pair(n * c / chunks, n * (c + 1) / chunks); };
    int *labels_out = label.data();
    for_each_task(chunks, chunks > 1, [&](std::size_t c) {
        const auto [begin, end] = range(c);
        Index *count = counts[c].data();
        for (std::size_t i = begin; i < end; ++i) {
            const int l = label_of(i);
            labels_out[i] = l;
            if (l >= 0) ++count[l];
        }
    });
    offsets.assign(groups + 1, 0);
    std::vector<std::vector<Index>> start(chunks, std::vector<Index>(groups));
    Index pos = 0;
    for (std::size_t g = 0; g < groups; ++g) {
        offsets[g] = pos;
        for (std::size_t c = 0; c < chunks; ++c) {
            start[c][g] = pos;
            pos += counts[c][g];
        }
    }
    offsets[groups] = pos;
    for (std::size_t k = 0; k < kMaxColumns; ++k) dst[k].resize(src[k] ? static_cast<std::size_t>(pos) : 0);
    const int *labels = label.data();
    // One column at a time: few write streams, so the scattered writes stay cheap.
    for_each_task(chunks, chunks > 1, [&](std::size_t c) {
        const auto [begin, end] = range(c);
        std::vector<Index> fill(groups);
        for (std::size_t k = 0; k < kMaxColumns; ++k) {
            if (!src[k]) continue;
            const double *in = src[k];
            const std::size_t step = stride[k];
            double *out = dst[k].data();
            std::copy(start[c].begin(), start[c].end(), fill.begin());
            Index *at = fill.data();
            if (rows) {
                for (std::size_t i = begin; i < end; ++i) {
                    if (labels[i] >= 0) out[at[labels[i]]++] = in[static_cast<std::size_t>(rows[i]) * step];
                }
            } else if (step == 1) {
                for (std::size_t i = begin; i < end; ++i) {
                    if (labels[i] >= 0) out[at[labels[i]]++] = in[i];
                }
            } else {
                for (std::size_t i = begin; i < end; ++i) {
                    if (labels[i] >= 0) out[at[labels[i]]++] = in[i * step];
                }
            }
        }
    });
    return label;
}

void min_max(const double *vals, std::size_t m, std::size_t stride, double &lo, double &hi) {
    double low = vals[0], high = vals[0];
    bool finite = true;
    for (std::size_t i = 0; i < m; ++i) {
        const double v = vals[i * stride];
        low = v < low ? v : low;
        high = v > high ? v : high;
        finite &= (v - v == 0.0);  // false for NaN and infinities
    }
    if (!finite) {
        throw std::invalid_argument("slice values must be finite: the binned column holds NaN or infinity.");
    }
    lo = low;
    hi = high;
}

// min(number of distinct values, cap), counting -0.0 and 0.0 as one value
// (np.unique). Stops as soon as `cap` distinct values are seen.
std::size_t distinct_capped(const double *vals, std::size_t m, std::size_t stride, std::size_t cap) {
    if (cap <= 1) return cap;
    constexpr std::size_t kSmall = 128;
    if (cap <= kSmall) {
        double seen[kSmall];
        std::size_t count = 0;
        double last = kNaN;
        for (std::size_t i = 0; i < m; ++i) {
            const double v = vals[i * stride] + 0.0;  // -0.0 -> 0.0
            if (v == last) continue;
            last = v;
            double *pos = std::lower_bound(seen, seen + count, v);
            if (pos != seen + count && *pos == v) continue;
            std::move_backward(pos, seen + count, seen + count + 1);
            *pos = v;
            if (++count == cap) return cap;
        }
        return count;
    }
    std::unordered_set<double> seen;
    seen.reserve(std::min(cap, m));
    for (std::size_t i = 0; i < m; ++i) {
        seen.insert(vals[i * stride] + 0.0);
        if (seen.size() == cap) return cap;
    }
    return seen.size();
}

// Position in strictly increasing edges e[0..n]: the largest k in [0, n-1]
// with e[k] <= v, found from a linear guess. When the edges are far wider
// apart than their rounding (`one_step`), the guess is off by at most one bin
// and a branch-free step each way makes it exact; otherwise the guess is
// walked to its place.
inline std::size_t locate(const std::vector<double> &e, std::size_t n, double inv_width, bool one_step, double v) {
    const double guess = (v - e[0]) * inv_width;
    std::int64_t k = guess <= 0.0 ? 0 : (guess < static_cast<double>(n) ? static_cast<std::int64_t>(guess)
                                                                         : static_cast<std::int64_t>(n) - 1);
    const auto last = static_cast<std::int64_t>(n) - 1;
    if (one_step) {
        k -= static_cast<std::int64_t>((k > 0) & (v < e[static_cast<std::size_t>(k)]));
        k += static_cast<std::int64_t>((k < last) & (v >= e[static_cast<std::size_t>(k) + 1]));
        return static_cast<std::size_t>(k);
    }
    while (k > 0 && v < e[static_cast<std::size_t>(k)]) --k;
    while (k < last && v >= e[static_cast<std::size_t>(k) + 1]) ++k;
    return static_cast<std::size_t>(k);
}

// Whether edges whose bins are `width` wide, around values as large as
// `magnitude`, are placed within a small fraction of a bin by rounding.
inline bool one_step_edges(double magnitude, double width, std::size_t n) {
    return magnitude < width * 0x1p40 && n < (std::size_t(1) << 30);
}

// Bins of one search: strictly increasing edges; bin k holds
// e[k] <= v < e[k+1], the last one also v == e[n] when that edge is the
// maximum of the binned values (`ubold`).
struct Bins {
    std::vector<double> e;
    std::size_t n;
    double ubold;
    double inv_width;
    bool one_step;

    Bins(std::vector<double> edges, double ub) : e(std::move(edges)), n(e.size() - 1), ubold(ub) {
        inv_width = static_cast<double>(n) / (e[n] - e[0]);
        one_step = one_step_edges(std::max(std::fabs(e[0]), std::fabs(e[n])), (e[n] - e[0]) / n, n);
    }

    int of(double v) const {
        if (!(v >= e[0])) return -1;  // below, or NaN
        if (v >= e[n]) return (v == e[n] && e[n] == ubold) ? static_cast<int>(n) - 1 : -1;
        return static_cast<int>(locate(e, n, inv_width, one_step, v));
    }
};

Bins make_bins(const double *vals, std::size_t m, std::size_t stride, double lo, double hi, long long max_bins) {
    const std::size_t n = distinct_capped(vals, m, stride, static_cast<std::size_t>(max_bins));
    return Bins(histogram_edges(lo, hi, static_cast<long long>(n)), hi);
}

// ---------------------------------------------------------------------------
// Scoring of row groups
// ---------------------------------------------------------------------------

double metric_on(Metric metric, const double *y, const double *pred, const double *w, std::size_t m) {
    double value = kNaN;
    switch (metric) {
        case Metric::MSE:
        case Metric::MAE:
        case Metric::R2: {
            metrics::RegressionOutputs out;
            if (metric == Metric::MSE) out.mse = &value;
            if (metric == Metric::MAE) out.mae = &value;
            if (metric == Metric::R2) out.r2 = &value;
            metrics::regression_by_group(y, pred, w, nullptr, m, 1, out);
            return value;
        }
        case Metric::ACC:
        case Metric::AUC:
        case Metric::F1:
        case Metric::LogLoss:
        case Metric::Brier: {
            metrics::ClassificationOutputs out;
            if (metric == Metric::ACC) out.acc = &value;
            if (metric == Metric::AUC) out.auc = &value;
            if (metric == Metric::F1) out.f1 = &value;
            if (metric == Metric::LogLoss) out.log_loss = &value;
            if (metric == Metric::Brier) out.brier = &value;
            // ACC and F1 score predicted labels as given (no threshold), the
            // probability metrics the class-1 probability.
            const bool labels = metric == Metric::ACC || metric == Metric::F1;
            metrics::classification_by_group(y, pred, labels ? pred : nullptr, w, nullptr, m, 1, 0.5, out);
            return value;
        }
        case Metric::None:
            break;
    }
    throw std::invalid_argument("no metric to score the rows with.");
}

// The rows of G groups gathered group after group, in ascending row order:
// additive form a = scores, b = weights; metric form a = y, b = pred,
// c = weights.
struct Grouped {
    std::vector<Index> offsets;
    std::array<Buffer, kMaxColumns> cols;
    const Buffer &a() const { return cols[0]; }
    const Buffer &b() const { return cols[1]; }
    const Buffer &c() const { return cols[2]; }
    std::size_t size(std::size_t k) const { return static_cast<std::size_t>(offsets[k + 1] - offsets[k]); }
};

std::array<const double *, kMaxColumns> columns_of(const Part &p, Metric metric) {
    if (metric == Metric::None) return {p.scores, p.weight, nullptr, nullptr, nullptr};
    return {p.y, p.pred, p.weight, nullptr, nullptr};
}

// Groups the rows of a part (row i at rows[i] when `rows` is given) by
// `label_of(i)`; returns their labels.
template <typename LabelOf>
Labels group_rows(const Part &p, const Index *rows, std::size_t n, Metric metric, std::size_t groups,
                  LabelOf label_of, bool parallel, Grouped &g) {
    return partition(n, groups, label_of, columns_of(p, metric), rows, g.offsets, g.cols, parallel);
}

// np.average of the group's scores (weights when their sum is > 0), or the
// metric of its rows; NaN for an empty group.
double score_group(const Grouped &g, std::size_t k, Metric metric, bool weighted) {
    const std::size_t m = g.size(k);
    if (m == 0) return kNaN;
    const auto o = static_cast<std::size_t>(g.offsets[k]);
    const double *a = g.a().data() + o;
    if (metric == Metric::None) {
        if (weighted) {
            const double *w = g.b().data() + o;
            const double total = np_sum(w, m);
            if (total > 0.0) return np_sum_product(a, w, m) / total;
        }
        return np_sum(a, m) / static_cast<double>(m);
    }
    const double *w = nullptr;
    if (weighted && np_sum(g.c().data() + o, m) > 0.0) w = g.c().data() + o;
    return metric_on(metric, a, g.b().data() + o, w, m);
}

// Scores of all groups; the costly metrics (a sort per group for AUC) are
// spread over threads on large inputs.
std::vector<double> score_groups(const Grouped &g, std::size_t groups, Metric metric, bool weighted,
                                 bool parallel) {
    std::vector<double> scores(groups);
    for_each_task(groups, parallel && metric != Metric::None, [&](std::size_t k) {
        scores[k] = score_group(g, k, metric, weighted);
    });
    return scores;
}

// Runs of consecutive kept bins: neighbouring bins share an edge, so merging
// the kept intervals sorted by their lower bound joins exactly these runs.
std::vector<std::pair<std::size_t, std::size_t>> runs_of(const std::vector<char> &kept) {
    std::vector<std::pair<std::size_t, std::size_t>> runs;
    for (std::size_t k = 0; k < kept.size(); ++k) {
        if (!kept[k]) continue;
        if (!runs.empty() && runs.back().second + 1 == k) {
            runs.back().second = k;
        } else {
            runs.emplace_back(k, k);
        }
    }
    return runs;
}

// A kept region and the bins its merged rule record replaces: the bins whose
// interval lies inside the region's box clipped to the data range (all bins of
// the run, or none when the clipping shrank the box, i.e. a constant column).
struct Region {
    double lo, hi;            // box bounds, clipped to [lbold, ubold]
    std::size_t first, last;  // bins of the merged record
    bool merged;
};

std::vector<Region> keep_regions(const Bins &bins, double lbold, const std::vector<char> &kept,
                                 const std::vector<std::size_t> &count_of_bin, double min_samples) {
    std::vector<Region> regions;
    for (const auto &[a, b] : runs_of(kept)) {
        std::size_t count = 0;
        for (std::size_t k = a; k <= b; ++k) count += count_of_bin[k];
        if (!(min_samples <= static_cast<double>(count))) continue;
        Region r{std::max(bins.e[a], lbold), std::min(bins.e[b + 1], bins.ubold), 0, 0, false};
        for (std::size_t k = 0; k < bins.n; ++k) {
            if (bins.e[k] >= r.lo && bins.e[k + 1] <= r.hi) {
                if (!r.merged) r.first = k;
                r.last = k;
                r.merged = true;
            }
        }
        regions.push_back(r);
    }
    return regions;
}

// Bin -> merged-record label (or -1).
std::vector<int> merged_label_of_bin(const std::vector<Region> &regions, std::size_t n_bins) {
    std::vector<int> of_bin(n_bins, -1);
    int next = 0;
    for (const Region &r : regions) {
        if (!r.merged) continue;
        for (std::size_t k = r.first; k <= r.last; ++k) of_bin[k] = next;
        ++next;
    }
    return of_bin;
}

int merged_count(const std::vector<Region> &regions) {
    int n = 0;
    for (const Region &r : regions) n += r.merged ? 1 : 0;
    return n;
}

// Per-bin rules that no merged record replaced, in bin order.
void append_untouched(const std::vector<Rule> &per_bin, const std::vector<Region> &regions,
                      std::vector<Rule> &out) {
    std::vector<char> excluded(per_bin.size(), 0);
    for (const Region &r : regions) {
        if (!r.merged) continue;
        for (std::size_t k = r.first; k <= r.last; ++k) excluded[k] = 1;
    }
    for (std::size_t k = 0; k < per_bin.size(); ++k) {
        if (!excluded[k]) out.push_back(per_bin[k]);
    }
}

struct Frame {  // the first-feature interval of a two-feature inner search
    bool two;
    double lb1, ub1;
    Rule rule(double lo, double hi, double value, std::int64_t count, bool zero) const {
        return two ? Rule{lb1, ub1, lo, hi, value, count, zero} : Rule{lo, hi, kNaN, kNaN, value, count, zero};
    }
    Box box(double lo, double hi) const {
        return two ? Box{lb1, ub1, lo, hi, kNaN, kNaN} : Box{lo, hi, kNaN, kNaN, kNaN, kNaN};
    }
};

// The binned column of one search: its values at the search's rows (value i
// at vals[i * stride]) with their minimum and maximum.
struct Column {
    const double *vals;
    std::size_t m;
    std::size_t stride;
    double lo, hi;
    double operator[](std::size_t i) const { return vals[i * stride]; }
};

Column column_of(const double *vals, std::size_t m, std::size_t stride = 1) {
    Column c{vals, m, stride, 0.0, 0.0};
    min_max(vals, m, stride, c.lo, c.hi);
    return c;
}

// Rows of a part that one search runs on: all of them (rows null) or the
// listed ones, in ascending order.
struct Subset {
    const Part &part;
    const Index *rows;
    std::size_t n;
};

// ---------------------------------------------------------------------------
// Weak-spot search of one feature
// ---------------------------------------------------------------------------

// The one-feature search over all rows of `p` (contiguous), binning `col`.
void weak_1d(Subset sub, const Settings &s, Column col, Frame frame, bool parallel, SearchResult &out) {
    const Part &p = sub.part;
    const Bins bins = make_bins(col.vals, col.m, col.stride, col.lo, col.hi, s.bins);
    Grouped g;
    const Labels label =
        group_rows(p, sub.rows, sub.n, s.metric, bins.n, [&](std::size_t i) { return bins.of(col[i]); },
                   parallel, g);
    const bool weighted = p.weight != nullptr;
    const std::vector<double> scores = score_groups(g, bins.n, s.metric, weighted, parallel);

    std::vector<Rule> per_bin;
    std::vector<char> weak(bins.n, 0);
    std::vector<std::size_t> count(bins.n);
    bool any_weak = false;
    for (std::size_t k = 0; k < bins.n; ++k) {
        count[k] = g.size(k);
        per_bin.push_back(frame.rule(bins.e[k], bins.e[k + 1], scores[k], static_cast<std::int64_t>(count[k]),
                                     false));
        weak[k] = count[k] > 0 && s.score_sign * scores[k] <= s.score_sign * s.threshold_value;
        any_weak = any_weak || weak[k];
    }
    if (out.edges.empty()) out.edges = bins.e;

    if (!any_weak || s.metric != Metric::None) {
        out.rules.insert(out.rules.end(), per_bin.begin(), per_bin.end());
        for (std::size_t k = 0; k < bins.n; ++k) {
            if (weak[k]) out.boxes.push_back(frame.box(bins.e[k], bins.e[k + 1]));
        }
        return;
    }

    const std::vector<Region> regions = keep_regions(bins, col.lo, weak, count, s.min_samples);
    const int n_merged = merged_count(regions);
    if (n_merged > 0) {
        const std::vector<int> of_bin = merged_label_of_bin(regions, bins.n);
        Grouped rg;
        group_rows(p, sub.rows, sub.n, s.metric, static_cast<std::size_t>(n_merged),
                   [&](std::size_t i) { return label[i] < 0 ? -1 : of_bin[static_cast<std::size_t>(label[i])]; },
                   parallel, rg);
        std::size_t j = 0;
        for (const Region &r : regions) {
            if (!r.merged) continue;
            const double score = score_group(rg, j, s.metric, weighted);
            out.rules.push_back(frame.rule(bins.e[r.first], bins.e[r.last + 1], score,
                                           static_cast<std::int64_t>(rg.size(j)), false));
            ++j;
        }
    }
    append_untouched(per_bin, regions, out.rules);
    for (const Region &r : regions) out.boxes.push_back(frame.box(r.lo, r.hi));
}

// scipy's percentileofscore(values, score, kind) for "strict" and "weak".
double percentile(const Column &col, double score, bool weak) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < col.m; ++i) count += weak ? (col[i] <= score) : (col[i] < score);
    return static_cast<double>(count) * (100.0 / static_cast<double>(col.m));
}

void add_percentiles(const Column &col, SearchResult &out) {
    for (Box &box : out.boxes) {
        box.lb2q = percentile(col, box.lb2, false);
        box.ub2q = percentile(col, box.ub2, col.hi == box.ub2);
    }
}

// A part's rows grouped by first-feature bin (np.digitize on the inner edges:
// the number of inner edges <= v, NaN counting as above all): the columns a
// search reads (the second slice values, and the scores or y, pred and
// weights) copied bin after bin, each bin's rows contiguous and in ascending
// row order, so that each bin is searched as a part of its own.
struct ByBin {
    std::vector<Index> offsets;
    std::array<Buffer, kMaxColumns> cols;  // c1, scores, y, pred, weight
    std::vector<Part> parts;

    Subset subset(std::size_t k) const { return Subset{parts[k], nullptr, parts[k].n}; }
};

ByBin group_by_bin(const std::vector<double> &edges, const Part &p, bool parallel) {
    const std::size_t nb = edges.size() - 1;
    const double inv_width = static_cast<double>(nb) / (edges[nb] - edges[0]);
    const bool one_step = one_step_edges(std::max(std::fabs(edges[0]), std::fabs(edges[nb])),
                                         (edges[nb] - edges[0]) / nb, nb);
    ByBin out;
    partition(
        p.n, nb,
        [&](std::size_t i) {
            const double v = p.c0[i * p.c0_stride];
            return std::isnan(v) ? static_cast<int>(nb) - 1
                                 : static_cast<int>(locate(edges, nb, inv_width, one_step, v));
        },
        {p.c1, p.scores, p.y, p.pred, p.weight}, nullptr, out.offsets, out.cols, parallel,
        {p.c1_stride, 1, 1, 1, 1});
    for (std::size_t k = 0; k < nb; ++k) {
        const auto o = static_cast<std::size_t>(out.offsets[k]);
        auto at = [o](const Buffer &v) { return v.empty() ? nullptr : v.data() + o; };
        Part q;
        q.n = static_cast<std::size_t>(out.offsets[k + 1]) - o;
        q.c1 = at(out.cols[0]);
        q.scores = at(out.cols[1]);
        q.y = at(out.cols[2]);
        q.pred = at(out.cols[3]);
        q.weight = at(out.cols[4]);
        out.parts.push_back(q);
    }
    return out;
}

void require_rows(std::size_t n, const char *what) {
    if (n == 0) throw std::invalid_argument(std::string(what) + " has no rows to slice.");
}

void require_bins(long long bins) {
    if (bins < 1) throw std::invalid_argument("bins must be a positive integer.");
}

// One first-feature bin of a two-feature search, searched on its own.
struct BinResult {
    SearchResult found;
    BinStat stat;
};

// Concatenates the bins' results in bin order.
void collect(std::vector<BinResult> &bins, SearchResult &out) {
    for (BinResult &b : bins) {
        out.bin_stats.push_back(b.stat);
        out.rules.insert(out.rules.end(), b.found.rules.begin(), b.found.rules.end());
        out.boxes.insert(out.boxes.end(), b.found.boxes.begin(), b.found.boxes.end());
    }
}

// Edges of the first feature of a two-feature search: equal-width bins, no
// more than the column's distinct values.
std::vector<double> outer_edges(const Column &c0, long long bins) {
    return histogram_edges(c0.lo, c0.hi, static_cast<long long>(distinct_capped(c0.vals, c0.m, c0.stride, bins)));
}

// The two-feature search over the bins of the first feature (edges already in
// `out`): `search_bin(i, c1, frame, found)` searches bin i along its second
// column c1; the bins' results are collected in bin order. `bins` holds the
// rows that decide a bin's range and count (the test rows of the overfit form).
template <class SearchBin>
void search_bins(const Column &c0, const ByBin &bins, bool parallel, SearchResult &out, SearchBin &&search_bin) {
    std::vector<BinResult> results(out.edges.size() - 1);
    for_each_task(results.size(), parallel, [&](std::size_t i) {
        BinResult &r = results[i];
        const double lb1 = std::max(c0.lo, out.edges[i]);
        const double ub1 = std::min(c0.hi, out.edges[i + 1]);
        const std::size_t m = bins.parts[i].n;
        if (m == 0) {
            r.stat = BinStat{lb1, ub1, kNaN, kNaN, 0};
            return;
        }
        const Column c1 = column_of(bins.parts[i].c1, m);
        r.stat = BinStat{lb1, ub1, c1.lo, c1.hi, static_cast<std::int64_t>(m)};
        r.found.edges = {0.0};  // keep the inner edges out of the result
        search_bin(i, c1, Frame{true, lb1, ub1}, r.found);
        add_percentiles(c1, r.found);
    });
    collect(results, out);
}

// ---------------------------------------------------------------------------
// Overfit search of one feature
// ---------------------------------------------------------------------------

struct Gap {
    double value;
    bool zero;
};

Gap gap_of(const Grouped &train, const Grouped &test, std::size_t k, Metric metric, bool train_w, bool test_w) {
    if (train.size(k) == 0 || test.size(k) == 0) return {0.0, true};
    const double test_score = score_group(test, k, metric, test_w);
    const double train_score = score_group(train, k, metric, train_w);
    return {test_score - train_score, false};
}

// The one-feature overfit search over all rows of both parts (contiguous):
// bins from `test_col`, train rows placed by `train_vals`.
void overfit_1d(Subset train_sub, Subset test_sub, const Settings &s, const double *train_vals,
                std::size_t train_stride, Column test_col,
                Frame frame, bool parallel, SearchResult &out) {
    const Part &train = train_sub.part, &test = test_sub.part;
    const Bins bins = make_bins(test_col.vals, test_col.m, test_col.stride, test_col.lo, test_col.hi, s.bins);
    Grouped gtr, gte;
    const Labels train_label = group_rows(train, train_sub.rows, train_sub.n, s.metric, bins.n,
                                          [&](std::size_t i) { return bins.of(train_vals[i * train_stride]); }, parallel, gtr);
    const Labels test_label = group_rows(test, test_sub.rows, test_sub.n, s.metric, bins.n,
                                         [&](std::size_t i) { return bins.of(test_col[i]); }, parallel, gte);
    const bool wtr = train.weight != nullptr, wte = test.weight != nullptr;

    std::vector<Gap> gaps(bins.n);
    for_each_task(bins.n, parallel, [&](std::size_t k) { gaps[k] = gap_of(gtr, gte, k, s.metric, wtr, wte); });
    std::vector<Rule> per_bin;
    std::vector<char> kept(bins.n, 0);
    std::vector<std::size_t> test_count(bins.n);
    bool any = false;
    for (std::size_t k = 0; k < bins.n; ++k) {
        test_count[k] = gte.size(k);
        per_bin.push_back(frame.rule(bins.e[k], bins.e[k + 1], gaps[k].value,
                                     static_cast<std::int64_t>(test_count[k]), gaps[k].zero));
        kept[k] = test_count[k] > 0 && s.score_sign * gaps[k].value <= s.score_sign * s.threshold_value;
        any = any || kept[k];
    }
    if (out.edges.empty()) out.edges = bins.e;
    if (!any) {
        out.rules.insert(out.rules.end(), per_bin.begin(), per_bin.end());
        return;
    }

    const std::vector<Region> regions = keep_regions(bins, test_col.lo, kept, test_count, s.min_samples);
    const int n_merged = merged_count(regions);
    if (n_merged > 0) {
        const std::vector<int> of_bin = merged_label_of_bin(regions, bins.n);
        auto relabel = [&of_bin](const Labels &label) {
            return [&of_bin, &label](std::size_t i) {
                return label[i] < 0 ? -1 : of_bin[static_cast<std::size_t>(label[i])];
            };
        };
        Grouped rgtr, rgte;
        const auto merged_n = static_cast<std::size_t>(n_merged);
        group_rows(train, train_sub.rows, train_sub.n, s.metric, merged_n, relabel(train_label), parallel, rgtr);
        group_rows(test, test_sub.rows, test_sub.n, s.metric, merged_n, relabel(test_label), parallel, rgte);
        std::vector<Gap> merged(merged_n);
        for_each_task(merged_n, parallel, [&](std::size_t j) { merged[j] = gap_of(rgtr, rgte, j, s.metric, wtr, wte); });
        std::size_t j = 0;
        for (const Region &r : regions) {
            if (!r.merged) continue;
            out.rules.push_back(frame.rule(bins.e[r.first], bins.e[r.last + 1], merged[j].value,
                                           static_cast<std::int64_t>(rgte.size(j)), merged[j].zero));
            ++j;
        }
    }
    append_untouched(per_bin, regions, out.rules);
    for (const Region &r : regions) out.boxes.push_back(frame.box(r.lo, r.hi));
}

bool closed_test(double v, double lb, double ub, bool closed) { return lb <= v && (closed ? v <= ub : v < ub); }

}  // namespace

Metric metric_from_name(const std::string &name) {
    static const char *names[] = {"MSE", "MAE", "R2", "ACC", "AUC", "F1", "LogLoss", "Brier"};
    for (int k = 0; k < 8; ++k) {
        if (name == names[k]) return static_cast<Metric>(k);
    }
    throw std::invalid_argument("Unknown metric '" + name +
                                "'; expected one of MSE, MAE, R2, ACC, AUC, F1, LogLoss, Brier.");
}

SearchResult weak_search(const Part &part, const Settings &settings) {
    require_rows(part.n, "the data");
    require_bins(settings.bins);
    SearchResult out;
    const bool parallel = part.n >= kParallelRows;
    const Column c0 = column_of(part.c0, part.n, part.c0_stride);
    if (part.c1 == nullptr) {
        weak_1d(Subset{part, nullptr, part.n}, settings, c0, Frame{false, kNaN, kNaN}, parallel, out);
        return out;
    }
    out.edges = outer_edges(c0, settings.bins);
    const ByBin by_bin = group_by_bin(out.edges, part, parallel);
    search_bins(c0, by_bin, parallel, out, [&](std::size_t i, const Column &c1, Frame frame, SearchResult &found) {
        weak_1d(by_bin.subset(i), settings, c1, frame, false, found);
    });
    return out;
}

SearchResult overfit_search(const Part &train, const Part &test, const Settings &settings) {
    require_rows(test.n, "the test part");
    require_bins(settings.bins);
    if (settings.metric == Metric::None) throw std::invalid_argument("the overfit search needs a metric.");
    if ((train.c1 == nullptr) != (test.c1 == nullptr)) {
        throw std::invalid_argument("train and test parts must have the same slice columns.");
    }
    SearchResult out;
    const bool parallel = train.n + test.n >= kParallelRows;
    const Column t0 = column_of(test.c0, test.n, test.c0_stride);
    if (test.c1 == nullptr) {
        overfit_1d(Subset{train, nullptr, train.n}, Subset{test, nullptr, test.n}, settings, train.c0,
                   train.c0_stride, t0,
                   Frame{false, kNaN, kNaN}, parallel, out);
        return out;
    }
    out.edges = outer_edges(t0, settings.bins);
    const ByBin train_bins = group_by_bin(out.edges, train, parallel);
    const ByBin test_bins = group_by_bin(out.edges, test, parallel);
    search_bins(t0, test_bins, parallel, out, [&](std::size_t i, const Column &c1, Frame frame, SearchResult &found) {
        overfit_1d(train_bins.subset(i), test_bins.subset(i), settings, train_bins.parts[i].c1, 1, c1, frame, false,
                   found);
    });
    return out;
}

// Each box scans every row: the boxes are spread over threads on large inputs,
// each filling its own list, joined in box order afterwards.
Members region_members(std::size_t n_boxes, const double *lb1, const double *ub1, const bool *closed1,
                       const double *lb2, const double *ub2, const bool *closed2, std::size_t n,
                       const double *c0, const double *c1) {
    std::vector<std::vector<Index>> per_box(n_boxes);
    for_each_task(n_boxes, n >= kParallelRows, [&](std::size_t r) {
        std::vector<Index> &items = per_box[r];
        for (std::size_t i = 0; i < n; ++i) {
            if (!closed_test(c0[i], lb1[r], ub1[r], closed1[r])) continue;
            if (c1 && !closed_test(c1[i], lb2[r], ub2[r], closed2[r])) continue;
            items.push_back(static_cast<Index>(i));
        }
    });
    Members out;
    out.offsets.assign(n_boxes + 1, 0);
    std::size_t total = 0;
    for (std::size_t r = 0; r < n_boxes; ++r) total += per_box[r].size();
    out.items.reserve(total);
    for (std::size_t r = 0; r < n_boxes; ++r) {
        out.items.insert(out.items.end(), per_box[r].begin(), per_box[r].end());
        out.offsets[r + 1] = static_cast<Index>(out.items.size());
    }
    return out;
}

std::vector<double> conditional_max(std::size_t n_boxes, const double *lb1, const double *ub1,
                                    const bool *closed1, std::size_t n, const double *c0, const double *c1) {
    std::vector<double> out(n_boxes, kNaN);
    for_each_task(n_boxes, n >= kParallelRows, [&](std::size_t r) {
        bool any = false;
        double top = kNaN;
        for (std::size_t i = 0; i < n; ++i) {
            if (!closed_test(c0[i], lb1[r], ub1[r], closed1[r])) continue;
            // np.max propagates NaN
            top = !any ? c1[i] : ((std::isnan(top) || std::isnan(c1[i])) ? kNaN : std::max(top, c1[i]));
            any = true;
        }
        out[r] = top;
    });
    return out;
}

std::vector<double> score_members(const Part &part, Metric metric, const Members &members) {
    const std::size_t groups = members.offsets.size() - 1;
    std::vector<double> out(groups, kNaN);
    Grouped g;
    for (std::size_t r = 0; r < groups; ++r) {
        const auto begin = static_cast<std::size_t>(members.offsets[r]);
        const std::size_t m = static_cast<std::size_t>(members.offsets[r + 1]) - begin;
        if (m == 0) continue;
        partition(m, 1, [](std::size_t) { return 0; }, columns_of(part, metric), members.items.data() + begin,
                  g.offsets, g.cols, false);
        out[r] = score_group(g, 0, metric, part.weight != nullptr);
    }
    return out;
}

}  // namespace kelvra::slicing
