# The entry points: `make run` builds and runs the program, `make test` runs the tests (plain
# and under ASan and UBSan), `make check` the longer checks that CI adds (every target built for
# arm64 macOS with `make check-macos`, TSan, libc++, fuzzers),
# `make demo` shows a whole update against the device simulator (`make demo-station`: four
# devices at once through firmware_station), `make install` and
# `make package` ship it, `make systest` runs the packaged programs on a USB serial stack under
# QEMU, `make bench` and `make soak` measure, `make flake-hunt` repeats the tests under load.
# Each target first installs what is missing (scripts/install-deps).

# As many build and test jobs as the machine has cores (nproc; sysctl on macOS, whose base
# system has no nproc), 2 where neither answers; JOBS=N, on the command line or in the
# environment, overrides it.
ifeq ($(origin JOBS),undefined)
  JOBS := $(shell nproc 2>/dev/null || sysctl -n hw.ncpu 2>/dev/null)
  ifeq ($(strip $(JOBS)),)
    JOBS := 2
  endif
endif
LIBCXX_CHECK := test-libcxx
MACOS_CHECK := check-macos
# Apple's open-source framework headers for check-macos (the team's shared folder).
DARWIN_HEADERS ?= $(CURDIR)/../shared/darwin
BUILD_TYPE ?= RelWithDebInfo
CMAKE_ARGS ?=
ifeq ($(shell uname -s),Darwin)
  BREW := $(shell command -v brew 2>/dev/null)
  ifneq ($(BREW),)
    # Homebrew's OpenSSL and GoogleTest lie outside CMake's default search paths. Without
    # Homebrew (scripts/install-deps then says so), PREFIX keeps its default below.
    CMAKE_ARGS += -DCMAKE_PREFIX_PATH="$(shell brew --prefix)" \
                  -DOPENSSL_ROOT_DIR="$(shell brew --prefix openssl@3)"
    PREFIX ?= $(shell brew --prefix)
  endif
  # macOS's own toolchain is the real thing there.
  LIBCXX_CHECK :=
  MACOS_CHECK :=
  LINUX_ONLY = @echo "make $@: the Debian package is made on Linux; on macOS use make install"; exit 1
  LIBCXX_STAND_IN = @echo "make $@: stands in for macOS's toolchain on Linux; on macOS run make test"; exit 1
  MACOS_CROSS = @echo "make $@: builds for macOS on Linux; on macOS run make test"; exit 1
endif
# Where `make install` puts the programs (Homebrew's prefix on macOS); DESTDIR, if given, goes
# before it.
PREFIX ?= /usr/local
DESTDIR ?=
CONFIGURE = cmake -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_ARGS) -S .
# The test trees build no benchmarks (scripts/bench builds them in build-bench/) and compile
# each test program as one file.
TEST_TREE = -DBUILD_BENCHMARKS=OFF -DTEST_UNITY_BUILD=ON
comma := ,

# A sanitizer report ends the test that made it.
ASAN_ENV = ASAN_OPTIONS=halt_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
TSAN_ENV = TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

# One step after the other, also under `make -j`: the tests time real serial traffic.
.NOTPARALLEL:
.PHONY: deps run demo demo-station test check check-status-page check-records test-unit test-asan test-tsan \
        test-libcxx check-macos check-portability flake-hunt fuzz install package \
        package-lint systest bench soak soak-short soak-station clean

deps:
	bash scripts/install-deps

run: deps
	$(CONFIGURE) -B build
	cmake --build build -j$(JOBS) --target firmware_updater
	build/src/updater/firmware_updater

# A whole update against the device simulator, with the updater's real pauses (scripts/demo).
demo:
	BUILD_TYPE=$(BUILD_TYPE) JOBS=$(JOBS) CMAKE_ARGS='$(CMAKE_ARGS)' bash scripts/demo

# Four simulated devices updated at once by firmware_station (scripts/demo-station).
demo-station:
	BUILD_TYPE=$(BUILD_TYPE) JOBS=$(JOBS) CMAKE_ARGS='$(CMAKE_ARGS)' bash scripts/demo-station

test: deps test-unit test-asan

# After make test in CI (.ci/run): every target built for arm64 macOS and the libc++ tree (both
# on Linux), ThreadSanitizer, the fuzzers and the status page in a browser.
check: deps $(MACOS_CHECK) test-tsan $(LIBCXX_CHECK) fuzz check-status-page check-records

