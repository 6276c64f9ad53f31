// Integrity checks: per-column summaries and groups of identical rows.
//
// Rows are grouped by a hash of their bit patterns first; rows of equal hash
// are then compared value by value, so a hash collision never merges two
// different rows.
#include "kelvra/integrity.hpp"
#include "kelvra/stable_order.hpp"
#include "kelvra/threads.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <climits>
#include <cstdint>
#include <thread>
#include <utility>

namespace kelvra::integrity {
namespace {

using ::kelvra::threads::parallel_for;

inline double at(const Matrix &m, std::size_t i, std::size_t j) {
    return m.data[static_cast<std::ptrdiff_t>(i) * m.row_stride + static_cast<std::ptrdiff_t>(j) * m.col_stride];
}

// The columns of a matrix as column views (no copy).
std::vector<Column> columns_of(const Matrix &m) {
    std::vector<Column> columns(m.cols);
    for (std::size_t j = 0; j < m.cols; ++j)
        columns[j] = {m.data + static_cast<std::ptrdiff_t>(j) * m.col_stride, m.rows, m.row_stride};
    return columns;
}

inline std::uint64_t bits_of(double v) {
    v += 0.0;  // -0.0 becomes 0.0: equal values hash alike
    if (std::isnan(v)) return 0x7ff8000000000000ULL;  // every missing value hashes alike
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

// Cells compare as pandas' duplicated compares them: missing values equal each other.
inline bool same_cell(double x, double y) { return x == y || (std::isnan(x) && std::isnan(y)); }

bool rows_equal(const Matrix &m, std::size_t a, std::size_t b) {
    for (std::size_t j = 0; j < m.cols; ++j)
        if (!same_cell(at(m, a, j), at(m, b, j))) return false;
    return true;
}

// Content order, column by column; a missing value comes after every value (pandas' sorted groups).
bool row_less(const Matrix &m, std::size_t a, std::size_t b) {
    for (std::size_t j = 0; j < m.cols; ++j) {
        const double x = at(m, a, j), y = at(m, b, j);
        if (x < y) return true;
        if (y < x) return false;
        const bool x_nan = std::isnan(x), y_nan = std::isnan(y);
        if (x_nan != y_nan) return y_nan;
    }
    return false;
}

}  // namespace

namespace {

void summarise(const double *data, std::size_t rows, std::ptrdiff_t stride, std::int64_t &missing,
               std::uint8_t &single) {
    // Branch-free: a column holds one value exactly when its smallest and
    // largest present values are equal (0.0 and -0.0 compare equal).
    std::int64_t n_missing = 0;
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    if (stride == 1) {
        for (std::size_t i = 0; i < rows; ++i) {
            const double v = data[i];
            const bool nan = v != v;
            n_missing += nan;
            lo = (nan || v >= lo) ? lo : v;
            hi = (nan || v <= hi) ? hi : v;
        }
    } else {
        for (std::size_t i = 0; i < rows; ++i) {
            const double v = data[static_cast<std::ptrdiff_t>(i) * stride];
            const bool nan = v != v;
            n_missing += nan;
            lo = (nan || v >= lo) ? lo : v;
            hi = (nan || v <= hi) ? hi : v;
        }
    }
    missing = n_missing;
    const bool any = n_missing < static_cast<std::int64_t>(rows);
    single = static_cast<std::uint8_t>(any && lo == hi);
}

}  // namespace

void column_summary(const Matrix &m, std::int64_t *missing, std::uint8_t *single, unsigned n_threads) {
    parallel_for(m.cols, n_threads, [&](std::size_t j) {
        summarise(m.data + static_cast<std::ptrdiff_t>(j) * m.col_stride, m.rows, m.row_stride, missing[j], single[j]);
    });
}

void single_values(const std::vector<Column> &columns, std::uint8_t *single, unsigned n_threads) {
    parallel_for(columns.size(), n_threads, [&](std::size_t j) {
        const Column &c = columns[j];
        bool seen = false, one = true;
        double first = 0.0;
        for (std::size_t i = 0; i < c.rows && one; ++i) {
            const double v = c.data[static_cast<std::ptrdiff_t>(i) * c.stride];
            if (std::isnan(v)) continue;
            if (!seen) {
                seen = true;
                first = v;
            } else if (v != first) {  // 0.0 and -0.0 are one value
                one = false;
            }
        }
        single[j] = static_cast<std::uint8_t>(seen && one);
    });
}

void column_summary(const std::vector<Column> &columns, std::int64_t *missing, std::uint8_t *single,
                    unsigned n_threads) {
    parallel_for(columns.size(), n_threads, [&](std::size_t j) {
        summarise(columns[j].data, columns[j].rows, columns[j].stride, missing[j], single[j]);
    });
}

void duplicate_groups(const Matrix &m, std::vector<std::int64_t> &order, std::vector<std::int64_t> &starts,
                      unsigned n_threads) {
    order.clear();
    starts.assign(1, 0);
    const std::size_t n = m.rows;
    if (n == 0 || m.cols == 0) return;
    std::vector<std::uint64_t> hash(n);
    const std::size_t block = 8192;
    const std::size_t n_blocks = (n + block - 1) / block;
    parallel_for(n_blocks, n_threads, [&](std::size_t b) {
        const std::size_t lo = b * block, hi = std::min(n, lo + block);
        for (std::size_t i = lo; i < hi; ++i) hash[i] = 0x243f6a8885a308d3ULL;
        // Column by column: a column-major table is read in memory order.
        for (std::size_t j = 0; j < m.cols; ++j)
            for (std::size_t i = lo; i < hi; ++i) {
                hash[i] = mix(hash[i], bits_of(at(m, i, j)));
            }
    });
    // Rows of equal hash share an id (first-seen order) through an open-addressing
    // table: one pass, no sort of the rows.
    std::vector<std::int64_t> id(n, -1);
    std::vector<std::uint64_t> id_hash;
    std::vector<std::int64_t> id_rows;
    std::size_t capacity = 1024;
    // Each slot holds its hash beside its id: a probe reads one place.
    std::vector<std::int64_t> table(capacity, -1);
    std::vector<std::uint64_t> table_hash(capacity, 0);
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t h = hash[i];
        std::size_t slot = h & (capacity - 1);
        while (table[slot] >= 0 && table_hash[slot] != h) slot = (slot + 1) & (capacity - 1);
        std::size_t k;
        if (table[slot] >= 0) {
            k = static_cast<std::size_t>(table[slot]);
        } else {
            k = id_hash.size();
            table[slot] = static_cast<std::int64_t>(k);
            table_hash[slot] = h;
            id_hash.push_back(h);
            id_rows.push_back(0);
            if (2 * id_hash.size() > capacity) {  // keep the table at most half full
                capacity *= 2;
                table.assign(capacity, -1);
                table_hash.assign(capacity, 0);
                for (std::size_t e = 0; e < id_hash.size(); ++e) {
                    std::size_t t = id_hash[e] & (capacity - 1);
                    while (table[t] >= 0) t = (t + 1) & (capacity - 1);
                    table[t] = static_cast<std::int64_t>(e);
                    table_hash[t] = id_hash[e];
                }
            }
        }
        id[i] = static_cast<std::int64_t>(k);
        ++id_rows[k];
    }

