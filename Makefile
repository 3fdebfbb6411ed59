# Every target sets itself up: a fresh machine needs only python3 and a C++ compiler.
PYTHON ?= python3
VENV   ?= .venv
PY     := $(VENV)/bin/python
# -P keeps the source tree off sys.path, so the tests import the installed package.
PYTEST := $(PY) -P -m pytest

.PHONY: demo test install venv bench bench-arrays clean

venv: $(PY)
$(PY):
	$(PYTHON) -m venv $(VENV)
	$(PY) -m pip install -q --upgrade pip

install: $(PY)
	$(PY) -m pip install -q ".[test]"

# The main job: the demo on the bundled data set.
demo: $(PY)
	$(PY) -m pip install -q .
	$(PY) -P -m tarnvale demo

# Every test of the project.
test: install
	$(PYTEST)

# The benchmark against CPython's floors and the peer formats.
bench: $(PY)
	$(PY) -m pip install -q ".[bench]"
	$(PY) -P bench/bench.py

# tarnvale.arrays against pyfastpfor, numpy and the list API, every SIMD path.
bench-arrays: $(PY)
	$(PY) -m pip install -q ".[bench]"
	$(PY) -P bench/bench_arrays.py

# The core's stream kernels on every path the CPU has, then beside
# pyfastpfor's maskedvbyte on the same arrays (ns per value, one run).
CORE_BENCH_FLAGS := -std=c++20 -O3 -DNDEBUG -fno-exceptions -fno-rtti -Wall -Wextra -Werror -Isrc
.PHONY: bench-core
bench-core: $(PY)
	@mkdir -p build
	g++ $(CORE_BENCH_FLAGS) bench/core_bench.cpp $(wildcard src/core/*.cpp) -o build/core_bench
	g++ $(CORE_BENCH_FLAGS) -fPIC -shared bench/core_shim.cpp $(wildcard src/core/*.cpp) -o build/core_shim.so
	$(PY) -m pip install -q numpy pyfastpfor
	build/core_bench
	$(PY) -P bench/core_peers.py build/core_shim.so

clean:
	rm -rf build dist $(VENV) $(SAN_VENV) $(FUZZ_VENV) tarnvale/*.so

# ---- Reliability passes: sanitizers, the debug allocator, fuzzing ----------
# Each pass has its own venv and build dir, and installs what it needs itself
# (clang and its runtimes from Debian's packages, atheris from PyPI).

.PHONY: sanitize sanitize-install debugmalloc fuzz fuzz-tools fuzz-core fuzz-stream fuzz-decode fuzz-encode fuzz-install fuzz-arrays

# Tests marked no_sanitizer are deselected under the sanitizers.
SAN_SELECT   ?= -m "not no_sanitizer"
REPORTS      := build/reports
# Python's own allocator hides buffer overruns from ASan: PYTHONMALLOC=malloc.
# CPython leaks at exit by design, so leak checking is off. Any report stops
# the process (-fno-sanitize-recover, halt_on_error); ASan also writes its
# reports to $(REPORTS)/asan.<pid>, from subprocesses too.
SAN_RUNTIME_OPTS = PYTHONMALLOC=malloc \
	ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1:check_initialization_order=1:detect_stack_use_after_return=1:strict_string_checks=1:log_path=$(CURDIR)/$(REPORTS)/asan \
	UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

# g++ build with AddressSanitizer + UndefinedBehaviorSanitizer, the whole suite.
SAN_VENV  ?= .venv-asan
SAN_PY    := $(SAN_VENV)/bin/python
SAN_BUILD ?= build/asan
SAN_FLAGS ?= -fsanitize=address,undefined -fno-sanitize-recover=all

$(SAN_PY):
	$(PYTHON) -m venv $(SAN_VENV)
	$(SAN_PY) -m pip install -q --upgrade pip

sanitize-install: $(SAN_PY)
	CXX=g++ $(SAN_PY) -m pip install -q --config-settings=build-dir=$(SAN_BUILD) \
	    --config-settings=cmake.build-type=RelWithDebInfo \
	    "--config-settings=cmake.define.QUILLSEQ_SANITIZE=$(SAN_FLAGS)" ".[test]"

# Fails on a failing test and on any sanitizer report, in pytest itself or in
# a subprocess. --capture=sys leaves fd 2 alone, so a report that ends the
# process is still shown.
sanitize: sanitize-install
	@mkdir -p $(REPORTS) && rm -f $(REPORTS)/asan.* $(REPORTS)/sanitize.log
	{ LD_PRELOAD="$$(g++ -print-file-name=libasan.so)" $(SAN_RUNTIME_OPTS) \
	    $(SAN_PY) -P -m pytest -p no:cacheprovider --capture=sys $(SAN_SELECT) 2>&1; \
	  echo $$? > $(REPORTS)/sanitize.rc; } | tee $(REPORTS)/sanitize.log
	@status=$$(cat $(REPORTS)/sanitize.rc); \
	for f in $(REPORTS)/asan.*; do [ -e "$$f" ] && { echo "== $$f"; cat "$$f"; status=1; }; done; \
	if grep -qE 'runtime error:|ERROR: (Address|Leak|UndefinedBehavior)Sanitizer' $(REPORTS)/sanitize.log; then \
	    echo "sanitize: sanitizer report found in $(REPORTS)/sanitize.log"; status=1; fi; \
	[ "$$status" = 0 ] || echo "sanitize: FAILED (pytest exit $$(cat $(REPORTS)/sanitize.rc))"; \
	exit $$status

# The whole suite against the normal build, under CPython's debug allocator
# (guard bytes, poisoned freed memory, API misuse checks).
debugmalloc: install
	PYTHONMALLOC=debug PYTHONFAULTHANDLER=1 $(PYTEST) -p no:cacheprovider

# ---- Fuzzing ---------------------------------------------------------------
# FUZZ_SECONDS per target. The C++ core target is a plain libFuzzer binary;
# the Python targets run under atheris against a clang build of the extension
# with ASan + UBSan and libFuzzer coverage of its C++ code, the sanitizer and
# fuzzer runtimes preloaded as one library.
FUZZ_SECONDS ?= 60
FUZZ_DIR     ?= build/fuzz
FUZZ_VENV    ?= .venv-fuzz
FUZZ_PY      := $(FUZZ_VENV)/bin/python
FUZZ_FLAGS   ?= -fsanitize=address,undefined,fuzzer-no-link -fno-sanitize-recover=all
FUZZ_OPTS    ?= -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 -timeout=60 -rss_limit_mb=4096
FUZZ_RUNTIME := $(FUZZ_DIR)/asan_with_fuzzer.so
RT_LIBS      := asan asan_cxx fuzzer fuzzer_no_main

fuzz: fuzz-core fuzz-stream fuzz-decode fuzz-encode fuzz-arrays
	@echo "fuzz: 5 passed, 0 failed"

fuzz-tools:
	@rt=$$(clang++ -print-runtime-dir 2>/dev/null); ok=yes; \
	for lib in $(RT_LIBS); do [ -f "$$rt/libclang_rt.$$lib-x86_64.a" ] || ok=no; done; \
	if [ $$ok = no ]; then \
	    apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends clang libclang-rt-dev; \
	fi

$(FUZZ_DIR)/varint_fuzz: fuzz/varint_fuzz.cpp src/core/varint.h | fuzz-tools
	@mkdir -p $(@D)
	clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
	    -Wall -Wextra -Werror -Isrc $< -o $@

# The stream kernels with every SIMD path compiled in (per-function target
# attributes, baseline flags, as the library builds them).
$(FUZZ_DIR)/stream_fuzz: fuzz/stream_fuzz.cpp $(wildcard src/core/*.cpp src/core/*.h) | fuzz-tools
	@mkdir -p $(@D)
	clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
	    -Wall -Wextra -Werror -fno-exceptions -fno-rtti -Isrc $< $(wildcard src/core/*.cpp) -o $@

# ASan's static runtime without its preinit part (not allowed in a shared
# object), with libFuzzer, as one library to preload into the interpreter.
$(FUZZ_RUNTIME): | fuzz-tools
	@mkdir -p $(@D)
	rt=$$(clang++ -print-runtime-dir); \
	cp $$rt/libclang_rt.asan-x86_64.a $(FUZZ_DIR)/asan-nopreinit.a && \
	ar d $(FUZZ_DIR)/asan-nopreinit.a asan_preinit.cpp.o && \
	clang++ -shared -o $@ -Wl,--whole-archive $(FUZZ_DIR)/asan-nopreinit.a \
	    $$rt/libclang_rt.asan_cxx-x86_64.a $$rt/libclang_rt.fuzzer_no_main-x86_64.a \
	    -Wl,--no-whole-archive -lpthread -ldl -lrt -lm -lstdc++

$(FUZZ_PY):
	$(PYTHON) -m venv $(FUZZ_VENV)
	$(FUZZ_PY) -m pip install -q --upgrade pip

fuzz-install: $(FUZZ_PY) $(FUZZ_RUNTIME) | fuzz-tools
	CXX=clang++ $(FUZZ_PY) -m pip install -q --config-settings=build-dir=$(FUZZ_DIR)/ext \
	    --config-settings=cmake.build-type=RelWithDebInfo \
	    "--config-settings=cmake.define.QUILLSEQ_SANITIZE=$(FUZZ_FLAGS)" . "atheris==3.0.0" numpy

fuzz-core: $(FUZZ_DIR)/varint_fuzz
	@mkdir -p $(FUZZ_DIR)/corpus/core $(FUZZ_DIR)/artifacts
	$(FUZZ_DIR)/varint_fuzz $(FUZZ_OPTS) -dict=fuzz/varint.dict \
	    -artifact_prefix=$(FUZZ_DIR)/artifacts/core- $(FUZZ_DIR)/corpus/core

fuzz-stream: $(FUZZ_DIR)/stream_fuzz
	@mkdir -p $(FUZZ_DIR)/corpus/stream $(FUZZ_DIR)/artifacts
	$(FUZZ_DIR)/stream_fuzz $(FUZZ_OPTS) -dict=fuzz/varint.dict \
	    -artifact_prefix=$(FUZZ_DIR)/artifacts/stream- $(FUZZ_DIR)/corpus/stream

# As under `make sanitize`, but reports go to stderr, beside libFuzzer's own,
# and a smaller quarantine for freed blocks keeps the fuzzers fast and small.
FUZZ_PY_RUN = LD_PRELOAD=$(CURDIR)/$(FUZZ_RUNTIME) PYTHONMALLOC=malloc \
	ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1:check_initialization_order=1:strict_string_checks=1:quarantine_size_mb=16 \
	UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 $(FUZZ_PY) -P

fuzz-decode: fuzz-install
	@mkdir -p $(FUZZ_DIR)/corpus/decode $(FUZZ_DIR)/artifacts
	$(FUZZ_PY_RUN) fuzz/fuzz_decode.py $(FUZZ_OPTS) -detect_leaks=0 -dict=fuzz/varint.dict \
	    -artifact_prefix=$(FUZZ_DIR)/artifacts/decode- $(FUZZ_DIR)/corpus/decode

fuzz-encode: fuzz-install
	@mkdir -p $(FUZZ_DIR)/corpus/encode $(FUZZ_DIR)/artifacts
	$(FUZZ_PY_RUN) fuzz/fuzz_encode.py $(FUZZ_OPTS) -detect_leaks=0 \
	    -artifact_prefix=$(FUZZ_DIR)/artifacts/encode- $(FUZZ_DIR)/corpus/encode

# tarnvale.arrays against the list module (numpy for the typed inputs).
fuzz-arrays: fuzz-install
	@mkdir -p $(FUZZ_DIR)/corpus/arrays $(FUZZ_DIR)/artifacts
	$(FUZZ_PY_RUN) fuzz/fuzz_arrays.py $(FUZZ_OPTS) -detect_leaks=0 -dict=fuzz/varint.dict \
	    -artifact_prefix=$(FUZZ_DIR)/artifacts/arrays- $(FUZZ_DIR)/corpus/arrays