# firmware_records' shipping with its server away for a whole minute (make test: 5 s).
check-records: deps
	$(CONFIGURE) -B build $(TEST_TREE)
	cmake --build build -j$(JOBS) --target firmware_records records_server_test
	RECORDS_OUTAGE_SECONDS=60 ctest --test-dir build --output-on-failure -R 'TheServerAway'


# The station's status page in headless Chromium against simulated units
# (tests/browser/status_page_test.mjs): Chromium and playwright-core are installed for it only.
# On macOS, CHROMIUM=path/to/chromium.
check-status-page: deps
	bash scripts/install-deps --browser
	$(CONFIGURE) -B build $(TEST_TREE)
	cmake --build build -j$(JOBS) --target firmware_station devsim
	cd tests/browser && npm ci --no-audit --no-fund
	node tests/browser/status_page_test.mjs build

# The whole suite. TIMING_REPEATS=N runs the serial link's and the protocol's tests, which time
# real serial traffic, N times over, so that a test failing one run in ten shows before it lands
# (CI: 3).
# The other suites mostly wait on simulated devices and time-outs, so they run $(JOBS) at a
# time; those two run after them, alone on the machine: one at a time below 4 cores, two at a
# time from 4 (the random device's two long runs, 35 and 50 s, then end together).
TIMING_REPEATS ?= 1
TIMING_LABELS = '^(serial_link|protocol)$$'
TIMING_JOBS := $(shell [ "$(JOBS)" -ge 4 ] 2>/dev/null && echo 2 || echo 1)
test-unit: deps
	$(CONFIGURE) -B build $(TEST_TREE)
	cmake --build build -j$(JOBS)
	ctest --test-dir build --output-on-failure -j$(JOBS) -LE $(TIMING_LABELS)
	ctest --test-dir build --output-on-failure -j$(TIMING_JOBS) -L $(TIMING_LABELS) \
	  --repeat until-fail:$(TIMING_REPEATS)

# The whole suite under AddressSanitizer and UndefinedBehaviorSanitizer, shared out as above.
test-asan: deps
	$(CONFIGURE) -B build-asan $(TEST_TREE) -DSANITIZE=address,undefined
	cmake --build build-asan -j$(JOBS)
	$(ASAN_ENV) ctest --test-dir build-asan --output-on-failure -j$(JOBS) -LE $(TIMING_LABELS)
	$(ASAN_ENV) ctest --test-dir build-asan --output-on-failure -j$(TIMING_JOBS) -L $(TIMING_LABELS)

# Under ThreadSanitizer: the serial link's tests (the watchdog task and the reader meet there)
# the status page's server (its threads meet the workers' calls), the console's thread and its
# views' writers, and the station's end-to-end cases (its workers, scanner and console share the
# device rows),
# against the plain build's simulator, which then answers within the protocol's time-outs.
test-tsan: deps
	$(CONFIGURE) -B build-tsan $(TEST_TREE) -DSANITIZE=thread
	cmake --build build-tsan -j$(JOBS) --target serial_link_test station_test e2e_test
	$(CONFIGURE) -B build $(TEST_TREE)
	cmake --build build -j$(JOBS) --target devsim
	$(TSAN_ENV) build-tsan/src/serial_link/serial_link_test
	$(TSAN_ENV) build-tsan/src/station/station_test \
	  --gtest_filter='Status*:Console.*:LineView.*:TerminalView.*'
	E2E_DEVSIM=build/tools/devsim/devsim $(TSAN_ENV) build-tsan/tests/e2e/e2e_test \
	  --gtest_filter='Station.*:StationRecord.*:StationLine.*:StationStatus.*:StationOutput.*:StationPowerCut.*'

# The whole tree with clang and LLVM's libc++ 16, the C++ library of Xcode 15 and so the floor
# on macOS, and its suites: GoogleTest is built from its source with that library, since the
# distribution's is built with libstdc++. The benchmarks too: the one tree of CI that compiles
# them. On macOS `make test` is the real thing.
LIBCXX_CC ?= clang-16
LIBCXX_CXX ?= clang++-16
GTEST_SOURCE ?= /usr/src/googletest
test-libcxx: deps
	$(LIBCXX_STAND_IN)
	CC=$(LIBCXX_CC) CXX=$(LIBCXX_CXX) $(CONFIGURE) -B build-libcxx \
	  -DCMAKE_CXX_FLAGS=-stdlib=libc++ -DGTEST_SOURCE_DIR=$(GTEST_SOURCE) -DBUILD_BENCHMARKS=ON
	cmake --build build-libcxx -j$(JOBS)
	ctest --test-dir build-libcxx --output-on-failure