    // Ids of two or more rows are candidate groups; their rows are placed in
    // ascending order by one counting pass.
    const std::size_t n_ids = id_hash.size();
    std::vector<std::int64_t> offset(n_ids + 1, 0);
    std::vector<std::size_t> candidates;
    for (std::size_t k = 0; k < n_ids; ++k) {
        if (id_rows[k] >= 2) candidates.push_back(k);
        offset[k + 1] = offset[k] + (id_rows[k] >= 2 ? id_rows[k] : 0);
    }
    std::vector<std::int64_t> placed(static_cast<std::size_t>(offset[n_ids]));
    {
        // Next free place of each candidate id; -1 for ids of one row.
        std::vector<std::int64_t> next(n_ids);
        for (std::size_t k = 0; k < n_ids; ++k) next[k] = id_rows[k] >= 2 ? offset[k] : -1;
        for (std::size_t i = 0; i < n; ++i) {
            const std::int64_t k = id[i];
            if (k < 0) continue;
            std::int64_t &at_k = next[static_cast<std::size_t>(k)];
            if (at_k >= 0) placed[static_cast<std::size_t>(at_k++)] = static_cast<std::int64_t>(i);
        }
    }

    // Every row is compared with the first row of its id, column by column in
    // memory order; an id whose rows all match is one group.  An id with a
    // mismatch (a hash collision) splits into groups of equal rows; rows stay in
    // ascending order.
    const std::size_t cols = m.cols;
    std::vector<double> first_values(n_ids * cols);
    for (std::size_t k = 0; k < n_ids; ++k) {
        if (id_rows[k] < 2) continue;
        const auto first = static_cast<std::size_t>(placed[static_cast<std::size_t>(offset[k])]);
        for (std::size_t j = 0; j < cols; ++j) first_values[k * cols + j] = at(m, first, j);
    }
    std::vector<std::uint8_t> collided(n_ids, 0);
    parallel_for(n_blocks, n_threads, [&](std::size_t b) {
        const std::size_t lo = b * block, hi = std::min(n, lo + block);
        for (std::size_t j = 0; j < cols; ++j)
            for (std::size_t i = lo; i < hi; ++i) {
                const std::int64_t k = id[i];
                if (k < 0 || id_rows[static_cast<std::size_t>(k)] < 2) continue;
                if (!same_cell(at(m, i, j), first_values[static_cast<std::size_t>(k) * cols + j]))
                    collided[static_cast<std::size_t>(k)] = 1;  // benign race: every writer stores 1
            }
    });
    std::vector<std::vector<std::vector<std::int64_t>>> split(candidates.size());
    parallel_for(candidates.size(), n_threads, [&](std::size_t c) {
        const std::size_t k = candidates[c];
        std::vector<std::int64_t> run(placed.begin() + offset[k], placed.begin() + offset[k + 1]), rest;
        if (!collided[k]) {
            split[c].push_back(std::move(run));
            return;
        }
        while (run.size() >= 2) {
            std::vector<std::int64_t> group{run[0]};
            rest.clear();
            for (std::size_t r = 1; r < run.size(); ++r) {
                if (rows_equal(m, static_cast<std::size_t>(run[0]), static_cast<std::size_t>(run[r])))
                    group.push_back(run[r]);
                else
                    rest.push_back(run[r]);
            }
            if (group.size() >= 2) split[c].push_back(std::move(group));
            run.swap(rest);
        }
    });
    std::vector<std::vector<std::int64_t>> groups;
    for (auto &part : split)
        for (auto &g : part) groups.push_back(std::move(g));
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

// One column prepared for ranking: its present rows in ascending order of
// value (ties by row) with their order keys.
struct RankedColumn {
    std::vector<std::int32_t> rows;
    std::vector<std::uint64_t> keys;
    bool complete = false;
    // Complete columns: twice (average rank minus its mean), per row.  Average
    // ranks are halves of integers, so this is an exact integer at half the
    // memory of the ranks in double; doubling scales every sum below by a power
    // of two, which leaves each correlation bit for bit as it is.
    std::vector<std::int32_t> twice_centred;
    double norm = 0.0;  // of twice_centred
    // Columns with missing values: the same over their present rows (centred on
    // their own mean), kMissingRank where the value is missing, and the count present.
    std::vector<std::int32_t> twice_own;
    std::size_t present = 0;
};

// No centred twice rank reaches it: the rows of a column with missing values that have none.
constexpr std::int32_t kMissingRank = INT32_MIN;

void order_by_levels(const std::vector<std::int32_t> &level, const std::vector<std::int64_t> &level_rows,
                     std::int64_t *order);

inline double value(const Column &c, std::size_t i) { return c.data[static_cast<std::ptrdiff_t>(i) * c.stride]; }

// The levels of keys taking at most `limit` distinct values, found by one pass
// through a small table: per row the level (0..k-1 in ascending key order), per
// level its key and row count.  False when there are more distinct keys.
bool few_levels(const std::vector<std::uint64_t> &keys, std::size_t limit, std::vector<std::int32_t> &level,
                std::vector<std::uint64_t> &level_key, std::vector<std::int64_t> &level_rows) {
    const std::size_t n = keys.size();
    std::size_t capacity = 16;
    while (capacity < 2 * limit) capacity *= 2;
    std::vector<std::int32_t> slot_id(capacity, -1);
    std::vector<std::uint64_t> distinct;
    level.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t key = keys[i];
        std::size_t slot = static_cast<std::size_t>((key * 0x9e3779b97f4a7c15ULL) >> 40) & (capacity - 1);
        while (slot_id[slot] >= 0 && distinct[static_cast<std::size_t>(slot_id[slot])] != key)
            slot = (slot + 1) & (capacity - 1);
        if (slot_id[slot] < 0) {
            if (distinct.size() == limit) return false;
            slot_id[slot] = static_cast<std::int32_t>(distinct.size());
            distinct.push_back(key);
        }
        level[i] = slot_id[slot];
    }
    const std::size_t k = distinct.size();
    std::vector<std::int32_t> by_key(k), rank_of(k);
    for (std::size_t d = 0; d < k; ++d) by_key[d] = static_cast<std::int32_t>(d);
    std::sort(by_key.begin(), by_key.end(),
              [&](std::int32_t a, std::int32_t b) { return distinct[a] < distinct[b]; });
    level_key.resize(k);
    for (std::size_t r = 0; r < k; ++r) {
        rank_of[static_cast<std::size_t>(by_key[r])] = static_cast<std::int32_t>(r);
        level_key[r] = distinct[static_cast<std::size_t>(by_key[r])];
    }
    level_rows.assign(k, 0);
    for (std::size_t i = 0; i < n; ++i) {
        level[i] = rank_of[static_cast<std::size_t>(level[i])];
        ++level_rows[static_cast<std::size_t>(level[i])];
    }
    return true;
}

// The stable ascending order of rows given their levels: order[t] = the position
// of the t-th row by (level, position), as a stable sort of the keys gives it.
void order_by_levels(const std::vector<std::int32_t> &level, const std::vector<std::int64_t> &level_rows,
                     std::int64_t *order) {
    std::vector<std::int64_t> next(level_rows.size(), 0);
    std::int64_t start = 0;
    for (std::size_t r = 0; r < level_rows.size(); ++r) {
        next[r] = start;
        start += level_rows[r];
    }
    for (std::size_t i = 0; i < level.size(); ++i)
        order[next[static_cast<std::size_t>(level[i])]++] = static_cast<std::int64_t>(i);
}

// Twice the centred average ranks of a column's present rows, from its rows/keys
// in sorted order: a run of equal keys at sorted positions s+1..e shares the
// rank (s+1+e)/2, and the mean rank of k present rows is (k+1)/2.
void twice_centred_ranks(const RankedColumn &c, std::int32_t *out) {
    const std::size_t k = c.rows.size();
    const auto twice_mean = static_cast<std::int64_t>(k + 1);
    for (std::size_t s = 0; s < k;) {
        std::size_t e = s + 1;
        while (e < k && c.keys[e] == c.keys[s]) ++e;
        const auto twice = static_cast<std::int32_t>(static_cast<std::int64_t>(s + 1 + e) - twice_mean);
        for (std::size_t t = s; t < e; ++t) out[c.rows[t]] = twice;
        s = e;
    }
}

// One column's side of a pair: its own twice centred ranks, and how many rows it has.
struct PairSide {
    const std::int32_t *rank;  // kMissingRank where missing (complete columns have none)
    std::int64_t twice_mean;   // of the ranks over the column's own rows: their count + 1
};

PairSide pair_side(const RankedColumn &c, std::size_t n) {
    if (c.complete) return {c.twice_centred.data(), static_cast<std::int64_t>(n + 1)};
    return {c.twice_own.data(), static_cast<std::int64_t>(c.present + 1)};
}

// The rows a column loses in a pair (present in it, missing in the other), by
// their ranks in the column's own order.  Over the rows left, a row's average
// rank drops by the lost rows ranked below it and by half of those tied with it:
// twice the rank drops by 2 * below + tied.  The lost ranks are sorted once and
// found through buckets of the rank range, so each row's count is a look-up in
// a table of about as many entries as lost rows.
class LostRows {
  public:
    LostRows(std::vector<std::int32_t> &&ranks, std::size_t n) : sorted_(std::move(ranks)), offset_(n) {
        if (sorted_.empty()) return;
        std::sort(sorted_.begin(), sorted_.end());
        // Ranks run over -n..n: 2n+1 values, cut into about as many buckets as lost rows.
        const std::uint64_t span = 2 * static_cast<std::uint64_t>(n) + 1;
        while ((span >> shift_) > sorted_.size()) ++shift_;
        const std::size_t buckets = static_cast<std::size_t>(span >> shift_) + 1;
        start_.assign(buckets + 1, 0);
        std::size_t t = 0;
        for (std::size_t b = 0; b <= buckets; ++b) {
            while (t < sorted_.size() && bucket(sorted_[t]) < b) ++t;
            start_[b] = static_cast<std::int64_t>(t);
        }
    }

