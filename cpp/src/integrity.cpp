// Integrity checks: per-column summaries and groups of identical rows.
//
// Rows are grouped by a hash of their bit patterns first; rows of equal hash
// are then compared value by value, so a hash collision never merges two
// different rows.
#include "kelvra/integrity.hpp"
#include "kelvra/threads.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <climits>
#include <cstdint>
#include <thread>
#include <utility>

namespace kelvra::integrity {
namespace {

template <class Body>
void parallel_for(std::size_t n_tasks, unsigned n_threads, Body body) {
    const unsigned t = ::kelvra::threads::resolve(n_threads, n_tasks);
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

inline double at(const Matrix &m, std::size_t i, std::size_t j) {
    return m.data[static_cast<std::ptrdiff_t>(i) * m.row_stride + static_cast<std::ptrdiff_t>(j) * m.col_stride];
}

inline std::uint64_t bits_of(double v) {
    v += 0.0;  // -0.0 becomes 0.0: equal values hash alike
    std::uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

inline std::uint64_t mix(std::uint64_t h, std::uint64_t v) {
    // splitmix64 finaliser over the running hash and the next value.
    std::uint64_t z = h ^ (v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

bool rows_equal(const Matrix &m, std::size_t a, std::size_t b) {
    for (std::size_t j = 0; j < m.cols; ++j)
        if (at(m, a, j) != at(m, b, j)) return false;
    return true;
}

bool row_less(const Matrix &m, std::size_t a, std::size_t b) {
    for (std::size_t j = 0; j < m.cols; ++j) {
        const double x = at(m, a, j), y = at(m, b, j);
        if (x < y) return true;
        if (y < x) return false;
    }
    return false;
}

}  // namespace

void column_summary(const Matrix &m, std::int64_t *missing, std::uint8_t *single, unsigned n_threads) {
    parallel_for(m.cols, n_threads, [&](std::size_t j) {
        std::int64_t n_missing = 0;
        bool seen = false, same = true;
        double first = 0.0;
        for (std::size_t i = 0; i < m.rows; ++i) {
            const double v = at(m, i, j);
            if (std::isnan(v)) {
                ++n_missing;
            } else if (!seen) {
                seen = true;
                first = v;
            } else if (v != first) {
                same = false;
            }
        }
        missing[j] = n_missing;
        single[j] = static_cast<std::uint8_t>(seen && same);
    });
}

void duplicate_groups(const Matrix &m, std::vector<std::int64_t> &order, std::vector<std::int64_t> &starts,
                      unsigned n_threads) {
    order.clear();
    starts.assign(1, 0);
    const std::size_t n = m.rows;
    if (n == 0 || m.cols == 0) return;
    std::vector<std::uint64_t> hash(n);
    std::vector<std::uint8_t> valid(n);
    const std::size_t block = 8192;
    const std::size_t n_blocks = (n + block - 1) / block;
    parallel_for(n_blocks, n_threads, [&](std::size_t b) {
        const std::size_t lo = b * block, hi = std::min(n, lo + block);
        for (std::size_t i = lo; i < hi; ++i) {
            hash[i] = 0x243f6a8885a308d3ULL;
            valid[i] = 1;
        }
        // Column by column: a column-major table is read in memory order.
        for (std::size_t j = 0; j < m.cols; ++j)
            for (std::size_t i = lo; i < hi; ++i) {
                const double v = at(m, i, j);
                if (std::isnan(v)) valid[i] = 0;
                hash[i] = mix(hash[i], bits_of(v));
            }
    });
    std::vector<std::pair<std::uint64_t, std::int64_t>> keyed;
    keyed.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
        if (valid[i]) keyed.emplace_back(hash[i], static_cast<std::int64_t>(i));
    std::sort(keyed.begin(), keyed.end());

    // Each run of equal hashes splits into groups of equal rows (one group
    // unless the hash collided); rows stay in ascending order.
    std::vector<std::vector<std::int64_t>> groups;
    std::vector<std::int64_t> run, rest;
    for (std::size_t s = 0; s < keyed.size();) {
        std::size_t e = s + 1;
        while (e < keyed.size() && keyed[e].first == keyed[s].first) ++e;
        if (e - s >= 2) {
            run.clear();
            for (std::size_t k = s; k < e; ++k) run.push_back(keyed[k].second);
            while (run.size() >= 2) {
                std::vector<std::int64_t> group{run[0]};
                rest.clear();
                for (std::size_t k = 1; k < run.size(); ++k) {
                    if (rows_equal(m, static_cast<std::size_t>(run[0]), static_cast<std::size_t>(run[k])))
                        group.push_back(run[k]);
                    else
                        rest.push_back(run[k]);
                }
                if (group.size() >= 2) groups.push_back(std::move(group));
                run.swap(rest);
            }
        }
        s = e;
    }
    std::sort(groups.begin(), groups.end(), [&](const auto &a, const auto &b) {
        return row_less(m, static_cast<std::size_t>(a[0]), static_cast<std::size_t>(b[0]));
    });
    starts.reserve(groups.size() + 1);
    for (const auto &g : groups) {
        order.insert(order.end(), g.begin(), g.end());
        starts.push_back(static_cast<std::int64_t>(order.size()));
    }
}

namespace {

// Average ranks (1-based) of the values at rows `sorted` (ascending by value),
// written to rank[row]; ties share the mean of their positions.
void average_ranks(const Matrix &m, std::size_t j, const std::vector<std::int32_t> &sorted, double *rank) {
    const std::size_t k = sorted.size();
    for (std::size_t s = 0; s < k;) {
        const double v = at(m, static_cast<std::size_t>(sorted[s]), j);
        std::size_t e = s + 1;
        while (e < k && at(m, static_cast<std::size_t>(sorted[e]), j) == v) ++e;
        const double r = 0.5 * static_cast<double>(s + 1 + e);
        for (std::size_t t = s; t < e; ++t) rank[sorted[t]] = r;
        s = e;
    }
}

double pearson(const double *a, const double *b, const std::int32_t *rows, std::size_t k) {
    if (k == 0) return std::nan("");
    double ma = 0.0, mb = 0.0;
    for (std::size_t t = 0; t < k; ++t) {
        ma += a[rows[t]];
        mb += b[rows[t]];
    }
    ma /= static_cast<double>(k);
    mb /= static_cast<double>(k);
    double sab = 0.0, saa = 0.0, sbb = 0.0;
    for (std::size_t t = 0; t < k; ++t) {
        const double da = a[rows[t]] - ma, db = b[rows[t]] - mb;
        sab += da * db;
        saa += da * da;
        sbb += db * db;
    }
    const double denom = std::sqrt(saa * sbb);
    return denom > 0.0 ? sab / denom : std::nan("");
}

}  // namespace

void spearman(const Matrix &m, double *out, unsigned n_threads) {
    const std::size_t n = m.rows, p = m.cols;
    if (n >= static_cast<std::size_t>(INT32_MAX)) throw std::invalid_argument("too many rows");
    // Per column: its present rows sorted by value, whether it misses any,
    // and (for complete columns) centred average ranks over all rows.
    std::vector<std::vector<std::int32_t>> sorted(p);
    std::vector<std::uint8_t> complete(p);
    std::vector<std::vector<double>> centred(p);
    std::vector<double> norm(p, 0.0);
    parallel_for(p, n_threads, [&](std::size_t j) {
        auto &order = sorted[j];
        order.reserve(n);
        for (std::size_t i = 0; i < n; ++i)
            if (!std::isnan(at(m, i, j))) order.push_back(static_cast<std::int32_t>(i));
        std::sort(order.begin(), order.end(), [&](std::int32_t a, std::int32_t b) {
            const double x = at(m, static_cast<std::size_t>(a), j), y = at(m, static_cast<std::size_t>(b), j);
            return x < y || (x == y && a < b);
        });
        complete[j] = order.size() == n;
        if (complete[j] && n > 0) {
            auto &c = centred[j];
            c.resize(n);
            average_ranks(m, j, order, c.data());
            const double mean = 0.5 * static_cast<double>(n + 1);
            double ss = 0.0;
            for (std::size_t i = 0; i < n; ++i) {
                c[i] -= mean;
                ss += c[i] * c[i];
            }
            norm[j] = std::sqrt(ss);
        }
    });
    std::vector<std::pair<std::size_t, std::size_t>> pairs;
    for (std::size_t a = 0; a < p; ++a)
        for (std::size_t b = a; b < p; ++b) pairs.emplace_back(a, b);
    const unsigned t = ::kelvra::threads::resolve(n_threads, pairs.size());
    // Scratch of each task: ranks of the two columns over the pair's rows.
    parallel_for(pairs.size(), t, [&](std::size_t q) {
        const std::size_t a = pairs[q].first, b = pairs[q].second;
        double value;
        if (complete[a] && complete[b]) {
            if (n == 0 || norm[a] == 0.0 || norm[b] == 0.0) {
                value = std::nan("");
            } else {
                const double *ca = centred[a].data(), *cb = centred[b].data();
                double s = 0.0;
                for (std::size_t i = 0; i < n; ++i) s += ca[i] * cb[i];
                value = s / (norm[a] * norm[b]);
            }
        } else {
            thread_local std::vector<double> ra, rb;
            thread_local std::vector<std::int32_t> oa, ob, rows;
            ra.assign(n, 0.0);
            rb.assign(n, 0.0);
            oa.clear();
            ob.clear();
            rows.clear();
            for (std::int32_t i : sorted[a])
                if (!std::isnan(at(m, static_cast<std::size_t>(i), b))) oa.push_back(i);
            for (std::int32_t i : sorted[b])
                if (!std::isnan(at(m, static_cast<std::size_t>(i), a))) ob.push_back(i);
            average_ranks(m, a, oa, ra.data());
            average_ranks(m, b, ob, rb.data());
            rows = oa;
            value = pearson(ra.data(), rb.data(), rows.data(), rows.size());
        }
        out[a * p + b] = value;
        out[b * p + a] = value;
    });
}

}  // namespace kelvra::integrity
