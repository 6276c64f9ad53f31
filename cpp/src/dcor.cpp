// Distance correlation engines; see kelvra/dcor.hpp for the statistics.
#include "kelvra/dcor.hpp"
#include "kelvra/threads.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <exception>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kelvra::dcor {

namespace {

// ---------------------------------------------------------------- input

// The rows kept (weight > 0): their positions, raw weights w and the
// normalised weights p = w / total.
struct Rows {
    std::vector<std::size_t> index;
    std::vector<double> w;
    std::vector<double> p;
    double total = 0.0;
};

Rows kept_rows(const double *w, std::size_t n) {
    Rows rows;
    rows.index.reserve(n);
    rows.p.reserve(n);
    double total = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double wi = w ? w[i] : 1.0;
        if (!std::isfinite(wi) || wi < 0.0) throw std::invalid_argument("weights must be finite and non-negative");
        if (wi > 0.0) {
            rows.index.push_back(i);
            rows.w.push_back(wi);
            total += wi;
        }
    }
    if (n > 0 && !(total > 0.0)) throw std::invalid_argument("weights must not all be zero");
    // Weights scaled by a power of two that brings the largest near 1: the
    // passes multiply two or three of them, which would overflow from about
    // 1e154 and vanish below about 1e-160, while dCor and the moments only
    // depend on the normalised weights, which the exact scaling keeps.
    const double largest = rows.w.empty() ? 0.0 : *std::max_element(rows.w.begin(), rows.w.end());
    if (largest > 0.0) {
        const int e = std::ilogb(largest);
        if (e != 0) {
            total = 0.0;
            for (double &wi : rows.w) {
                wi = std::ldexp(wi, -e);
                total += wi;
            }
        }
    }
    rows.total = total;
    rows.p.resize(rows.w.size());
    for (std::size_t k = 0; k < rows.w.size(); ++k) rows.p[k] = rows.w[k] / total;
    return rows;
}

void require_finite(const double *v, std::size_t count, const char *name) {
    for (std::size_t i = 0; i < count; ++i)
        if (!std::isfinite(v[i])) throw std::invalid_argument(std::string(name) + " must hold finite values");
}

// The power-of-two exponent that brings the largest magnitude near 1.  Scaling
// by a power of two is exact, keeps the squares and products of the passes far
// from overflow, and leaves dCor unchanged (it is scale invariant).
int scale_exponent(double max_abs) { return max_abs > 0.0 ? std::ilogb(max_abs) : 0; }

// Moments of the scaled data, with the scale exponents needed to undo it.
struct Scaled {
    Moments m;
    int ex = 0;
    int ey = 0;
};

Moments unscale(const Scaled &s) {
    return Moments{std::ldexp(s.m.dcov2, s.ex + s.ey), std::ldexp(s.m.dvar_x2, 2 * s.ex),
                   std::ldexp(s.m.dvar_y2, 2 * s.ey)};
}

// ---------------------------------------------------------------- threads

using ::kelvra::threads::parallel_for;

// ---------------------------------------------------------------- 1-D

// One side of the 1-D computation: values shifted and scaled, their order and
// the weighted row sums a_i. = sum_j p_j |v_i - v_j|.
struct Side {
    std::vector<double> v;
    std::vector<std::size_t> order;  // positions sorted by (value, position)
    std::vector<double> row;
    int exponent = 0;
    bool constant = true;
};

Side prepare_side(const double *values, const Rows &rows) {
    const std::size_t m = rows.index.size();
    Side s;
    s.v.resize(m);
    for (std::size_t k = 0; k < m; ++k) s.v[k] = values[rows.index[k]];
    s.order.resize(m);
    std::iota(s.order.begin(), s.order.end(), std::size_t{0});
    std::sort(s.order.begin(), s.order.end(), [&](std::size_t a, std::size_t b) {
        return s.v[a] < s.v[b] || (s.v[a] == s.v[b] && a < b);
    });
    if (m == 0) return s;
    s.constant = s.v[s.order.front()] == s.v[s.order.back()];
    // Shift by a data value near the middle, so that ties stay exact ties and a
    // constant sample becomes exact zeros, then scale by a power of two.
    const double centre = s.v[s.order[m / 2]];
    double max_abs = 0.0;
    for (double &x : s.v) {
        x -= centre;
        max_abs = std::max(max_abs, std::fabs(x));
    }
    s.exponent = scale_exponent(max_abs);
    for (double &x : s.v) x = std::ldexp(x, -s.exponent);

    // a_i. = v_i (W_left - W_right) - S_left + S_right over the sorted order,
    // divided by the total weight; tied neighbours contribute 0 on either side.
    // The running sums use the raw weights: with unit weights they are exact
    // integers, where running sums of 1/n would drift by up to n rounding steps.
    const std::vector<double> &w = rows.w;
    std::vector<double> suffix_w(m + 1, 0.0), suffix_s(m + 1, 0.0);
    for (std::size_t k = m; k-- > 0;) {
        const std::size_t i = s.order[k];
        suffix_w[k] = suffix_w[k + 1] + w[i];
        suffix_s[k] = suffix_s[k + 1] + w[i] * s.v[i];
    }
    s.row.assign(m, 0.0);
    double left_w = 0.0, left_s = 0.0;
    for (std::size_t k = 0; k < m; ++k) {
        const std::size_t i = s.order[k];
        s.row[i] = (s.v[i] * (left_w - suffix_w[k + 1]) - left_s + suffix_s[k + 1]) / rows.total;
        left_w += w[i];
        left_s += w[i] * s.v[i];
    }
    return s;
}