    // 2 * (lost ranks below `rank`) + (lost ranks equal to it).
    std::int64_t drop(std::int32_t rank) const {
        if (sorted_.empty()) return 0;
        const std::size_t b = bucket(rank);
        const auto first = sorted_.begin() + start_[b], last = sorted_.begin() + start_[b + 1];
        const auto below = std::lower_bound(first, last, rank);
        const auto above = std::upper_bound(below, last, rank);
        return 2 * (below - sorted_.begin()) + (above - below);
    }

  private:
    std::size_t bucket(std::int32_t rank) const {
        return static_cast<std::size_t>((static_cast<std::uint64_t>(static_cast<std::int64_t>(rank) +
                                                                    static_cast<std::int64_t>(offset_))) >> shift_);
    }

    std::vector<std::int32_t> sorted_;
    std::vector<std::int64_t> start_;
    std::size_t offset_;
    unsigned shift_ = 0;
};

// Spearman correlation of two columns over the rows both hold: each column's
// ranks over those rows from its own ranks and the rows it loses, then Pearson
// on exact integer sums of twice the centred ranks.
double pair_correlation(const PairSide &a, const PairSide &b, std::size_t n) {
    std::vector<std::int32_t> lost_a, lost_b;
    std::int64_t k = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const bool has_a = a.rank[i] != kMissingRank, has_b = b.rank[i] != kMissingRank;
        if (has_a && !has_b) lost_a.push_back(a.rank[i]);
        if (has_b && !has_a) lost_b.push_back(b.rank[i]);
        k += has_a && has_b;
    }
    if (k == 0) return std::nan("");
    const LostRows drop_a(std::move(lost_a), n), drop_b(std::move(lost_b), n);
    // Twice a rank over the k common rows, centred: own centred rank + own twice mean - drop - (k + 1).
    const std::int64_t shift_a = a.twice_mean - (k + 1), shift_b = b.twice_mean - (k + 1);
    __int128 sab = 0, saa = 0, sbb = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::int32_t ra = a.rank[i], rb = b.rank[i];
        if (ra == kMissingRank || rb == kMissingRank) continue;
        const std::int64_t da = ra + shift_a - drop_a.drop(ra), db = rb + shift_b - drop_b.drop(rb);
        sab += static_cast<__int128>(da * db);
        saa += static_cast<__int128>(da * da);
        sbb += static_cast<__int128>(db * db);
    }
    const double na = std::sqrt(static_cast<double>(saa)), nb = std::sqrt(static_cast<double>(sbb));
    return (na > 0.0 && nb > 0.0) ? static_cast<double>(sab) / (na * nb) : std::nan("");
}

}  // namespace

