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

}  // namespace kelvra::integrity
