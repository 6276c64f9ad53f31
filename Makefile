# Two commands set a fresh machine up: `make demo` and `make test`.
PYTHON ?= python3
VENV   ?= .venv
PY     := $(VENV)/bin/python
PIP    := $(PY) -m pip
EXTRAS ?= test,spark,shap
# One test worker per CPU this run may use (nproc honours the CPU affinity,
# where pytest-xdist's "auto" counts every core of the machine), and two more.
# The browser checks wait on pages, kernels and the Spark JVM much of the time;
# and on a machine shared with other busy processes, the scheduler gives each
# runnable process its equal turn, so that on two cores beside one busy process
# each the compute-bound half of the suite (after the browser checks) ran at
# 3/5 of the two cores with three workers, and runs at 4/6 with four.
JOBS   ?= $(shell n=$$(nproc 2>/dev/null) && echo $$((n + 2)) || echo auto)
# The solas-ai tests (extra "fairness") run in a venv of their own: SOLAS=no skips them.
SOLAS       ?= yes
SOLAS_VENV  ?= $(VENV)-solas
SOLAS_PY    := $(SOLAS_VENV)/bin/python
SOLAS_TESTS := tests/workflow/test_equity_partner_solas.py

.PHONY: install demo test bench inplace dev-test clean browser solas-env solas-test

$(PY):
	$(PYTHON) -m venv $(VENV)
	$(PIP) install --quiet --upgrade pip

# The package and every dependency, at the versions CI pins. The package's wheel
# builds (its engines compile on every CPU the run may use: CMake builds one file
# at a time otherwise) while pip installs the dependencies beside it; pip given
# the package alone installs them only after the build, on one core.
install: $(PY)
	@mkdir -p build/wheel
	@rm -f build/wheel/kelvra-*.whl
	$(PY) scripts/dependencies.py $(EXTRAS) > build/requirements.txt
	@CMAKE_BUILD_PARALLEL_LEVEL=$$(nproc 2>/dev/null || echo 2) $(PIP) wheel --quiet --no-deps -w build/wheel . \
	    > build/wheel.log 2>&1 & wheel=$$!; \
	echo "Building the kelvra wheel beside the dependencies' install..."; \
	$(PIP) install --quiet -c constraints.txt -r build/requirements.txt; deps=$$?; \
	wait $$wheel; built=$$?; cat build/wheel.log; \
	if [ $$built -ne 0 ]; then echo "The kelvra wheel did not build." >&2; exit 1; fi; \
	exit $$deps
	$(PIP) install --quiet --no-deps --force-reinstall build/wheel/kelvra-*.whl

demo: install
	$(PY) examples/run_notebook.py examples/quickstart.py examples/quickstart.html

# Browser tests drive Debian's chromium: installed here when it is missing and
# apt-get may run (root; KELVRA_NO_APT=1 forbids it); without it they are skipped.
browser:
	@if command -v chromium >/dev/null 2>&1; then :; \
	elif [ "$${KELVRA_NO_APT:-0}" != "1" ] && [ "$$(id -u)" = "0" ] && command -v apt-get >/dev/null 2>&1; then \
	    echo "Installing chromium for the browser tests..."; \
	    (apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq chromium >/dev/null) \
	        || echo "chromium could not be installed: the browser tests will be skipped."; \
	else echo "No chromium and apt-get may not install it: the browser tests will be skipped."; fi

# Spark tests need Java; without it they are deselected, never failed.  Each
# group of browser tests runs on one worker, with that worker's own notebook
# server.  The solas-ai tests and the decision tests' runs on another BLAS kernel
# and thread count run beside the suite (scripts/run_tests.sh).
test: install browser
	@if command -v java >/dev/null 2>&1; then marks=""; else marks="not spark"; fi; \
	bash scripts/run_tests.sh "$(PY)" "$(JOBS)" "$$marks" "$(SOLAS)" "$(MAKE)"

# solas-ai needs pandas<3 and pydantic<2, which the main venv cannot hold beside
# its pins. Its tests run in a second venv layered over the main one: a .pth line
# puts the main venv's packages (kelvra as installed there) behind the second
# venv's own, which holds only solas-ai, what it adds, and the pins of
# constraints-solas.txt in place of the same packages' pins in constraints.txt.
# It is made without a pip of its own (ensurepip's install of one costs seconds of
# processor on every fresh clone): the main venv's pip, reached through that .pth
# line, installs into the second venv, the interpreter that runs it.
solas-env: $(PY)
	@test -x $(SOLAS_PY) || $(PY) -m venv --without-pip $(SOLAS_VENV)
	@$(PY) -c 'import sysconfig; print(sysconfig.get_path("purelib"))' \
	    > "$$($(SOLAS_PY) -c 'import sysconfig; print(sysconfig.get_path("purelib"))')/_main_venv.pth"
	@mkdir -p build
	@awk -F'==' 'NR == FNR { if ($$1 !~ /^#/) own[tolower($$1)]; print; next } !(tolower($$1) in own)' \
	    constraints-solas.txt constraints.txt > build/constraints-solas.txt
	$(SOLAS_PY) -m pip install --quiet -c build/constraints-solas.txt solas-ai pandas

# The library must load there: a broken install fails here instead of skipping every test.
solas-test: solas-env
	$(SOLAS_PY) -c 'import solas_disparity'
	$(SOLAS_PY) -m pytest -m solas $(SOLAS_TESTS)

bench: install
	@for b in benchmarks/bench_*.py; do echo "== $$b"; $(PY) $$b || exit 1; done

# Developer loop: build kelvra._core next to the sources and test them in place.
inplace: $(PY)
	@$(PY) -c 'import pybind11' 2>/dev/null || $(PIP) install --quiet -c constraints.txt pybind11
	@mkdir -p build
	flock build/.lock sh -c 'cmake -S . -B build/inplace -DKELVRA_INPLACE=ON \
	    -DPython_EXECUTABLE=$(abspath $(PY)) -DCMAKE_BUILD_TYPE=Release >/dev/null && \
	    cmake --build build/inplace -j 8'

dev-test: inplace
	PYTHONPATH=src $(PY) -m pytest -n $(JOBS) tests

clean:
	rm -rf build src/kelvra/_core*.so examples/quickstart.html $(SOLAS_VENV)