void spearman(const Matrix &m, double *out, unsigned n_threads) { spearman(columns_of(m), out, n_threads); }

void spearman(const std::vector<Column> &m, double *out, unsigned n_threads) {
    const std::size_t n = m.empty() ? 0 : m[0].rows, p = m.size();
    for (const Column &c : m)
        if (c.rows != n) throw std::invalid_argument("columns must have the same length");
    if (n >= static_cast<std::size_t>(INT32_MAX)) throw std::invalid_argument("too many rows");
    std::vector<RankedColumn> cols(p);
    parallel_for(p, n_threads, [&](std::size_t j) {
        RankedColumn &c = cols[j];
        std::vector<std::int32_t> present;
        present.reserve(n);
        c.keys.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
            const double v = value(m[j], i);
            if (!std::isnan(v)) {
                present.push_back(static_cast<std::int32_t>(i));
                c.keys.push_back(::kelvra::stable_order::sort_key(v));
            }
        }
        c.complete = present.size() == n;
        const auto twice_mean = static_cast<std::int64_t>(n + 1);
        // Columns of few values (codes, counts, flags) are ranked by counting their levels.
        std::vector<std::int32_t> level;
        std::vector<std::uint64_t> level_key;
        std::vector<std::int64_t> level_rows;
        const bool few = few_levels(c.keys, 4096, level, level_key, level_rows);
        if (few && c.complete && n > 0) {
            // A level's rows take the sorted positions s+1..e: twice their centred average rank.
            std::vector<std::int32_t> level_rank(level_rows.size());
            std::size_t s = 0;
            for (std::size_t r = 0; r < level_rows.size(); ++r) {
                const std::size_t e = s + static_cast<std::size_t>(level_rows[r]);
                level_rank[r] = static_cast<std::int32_t>(static_cast<std::int64_t>(s + 1 + e) - twice_mean);
                s = e;
            }
            c.twice_centred.resize(n);
            double ss = 0.0;
            for (std::size_t i = 0; i < n; ++i) {
                c.twice_centred[i] = level_rank[static_cast<std::size_t>(level[i])];
                const double d = c.twice_centred[i];
                ss += d * d;
            }
            c.norm = std::sqrt(ss);
            std::vector<std::uint64_t>().swap(c.keys);
            return;
        }
        if (!few) std::vector<std::int32_t>().swap(level);  // a column of many values has no levels
        std::vector<std::int64_t> order(present.size());
        if (few) {
            order_by_levels(level, level_rows, order.data());
            for (std::size_t t = 0; t < order.size(); ++t)
                c.keys[t] = level_key[static_cast<std::size_t>(level[static_cast<std::size_t>(order[t])])];
        } else {
            ::kelvra::stable_order::sort_keys(c.keys.data(), c.keys.size(), order.data());
        }
        c.rows.resize(present.size());
        for (std::size_t t = 0; t < present.size(); ++t) c.rows[t] = present[static_cast<std::size_t>(order[t])];
        // Every thread ranks a column at a time: what a column no longer needs goes
        // before its ranks are made, so the threads' working memory stays small.
        std::vector<std::int64_t>().swap(order);
        std::vector<std::int32_t>().swap(present);
        std::vector<std::int32_t>().swap(level);
        // Each column is ranked once, over the rows it holds; the pairs read only these ranks.
        if (c.complete && n > 0) {
            c.twice_centred.resize(n);
            twice_centred_ranks(c, c.twice_centred.data());
            double ss = 0.0;
            for (std::size_t i = 0; i < n; ++i) {
                const double d = c.twice_centred[i];
                ss += d * d;
            }
            c.norm = std::sqrt(ss);
        } else if (n > 0) {
            c.present = c.rows.size();
            c.twice_own.assign(n, kMissingRank);
            twice_centred_ranks(c, c.twice_own.data());
        }
        std::vector<std::int32_t>().swap(c.rows);
        std::vector<std::uint64_t>().swap(c.keys);
    });

    // Complete columns: all their pair sums at once, block of rows by block of
    // rows so that the blocks stay in cache; partial sums added in block order.
    std::vector<std::size_t> full;
    for (std::size_t j = 0; j < p; ++j)
        if (cols[j].complete && n > 0) full.push_back(j);
    const std::size_t f = full.size();
    if (f > 0) {
        const std::size_t block = 4096, n_blocks = (n + block - 1) / block;
        std::vector<double> partial(n_blocks * f * f, 0.0);
        parallel_for(n_blocks, n_threads, [&](std::size_t b) {
            const std::size_t lo = b * block, hi = std::min(n, lo + block);
            double *acc = partial.data() + b * f * f;
            for (std::size_t x = 0; x < f; ++x) {
                const std::int32_t *cx = cols[full[x]].twice_centred.data();
                for (std::size_t y = x; y < f; ++y) {
                    const std::int32_t *cy = cols[full[y]].twice_centred.data();
                    // Four running sums: independent additions keep the multiply-adds
                    // from waiting on each other.
                    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
                    std::size_t i = lo;
                    for (; i + 4 <= hi; i += 4) {
                        s0 += static_cast<double>(cx[i]) * static_cast<double>(cy[i]);
                        s1 += static_cast<double>(cx[i + 1]) * static_cast<double>(cy[i + 1]);
                        s2 += static_cast<double>(cx[i + 2]) * static_cast<double>(cy[i + 2]);
                        s3 += static_cast<double>(cx[i + 3]) * static_cast<double>(cy[i + 3]);
                    }
                    for (; i < hi; ++i) s0 += static_cast<double>(cx[i]) * static_cast<double>(cy[i]);
                    acc[x * f + y] = (s0 + s1) + (s2 + s3);
                }
            }
        });
        for (std::size_t x = 0; x < f; ++x)
            for (std::size_t y = x; y < f; ++y) {
                double s = 0.0;
                for (std::size_t b = 0; b < n_blocks; ++b) s += partial[b * f * f + x * f + y];
                const double na = cols[full[x]].norm, nb = cols[full[y]].norm;
                const double value = (na > 0.0 && nb > 0.0) ? s / (na * nb) : std::nan("");
                out[full[x] * p + full[y]] = value;
                out[full[y] * p + full[x]] = value;
            }
    }

    // Pairs with a missing value: both columns' ranks carried over to the rows they share.
    std::vector<std::pair<std::size_t, std::size_t>> pairs;
    for (std::size_t a = 0; a < p; ++a)
        for (std::size_t b = a; b < p; ++b)
            if (!(cols[a].complete && cols[b].complete && n > 0)) pairs.emplace_back(a, b);
    parallel_for(pairs.size(), n_threads, [&](std::size_t q) {
        const std::size_t a = pairs[q].first, b = pairs[q].second;
        const double value = n == 0 ? std::nan("") : pair_correlation(pair_side(cols[a], n), pair_side(cols[b], n), n);
        out[a * p + b] = value;
        out[b * p + a] = value;
    });
}