// The four weighted sums that the cross term needs, kept together: of w, w x,
// w y and w x y.
struct Quad {
    double p = 0.0, px = 0.0, py = 0.0, pxy = 0.0;
    Quad &operator+=(const Quad &o) {
        p += o.p;
        px += o.px;
        py += o.py;
        pxy += o.pxy;
        return *this;
    }
    Quad &operator-=(const Quad &o) {
        p -= o.p;
        px -= o.px;
        py -= o.py;
        pxy -= o.pxy;
        return *this;
    }
};

Quad operator+(Quad a, const Quad &b) { return a += b; }
Quad operator-(Quad a, const Quad &b) { return a -= b; }

// Fenwick tree of Quads over ranks 0..m-1.
class Fenwick {
  public:
    explicit Fenwick(std::size_t m) : tree_(m + 1) {}
    void add(std::size_t rank, const Quad &q) {
        for (std::size_t k = rank + 1; k < tree_.size(); k += k & (~k + 1)) tree_[k] += q;
    }
    // Sum over ranks strictly below `rank`.
    Quad below(std::size_t rank) const {
        Quad s;
        for (std::size_t k = rank; k > 0; k -= k & (~k + 1)) s += tree_[k];
        return s;
    }

  private:
    std::vector<Quad> tree_;
};

// sum_ij p_i p_j |x_i - x_j| |y_i - y_j|.  With s_ij = sign(x_i - x_j) sign(y_i - y_j),
// each term is s_ij (x_i - x_j)(y_i - y_j), which expands into four sums of
// s_ij-signed weights over j.  Visiting rows in x order with a Fenwick tree over
// y ranks splits the other rows into earlier/later and lower/higher, which
// gives those signed sums in O(log n) per row.  Ties need no care: a tied pair
// contributes (x_i - x_j)(y_i - y_j) = 0 whatever sign it is given.  Raw
// weights are summed (see prepare_side) and the total divided out at the end.
double cross_sum(const Side &sx, const Side &sy, const Rows &rows) {
    const std::vector<double> &w = rows.w;
    const std::size_t m = w.size();
    const std::vector<double> &x = sx.v, &y = sy.v;
    std::vector<std::size_t> rank_y(m);
    for (std::size_t k = 0; k < m; ++k) rank_y[sy.order[k]] = k;
    auto quad = [&](std::size_t i) { return Quad{w[i], w[i] * x[i], w[i] * y[i], w[i] * x[i] * y[i]}; };

    // above_y[r]: sum over ranks > r; later_x[k]: sum over x positions > k.
    std::vector<Quad> above_y(m), later_x(m);
    Quad acc;
    for (std::size_t r = m; r-- > 0;) {
        above_y[r] = acc;
        acc += quad(sy.order[r]);
    }
    acc = Quad{};
    for (std::size_t k = m; k-- > 0;) {
        later_x[k] = acc;
        acc += quad(sx.order[k]);
    }

    Fenwick tree(m);
    Quad earlier;
    double total = 0.0;
    for (std::size_t k = 0; k < m; ++k) {
        const std::size_t i = sx.order[k];
        const std::size_t r = rank_y[i];
        const Quad earlier_lower = tree.below(r);
        const Quad earlier_higher = earlier - earlier_lower;
        const Quad later_higher = above_y[r] - earlier_higher;
        const Quad later_lower = later_x[k] - later_higher;
        const Quad s = (earlier_lower + later_higher) - (earlier_higher + later_lower);
        const double row = x[i] * y[i] * s.p - x[i] * s.py - y[i] * s.px + s.pxy;
        total += w[i] * row;
        const Quad qi = quad(i);
        tree.add(r, qi);
        earlier += qi;
    }
    return total / rows.total / rows.total;
}

