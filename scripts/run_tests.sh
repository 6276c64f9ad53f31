#!/usr/bin/env bash
# Every test: the suite on all workers, and beside it the runs that need a
# process of their own (solas-ai's venv; the selection tests again on another
# BLAS kernel and thread count). The side runs start first and fill the cores
# the suite leaves idle while it waits on pages and subprocesses; their output
# follows the suite's. Any failed or empty run fails the whole.
# Usage: run_tests.sh PYTHON JOBS MARKS SOLAS(yes|no) MAKE
set -uo pipefail
py="$1" jobs="$2" marks="$3" solas="$4" make_cmd="$5"
logs="$(mktemp -d)"
trap 'rm -rf "$logs"' EXIT
names=()
pids=()

beside() {  # beside NAME COMMAND...: run COMMAND in the background, output to its log
    local name="$1"
    shift
    "$@" > "$logs/$name" 2>&1 &
    names+=("$name")
    pids+=($!)
}

# Same data and seed, same answer on every machine: the tests whose answer is a
# decision on a computed number (feature selection and its independence tests)
# run again on another BLAS kernel, whose summations run in another order
# (Prescott's runs on every x86-64 CPU), and on four BLAS threads, whose partial
# sums add in another order (the suite pins one thread a worker).
decisions=(tests/data/causality tests/data/test_data_selection.py)
beside "On the Prescott kernel" env OPENBLAS_CORETYPE=Prescott \
    "$py" -m pytest -n 0 -p no:cacheprovider "${decisions[@]}"
beside "On four BLAS threads" env OPENBLAS_NUM_THREADS=4 OMP_NUM_THREADS=4 \
    "$py" -m pytest -n 0 -p no:cacheprovider "${decisions[@]}"
if [ "$solas" = yes ]; then
    beside "With solas-ai" "$make_cmd" --no-print-directory solas-test
fi

"$py" -m pytest -n "$jobs" --dist loadgroup -m "$marks" tests | tee "$logs/suite"
failed=$?
# A run whose workers all died can end without a failure count: demand passes.
if ! grep -qE "[0-9]+ passed" "$logs/suite" || grep -q "no tests ran" "$logs/suite"; then
    echo "The suite passed no test." >&2
    failed=1
fi

for i in "${!names[@]}"; do
    rc=0
    wait "${pids[$i]}" || rc=$?
    echo "== ${names[$i]}"
    cat "$logs/${names[$i]}"
    if [ "$rc" -ne 0 ] || ! grep -qE "[0-9]+ passed" "$logs/${names[$i]}"; then
        echo "The run '${names[$i]}' failed or passed no test." >&2
        failed=1
    fi
done
exit "$failed"
