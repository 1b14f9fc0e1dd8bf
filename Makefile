# Entry points. `make demo` and `make test` do all the set-up they need.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE ?= cmake

.PHONY: all deps native windows win32 win64 fuzz-build tsan-build release install package test demo \
  bench fuzz soak collect-crash clean lint

all: native

deps:
	@bash scripts/install-deps

# The Windows DLLs (32-bit first: the primary artifact) and their test programs.
win32: deps
	$(CMAKE) -S . -B $(BUILD)/win32 -DCMAKE_BUILD_TYPE=Release \
	  -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw-i686.cmake
	$(CMAKE) --build $(BUILD)/win32 -j $(JOBS)

win64: deps
	$(CMAKE) -S . -B $(BUILD)/win64 -DCMAKE_BUILD_TYPE=Release \
	  -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw-x86_64.cmake
	$(CMAKE) --build $(BUILD)/win64 -j $(JOBS)

windows: win32 win64

# The fuzz targets, built with clang and libFuzzer.
fuzz-build: deps
	CC=clang CXX=clang++ $(CMAKE) -S . -B $(BUILD)/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DTQ37_FUZZ=ON -DTQ37_TESTS=OFF -DTQ37_TOOLS=OFF
	$(CMAKE) --build $(BUILD)/fuzz -j $(JOBS)

# The thread tests and the library under ThreadSanitizer.
tsan-build: deps
	$(CMAKE) -S . -B $(BUILD)/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTQ37_TSAN=ON -DTQ37_TOOLS=OFF
	$(CMAKE) --build $(BUILD)/tsan -j $(JOBS) --target tq37_thread_tests

# The native library, tools and tests, with AddressSanitizer and UBSan.
native: deps
	$(CMAKE) -S . -B $(BUILD)/native -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTQ37_SANITIZE=ON \
	  -DTQ37_WIN32_DIR=$(CURDIR)/$(BUILD)/win32 -DTQ37_WIN64_DIR=$(CURDIR)/$(BUILD)/win64 \
	  -DTQ37_FUZZ_DIR=$(CURDIR)/$(BUILD)/fuzz -DTQ37_RELEASE_DIR=$(CURDIR)/$(BUILD)/release \
	  -DTQ37_PACKAGE_DIR=$(CURDIR)/$(BUILD)/package -DTQ37_TSAN_DIR=$(CURDIR)/$(BUILD)/tsan
	$(CMAKE) --build $(BUILD)/native -j $(JOBS)

# The optimised build that hosts link and that `make install` installs: the
# library, tq37, tq37-sim and the tests, all without sanitizers.
release: deps
	$(CMAKE) -S . -B $(BUILD)/release -DCMAKE_BUILD_TYPE=Release -DTQ37_TESTS=ON
	$(CMAKE) --build $(BUILD)/release -j $(JOBS)

# Under PREFIX (default /usr/local); DESTDIR is honoured as usual.
PREFIX ?= /usr/local
install: release
	$(CMAKE) --install $(BUILD)/release --prefix $(PREFIX)

# build/package/packages: the .deb packages (CPack, installed under /usr) and
# the Windows kit tq37-<version>-windows.zip.
package: deps windows
	$(CMAKE) -S . -B $(BUILD)/package -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
	  -DCMAKE_INSTALL_DOCDIR=share/doc/tq37-tools -DTQ37_TESTS=OFF \
	  -DTQ37_WIN32_DIR=$(CURDIR)/$(BUILD)/win32 -DTQ37_WIN64_DIR=$(CURDIR)/$(BUILD)/win64
	$(CMAKE) --build $(BUILD)/package -j $(JOBS)
	cd $(BUILD)/package && cpack
	$(CMAKE) --build $(BUILD)/package --target windows-kit

test: windows fuzz-build tsan-build release package native
	cd $(BUILD)/native && ctest --output-on-failure -j $(JOBS) --timeout 600

# A plain (unsanitized) build of the two programs, then a short tour.
demo:
	@bash scripts/install-deps demo
	$(CMAKE) -S . -B $(BUILD)/release -DCMAKE_BUILD_TYPE=Release -DTQ37_TESTS=OFF
	$(CMAKE) --build $(BUILD)/release -j $(JOBS) --target tq37-cli tq37-sim
	bash scripts/demo $(BUILD)/release

# The tools' code against .clang-format and .clang-tidy, as the native build
# compiles it.
lint: native
	bash scripts/lint $(BUILD)/native

bench: deps
	bash bench/run

fuzz: deps
	bash fuzz/run long

soak: native
	cd $(BUILD)/native && TQ37_SOAK_TRANSACTIONS=100000 ctest --output-on-failure -R soak

# The collector killed at 1000 random instants (docs/collect.md).
collect-crash: native
	cd $(BUILD)/native && TQ37_CRASH_RUNS=1000 ctest --output-on-failure --timeout 3600 -R collect.Crash

clean:
	rm -rf $(BUILD)