# Every target of the tree compiled and linked for arm64 macOS 13 with Zig's clang, libc++ and
# Darwin headers and Apple's framework headers from DARWIN_HEADERS, in build-macos/; one line
# per target, then 'N passed, N failed' (scripts/check-macos). Nothing runs: that needs a Mac.
check-macos: deps
	$(MACOS_CROSS)
	JOBS=$(JOBS) DARWIN_HEADERS='$(DARWIN_HEADERS)' bash scripts/check-macos

# Linux-only interfaces only in Linux's files and branches (scripts/check-portability).
check-portability:
	python3 scripts/check-portability

# Repeats test suites, half of the rounds with every core loaded, and counts the tests that
# failed (scripts/flake-hunt): make flake-hunt [ROUNDS=20] [SUITES="serial_link_test e2e_test"]
# [ASAN=1]. Too long for CI.
ROUNDS ?= 10
HUNT_BUILD = $(if $(ASAN),build-asan,build)
flake-hunt: deps
	$(CONFIGURE) -B $(HUNT_BUILD) $(TEST_TREE) $(if $(ASAN),-DSANITIZE=address$(comma)undefined)
	cmake --build $(HUNT_BUILD) -j$(JOBS)
	bash scripts/flake-hunt --rounds '$(ROUNDS)' --suites '$(SUITES)' $(if $(ASAN),--asan)

# The fuzzers of the image loader and of the port-list reader, 30 s each.
fuzz: deps
	CMAKE_ARGS='$(CMAKE_ARGS)' bash scripts/run-fuzzer 30

# The benchmarks' figures side by side (scripts/bench, a Release build in build-bench).
bench: deps
	JOBS=$(JOBS) CMAKE_ARGS='$(CMAKE_ARGS)' bash scripts/bench

# A shift through one `firmware_station --watch`: 500 simulated units in turn at 16 places, the
# station's memory, threads and descriptors along the way (scripts/soak-station, in build-bench).
soak-station: deps
	JOBS=$(JOBS) CMAKE_ARGS='$(CMAKE_ARGS)' bash scripts/soak-station

# A hundred whole updates with faults drawn from a seed (make soak SEED=42 repeats a run), and a
# short version for CI; in build/, as the tests.
soak: deps
	BUILD_TYPE=$(BUILD_TYPE) JOBS=$(JOBS) CMAKE_ARGS='$(CMAKE_ARGS)' bash scripts/soak --runs 100 $(if $(SEED),--seed $(SEED))

soak-short: deps
	BUILD_TYPE=$(BUILD_TYPE) JOBS=$(JOBS) CMAKE_ARGS='$(CMAKE_ARGS)' bash scripts/soak --runs 10 $(if $(SEED),--seed $(SEED))

# The programs, their manual pages, the udev rule (Linux) and the README under $(PREFIX)
# (make install PREFIX=$HOME/.local, or DESTDIR=/tmp/stage for a staged installation).
install: deps
	$(CONFIGURE) -B build
	cmake --build build -j$(JOBS) --target shipped
	DESTDIR='$(DESTDIR)' cmake --install build --prefix '$(PREFIX)' --strip

# The Debian package, build/package/firmware-updater_VERSION_ARCH.deb, checked
# (packaging/check-package); package-lint runs lintian on it too. Linux only.
package: deps
	$(LINUX_ONLY)
	$(CONFIGURE) -B build
	cmake --build build -j$(JOBS) --target shipped
	rm -rf build/package
	cd build && cpack -G DEB
	bash packaging/check-package build

package-lint: package
	lintian --fail-on error --display-info build/package/*.deb

# The packaged firmware_updater and firmware_station against the packaged simulator on USB
# CDC-ACM gadgets, in a QEMU guest: the programs are unpacked from the package, so that what
# ships is what is tested.
systest: package
	bash tests/system/run build

# The trees the targets build; the macOS toolchain (build-macos-toolchain/, installed once) stays.
clean:
	rm -rf build build-asan build-tsan build-fuzz build-bench build-macos build-libcxx
