# Thin wrapper over CMake: make, make test, make demo, make asan, make clean,
# and the Windows build: make windows, make test-windows, make package-windows.
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=

PREFIX ?= /usr/local

FUZZ_SECONDS ?= 60
FUZZ_TARGETS := cfg entity search pass scan

.PHONY: all build test test-long demo asan fuzz bench install package package-test clean mutants mutants-ci \
        windows test-windows package-windows wine-up

all: build

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)

build: $(BUILD)/CMakeCache.txt
	@cmake --build $(BUILD) -j $(JOBS) -- --no-print-directory

test: build
	cd $(BUILD) && ctest --output-on-failure --no-tests=error -j $(JOBS) -LE long

# The long tests (random kills during a real run).
test-long: build
	cd $(BUILD) && ctest --output-on-failure --no-tests=error -L long

# Converts a copy of the bundled sample beside a copy of the program, with
# standard input closed (no key wait), and shows what changed.
demo: build
	@rm -rf $(BUILD)/demo && mkdir -p $(BUILD)/demo
	@cp $(BUILD)/quelmix examples/quelmix.ini examples/sample.xml $(BUILD)/demo/
	cd $(BUILD)/demo && ./quelmix sample.xml <&-
	@echo "--- what changed (sample.xml.BAK -> sample.xml):"
	@cd $(BUILD)/demo && diff sample.xml.BAK sample.xml | cat -v | head -40 || true
	@echo "--- log:"
	@cat $(BUILD)/demo/quelmix.log | head -40

# The whole suite under AddressSanitizer and UndefinedBehaviorSanitizer.
asan:
	$(MAKE) test BUILD=build-asan CMAKE_FLAGS="-DQUELMIX_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug"

# Installs the program, its INI beside it, and the manual page under PREFIX.
install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

# A Debian package of the same layout, in build/.
package: build
	cd $(BUILD) && cpack -G DEB

# Installs the package, runs it as a user and as root, purges it and checks
# that nothing is left (root only; CI runs it). Refuses where quelmix is
# installed already.
package-test: package
	bash tests/package_test.sh $$(ls -t $(BUILD)/quelmix_*.deb | head -1)

# Each fuzz target explored by libFuzzer (clang) for FUZZ_SECONDS, from its
# seed corpus, with the marker dictionary. New inputs stay in build-fuzz/.
fuzz:
	cmake -S . -B build-fuzz -DQUELMIX_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo
	@cmake --build build-fuzz -j $(JOBS) -- --no-print-directory
	@for t in $(FUZZ_TARGETS); do \
	  mkdir -p build-fuzz/corpus/$$t && cp tests/fuzz/corpus/$$t/* build-fuzz/corpus/$$t/ && \
	  echo "--- fuzz_$$t for $(FUZZ_SECONDS) s" && \
	  build-fuzz/tests/fuzz/fuzz_$$t -max_total_time=$(FUZZ_SECONDS) -dict=tests/fuzz/markers.dict \
	    -print_final_stats=1 build-fuzz/corpus/$$t > build-fuzz/fuzz_$$t.log 2>&1; rc=$$?; \
	  grep -E "stat::number_of_executed_units|ERROR|SUMMARY|Done" build-fuzz/fuzz_$$t.log; \
	  test $$rc -eq 0 || { tail -40 build-fuzz/fuzz_$$t.log; exit 1; }; \
	done

# Each promise broken on purpose, in a scratch copy of the source: the tests
# named for it must fail (tests/mutants.txt). MUTANTS="a b" runs only those;
# make mutants-ci the subset that CI runs.
mutants:
	python3 tests/mutants.py --jobs $(JOBS) $(MUTANTS)

mutants-ci:
	python3 tests/mutants.py --jobs $(JOBS) --ci

clean:
	rm -rf $(BUILD) build-asan build-fuzz build-windows

# The Windows program, cross-built with mingw-w64 (64-bit, static):
# build-windows/quelmix.exe. Its tests run under wine, in a wine prefix of
# their own (build-windows/wine, made on first use).
WINDOWS := build-windows
WINEPREFIX := $(abspath $(WINDOWS))/wine
WINE_ENV := WINEPREFIX=$(WINEPREFIX) WINEDEBUG=-all

$(WINDOWS)/CMakeCache.txt:
	cmake --preset windows $(CMAKE_FLAGS)

windows: $(WINDOWS)/CMakeCache.txt
	@cmake --build $(WINDOWS) -j $(JOBS) --target quelmix -- --no-print-directory

WINE ?= $(firstword $(wildcard /usr/lib/wine/wine64) wine)

$(WINEPREFIX)/system.reg:
	@mkdir -p $(WINDOWS)
	$(WINE_ENV) wineboot --init >/dev/null 2>&1 || { echo "wineboot failed"; exit 1; }
	@$(WINE_ENV) wineserver --wait

# Wine's server and its services (started by the first program) stay up
# through the tests, with their output going nowhere (a service that
# inherited a test's output would keep ctest waiting for it), and go at the
# end.
wine-up: $(WINEPREFIX)/system.reg
	@$(WINE_ENV) wineserver --persistent </dev/null >/dev/null 2>&1 || true  # (one may be up already)
	@$(WINE_ENV) $(WINE) cmd.exe /c exit </dev/null >/dev/null 2>&1

test-windows: $(WINDOWS)/CMakeCache.txt $(WINEPREFIX)/system.reg
	@cmake --build $(WINDOWS) -j $(JOBS) -- --no-print-directory
	@$(MAKE) --no-print-directory wine-up
	cd $(WINDOWS) && ctest --output-on-failure --no-tests=error -j $(JOBS) -LE long; \
	  status=$$?; $(WINE_ENV) wineserver --kill; exit $$status

# build-windows/quelmix-VERSION-win64.zip: the program, an example INI, and
# the README and the manual as text with CRLF line ends.
package-windows: windows
	@cmake --build $(WINDOWS) --target package_windows -- --no-print-directory

# The benchmarks (not tests): print timings and ratios (RUNS=5 interleaved
# rounds for bench/run.sh, 3 for bench/log.sh, which compares the log keys on
# 100 MB, LOG_MB, with the log's floor), and keep them in
# bench/results-DATE-COMMIT.txt.
bench: SHELL := /bin/bash
bench: build
	@out=bench/results-$$(date +%Y-%m-%d)-$$(git rev-parse --short HEAD 2>/dev/null || echo unknown).txt; \
	{ echo "quelmix $$(git describe --always --dirty 2>/dev/null), $$(date), $$(nproc) processors"; \
	  bash bench/run.sh $(SIZES) && bash bench/log.sh $(LOG_MB); } 2>&1 | tee $$out; \
	status=$${PIPESTATUS[0]}; echo "(kept in $$out)"; exit $$status