// 2 sum_i p_i (v_i - mean_p)^2 = sum_ij p_i p_j (v_i - v_j)^2.
double pair_square_sum(const std::vector<double> &v, const std::vector<double> &p) {
    double mean = 0.0;
    for (std::size_t i = 0; i < v.size(); ++i) mean += p[i] * v[i];
    double s = 0.0;
    for (std::size_t i = 0; i < v.size(); ++i) s += p[i] * (v[i] - mean) * (v[i] - mean);
    return 2.0 * s;
}

Scaled scaled_moments_1d(const double *x, const double *y, const double *w, std::size_t n) {
    require_finite(x, n, "x");
    require_finite(y, n, "y");
    const Rows rows = kept_rows(w, n);
    Side sx = prepare_side(x, rows);
    Side sy = prepare_side(y, rows);
    Scaled out;
    out.ex = sx.exponent;
    out.ey = sy.exponent;
    if (sx.constant && sy.constant) return out;
    const std::vector<double> &p = rows.p;
    const std::size_t m = p.size();

    // V-statistics from the row sums: with a = sum_i p_i a_i.,
    //   dCov^2 = sum_ij p_i p_j a_ij b_ij - 2 sum_i p_i a_i. b_i. + a b.
    double a = 0.0, b = 0.0, ab = 0.0, aa = 0.0, bb = 0.0;
    for (std::size_t i = 0; i < m; ++i) {
        a += p[i] * sx.row[i];
        b += p[i] * sy.row[i];
        ab += p[i] * sx.row[i] * sy.row[i];
        aa += p[i] * sx.row[i] * sx.row[i];
        bb += p[i] * sy.row[i] * sy.row[i];
    }
    if (!sx.constant) out.m.dvar_x2 = pair_square_sum(sx.v, p) - 2.0 * aa + a * a;
    if (!sy.constant) out.m.dvar_y2 = pair_square_sum(sy.v, p) - 2.0 * bb + b * b;
    if (!sx.constant && !sy.constant) out.m.dcov2 = cross_sum(sx, sy, rows) - 2.0 * ab + a * b;
    return out;
}

// ---------------------------------------------------------------- pairwise

// The kept rows of a row-major n x d matrix, scaled by a power of two and
// stored column by column, so that the distances from one row to a run of
// other rows are computed by contiguous (vectorisable) loops.
struct Block {
    std::vector<double> v;  // v[c * m + j]: column c of kept row j
    std::size_t m = 0;
    std::size_t d = 0;
    int exponent = 0;
};

Block prepare_block(const double *values, std::size_t d, const Rows &rows, const char *name) {
    Block b;
    b.m = rows.index.size();
    b.d = d;
    b.v.resize(b.m * d);
    double max_abs = 0.0;
    for (std::size_t k = 0; k < b.m; ++k) {
        const double *src = values + rows.index[k] * d;
        for (std::size_t c = 0; c < d; ++c) {
            if (!std::isfinite(src[c])) throw std::invalid_argument(std::string(name) + " must hold finite values");
            b.v[c * b.m + k] = src[c];
            max_abs = std::max(max_abs, std::fabs(src[c]));
        }
    }
    b.exponent = scale_exponent(max_abs);
    for (double &x : b.v) x = std::ldexp(x, -b.exponent);
    return b;
}

// out[j] = distance from row i to row j, for j in [0, len).
void row_distances(const Block &b, std::size_t i, std::size_t len, double *out) {
    const double *col = b.v.data();
    if (b.d == 1) {
        const double vi = col[i];
        for (std::size_t j = 0; j < len; ++j) out[j] = std::fabs(col[j] - vi);
        return;
    }
    for (std::size_t j = 0; j < len; ++j) out[j] = 0.0;
    for (std::size_t c = 0; c < b.d; ++c, col += b.m) {
        const double vi = col[i];
        for (std::size_t j = 0; j < len; ++j) {
            const double t = col[j] - vi;
            out[j] += t * t;
        }
    }
    std::size_t j = 0;
#if defined(__SSE2__)
    // Two square roots per instruction: the compiler keeps std::sqrt scalar
    // because of errno, which cannot be set here (sums of squares).
    for (; j + 2 <= len; j += 2) _mm_storeu_pd(out + j, _mm_sqrt_pd(_mm_loadu_pd(out + j)));
#endif
    for (; j < len; ++j) out[j] = std::sqrt(out[j]);
}

// sum_j u[j] v[j] with four running sums, which keeps the adder busy (a single
// running sum waits on each addition); the order is fixed, so the result is too.
double dot(const double *u, const double *v, std::size_t len) {
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    std::size_t j = 0;
    for (; j + 4 <= len; j += 4) {
        s0 += u[j] * v[j];
        s1 += u[j + 1] * v[j + 1];
        s2 += u[j + 2] * v[j + 2];
        s3 += u[j + 3] * v[j + 3];
    }
    for (; j < len; ++j) s0 += u[j] * v[j];
    return (s0 + s1) + (s2 + s3);
}