void correlation_ratios(const Matrix &m, const double *codes, std::size_t k, double *out, unsigned n_threads) {
    correlation_ratios(columns_of(m), codes, k, out, n_threads);
}

void correlation_ratios(const std::vector<Column> &m, const double *codes, std::size_t k, double *out,
                        unsigned n_threads) {
    parallel_for(m.size(), n_threads, [&](std::size_t j) {
        std::vector<double> counts(k, 0.0), sums(k, 0.0);
        // The ratio squares deviations: a column beyond about 1e154 overflowed
        // (NaN) and one below about 1e-154 vanished (read constant, 0).  The
        // ratio does not change with the column's unit, so values far from 1
        // are scaled by a power of two (exact); ordinary ones are read as given.
        double largest = 0.0;
        for (std::size_t i = 0; i < m[j].rows; ++i) {
            const double c = codes[i], y = value(m[j], i);
            if (!std::isnan(c) && std::isfinite(y)) largest = std::max(largest, std::fabs(y));
        }
        const int e = largest > 0.0 ? std::ilogb(largest) : 0;
        const double unit = (e > 400 || e < -400) ? std::ldexp(1.0, -e) : 1.0;
        double n = 0.0, total_sum = 0.0;
        for (std::size_t i = 0; i < m[j].rows; ++i) {
            const double c = codes[i], y = value(m[j], i) * unit;
            if (std::isnan(c) || std::isnan(y)) continue;
            const auto g = static_cast<std::size_t>(c);
            counts[g] += 1.0;
            sums[g] += y;
            n += 1.0;
            total_sum += y;
        }
        if (n == 0.0) {
            out[j] = std::numeric_limits<double>::quiet_NaN();
            return;
        }
        const double mean = total_sum / n;
        double total = 0.0;
        for (std::size_t i = 0; i < m[j].rows; ++i) {
            const double c = codes[i], y = value(m[j], i) * unit;
            if (std::isnan(c) || std::isnan(y)) continue;
            total += (y - mean) * (y - mean);
        }
        if (total == 0.0) {
            out[j] = 0.0;
            return;
        }
        double between = 0.0;
        for (std::size_t g = 0; g < k; ++g) {
            if (counts[g] > 0.0) {
                const double d = sums[g] / counts[g] - mean;
                between += counts[g] * d * d;
            }
        }
        out[j] = std::sqrt(std::min(between / total, 1.0));
    });
}

}  // namespace kelvra::integrity
