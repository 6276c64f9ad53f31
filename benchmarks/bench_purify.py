"""Purification of effect tables: the native engine beside plain numpy.

Two numpy baselines run the same sweeps on the same tables:
* "numpy literal": the fibre loop with ndenumerate and np.average, fibre by fibre;
* "numpy vectorised": each axis's weighted fibre means in one broadcast
  expression (the fastest plain-numpy form of the same arithmetic).
All three stop at the same measure and agree to rounding.

Run: PYTHONPATH=src .venv/bin/python benchmarks/bench_purify.py
"""

import numpy as np

from _timing import best_time, ratio_line
from kelvra.models.xgb2.purify import purifymd


def literal_purify(mat, w, tol):
    margs = [np.zeros(mat.shape[:i] + mat.shape[i + 1:]) for i in range(mat.ndim)]

    def fibres(axis):
        for p, _ in np.ndenumerate(margs[axis]):
            index = list(p)
            index.insert(axis, slice(None))
            yield p, tuple(index)

    def mean(index):
        return np.average(mat[index], weights=w[index]) if w[index].sum() > 0 else np.average(mat[index])

    while True:
        measure = max(abs(mean(index)) for axis in range(mat.ndim) for _, index in fibres(axis))
        if measure < tol:
            return margs, mat
        for axis in range(mat.ndim):
            for p, index in fibres(axis):
                avg = mean(index)
                margs[axis][p] += avg
                mat[index] -= avg


def vectorised_purify(mat, w, tol):
    margs = [np.zeros(mat.shape[:i] + mat.shape[i + 1:]) for i in range(mat.ndim)]

    def means(axis):
        sw = w.sum(axis)
        plain = mat.mean(axis)
        with np.errstate(invalid="ignore", divide="ignore"):
            weighted = (w * mat).sum(axis) / sw
        return np.where(sw > 0, weighted, plain)

    while True:
        if max(np.abs(means(axis)).max() for axis in range(mat.ndim)) < tol:
            return margs, mat
        for axis in range(mat.ndim):
            m = means(axis)
            margs[axis] += m
            mat -= np.expand_dims(m, axis)


def tables(count, shape, seed):
    gen = np.random.default_rng(seed)
    return [(gen.normal(size=shape), gen.integers(0, 20, size=shape).astype(float)) for _ in range(count)]


def timed(func, work, tol):
    copies = [(m.copy(), w) for m, w in work]  # purification works in place: copy outside the timing
    return best_time(lambda: [func(m, w, tol) for m, w in copies], 1)


def engine(mat, w, tol):
    return purifymd(mat, densities=w, tol=tol)


def main():
    tol = 1e-6
    for label, count, shape in [("50 tables 64x64", 50, (64, 64)), ("10 tables 20x20x20", 10, (20, 20, 20))]:
        work = tables(count, shape, seed=0)
        t_engine, res_engine = timed(engine, work, tol)
        t_vector, res_vector = timed(vectorised_purify, work, tol)
        t_literal, res_literal = timed(literal_purify, work, tol)
        for (me, te), (mv, tv), (ml, tl) in zip(res_engine, res_vector, res_literal):
            assert np.allclose(te, tl, atol=1e-9) and np.allclose(tv, tl, atol=1e-9)
            assert all(np.allclose(a, b, atol=1e-9) for a, b in zip(me, ml))
        print(ratio_line(f"purify {label}, random weights, tol {tol:g}", t_engine, t_literal, "numpy literal",
                         digits=4, plain_digits=3, ratio_digits=0,
                         note=f"; numpy vectorised {t_vector:.4f} s, ratio {t_vector / t_engine:.1f}x"))


if __name__ == "__main__":
    main()