constexpr std::size_t kRowsPerTask = 16;

Scaled scaled_moments_pairwise(const double *x, std::size_t p, const double *y, std::size_t q, const double *w,
                               std::size_t n, unsigned n_threads) {
    if (p == 0 || q == 0) throw std::invalid_argument("x and y must have at least one column");
    const Rows rows = kept_rows(w, n);
    const Block bx = prepare_block(x, p, rows, "x");
    const Block by = prepare_block(y, q, rows, "y");
    const std::vector<double> &pw = rows.p;
    const std::size_t m = pw.size();
    const std::size_t n_tasks = (m + kRowsPerTask - 1) / kRowsPerTask;
    Scaled out;
    out.ex = bx.exponent;
    out.ey = by.exponent;

    // Pass 1: the weighted row sums, each row in full by one thread.
    std::vector<double> ra(m), rb(m);
    parallel_for(n_tasks, n_threads, [&](std::size_t task) {
        std::vector<double> da(m), db(m);
        const std::size_t end = std::min(m, (task + 1) * kRowsPerTask);
        for (std::size_t i = task * kRowsPerTask; i < end; ++i) {
            row_distances(bx, i, m, da.data());
            row_distances(by, i, m, db.data());
            ra[i] = dot(pw.data(), da.data(), m);
            rb[i] = dot(pw.data(), db.data(), m);
        }
    });
    double a = 0.0, b = 0.0;
    for (std::size_t i = 0; i < m; ++i) {
        a += pw[i] * ra[i];
        b += pw[i] * rb[i];
    }

    // Pass 2: double-centred sums over the lower triangle and the diagonal,
    // one partial per row, added in row order afterwards.
    std::vector<double> row_ab(m), row_aa(m), row_bb(m);
    parallel_for(n_tasks, n_threads, [&](std::size_t task) {
        std::vector<double> da(m), db(m), wa(m), wb(m);
        const std::size_t end = std::min(m, (task + 1) * kRowsPerTask);
        for (std::size_t i = task * kRowsPerTask; i < end; ++i) {
            row_distances(bx, i, i, da.data());
            row_distances(by, i, i, db.data());
            // Double-centre the row (A_ij, B_ij for j < i) and weigh it.
            const double ci = a - ra[i], di = b - rb[i];
            for (std::size_t j = 0; j < i; ++j) {
                da[j] = da[j] - ra[j] + ci;
                db[j] = db[j] - rb[j] + di;
                wa[j] = pw[j] * da[j];
                wb[j] = pw[j] * db[j];
            }
            const double sab = dot(wa.data(), db.data(), i);
            const double saa = dot(wa.data(), da.data(), i);
            const double sbb = dot(wb.data(), db.data(), i);
            const double Aii = a - 2.0 * ra[i], Bii = b - 2.0 * rb[i];
            row_ab[i] = pw[i] * (2.0 * sab + pw[i] * Aii * Bii);
            row_aa[i] = pw[i] * (2.0 * saa + pw[i] * Aii * Aii);
            row_bb[i] = pw[i] * (2.0 * sbb + pw[i] * Bii * Bii);
        }
    });
    for (std::size_t i = 0; i < m; ++i) {
        out.m.dcov2 += row_ab[i];
        out.m.dvar_x2 += row_aa[i];
        out.m.dvar_y2 += row_bb[i];
    }
    return out;
}

}  // namespace

double correlation(const Moments &m) {
    if (!(m.dvar_x2 > 0.0) || !(m.dvar_y2 > 0.0)) return 0.0;
    const double r = m.dcov2 / (std::sqrt(m.dvar_x2) * std::sqrt(m.dvar_y2));
    if (!(r > 0.0)) return 0.0;
    return r >= 1.0 ? 1.0 : std::sqrt(r);
}

Moments moments_1d(const double *x, const double *y, const double *w, std::size_t n) {
    return unscale(scaled_moments_1d(x, y, w, n));
}

double correlation_1d(const double *x, const double *y, const double *w, std::size_t n) {
    return correlation(scaled_moments_1d(x, y, w, n).m);
}

Moments moments_pairwise(const double *x, std::size_t p, const double *y, std::size_t q, const double *w,
                         std::size_t n, unsigned n_threads) {
    return unscale(scaled_moments_pairwise(x, p, y, q, w, n, n_threads));
}

double correlation_pairwise(const double *x, std::size_t p, const double *y, std::size_t q, const double *w,
                            std::size_t n, unsigned n_threads) {
    return correlation(scaled_moments_pairwise(x, p, y, q, w, n, n_threads).m);
}

}  // namespace kelvra::dcor
