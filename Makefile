# Front doors: `make demo` and `make test` (each installs what it needs, builds and runs).
BUILD ?= build
SANITIZE_BUILD ?= build-sanitize
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
JOBS ?= $(shell nproc)
PREFIX ?= /usr/local
# ccache (from install-deps) serves files compiled before, by any build of any checkout: paths are
# taken relative to the checkout and the directory is left out of the hash.
LAUNCHER = $(shell command -v ccache)
CMAKE_FLAGS = -G Ninja -DCORVANE_WERROR=ON $(if $(LAUNCHER),-DCMAKE_CXX_COMPILER_LAUNCHER=$(LAUNCHER))
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1

.PHONY: deps build build-sanitize build-fuzz test fuzz valgrind demo bench install package format clean

deps:
	scripts/install-deps

# The normal build is a plain Release build, as packagers make it (the Debian package comes from
# it), so that -O3's warnings are errors here too.
build: deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

build-sanitize: deps
	cmake -S . -B $(SANITIZE_BUILD) $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Debug -DCORVANE_SANITIZE=ON >/dev/null
	cmake --build $(SANITIZE_BUILD) -j $(JOBS)

# The parsers' fuzz targets (clang, libFuzzer, ASan + UBSan).
build-fuzz: deps
	cmake -S . -B $(FUZZ_BUILD) $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_FUZZ=ON >/dev/null
	cmake --build $(FUZZ_BUILD) -j $(JOBS)

# The whole suite, then the whole suite again under AddressSanitizer + UBSan, then each fuzz
# target for a few seconds.
test: build build-sanitize build-fuzz
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)
	ctest --test-dir $(SANITIZE_BUILD) --output-on-failure -j $(JOBS)
	ctest --test-dir $(FUZZ_BUILD) --output-on-failure -j $(JOBS)

# Each fuzz target for FUZZ_SECONDS in turn, over a copy of its seeds kept in $(FUZZ_BUILD)/corpus
# so that one run goes on from what the last one found.
fuzz: build-fuzz
	for target in $(FUZZ_BUILD)/fuzz/*_fuzz; do \
	  FUZZ_WORK=$(abspath $(FUZZ_BUILD))/corpus \
	    fuzz/run $$target fuzz/corpus/$$(basename $$target _fuzz) $(FUZZ_SECONDS) || exit 1; \
	done

# The black-box suite again with every corvane process under valgrind memcheck; not part of
# `make test` (it takes far longer), see tests/valgrind/run.
valgrind: build
	tests/valgrind/run $(BUILD)/corvane

demo: build
	scripts/demo $(BUILD)/corvane

bench: build
	bench/run $(BUILD)/corvane

# The executable, completions, manual page and service unit under $(PREFIX) (DESTDIR honoured).
install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

# The Debian package, in $(BUILD): apt-get install ./$(BUILD)/corvane_*.deb
package: build
	cd $(BUILD) && cpack -G DEB

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf $(BUILD) $(SANITIZE_BUILD) $(FUZZ_BUILD)
