# Thin wrapper over CMake. Every target installs what it needs first.
JOBS ?= $(shell nproc)
GEN := -G Ninja
CTEST := ctest --output-on-failure -j $(JOBS) --timeout 900

.PHONY: deps build test test-plain test-asan test-tsan test-armhf armhf-build deb fuzz bench format lint clean run client service host

deps:
	@scripts/install-deps

build: deps
	cmake -S . -B build $(GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build build -j $(JOBS)

# The whole suite: a plain build, an ASan+UBSan build and TSan over the threaded tests. The armhf
# build's tests under qemu-arm run apart (make test-armhf): with the application they would take the
# clean suite past its time budget on two cores.
test: test-plain test-asan test-tsan

test-plain: build
	cd build && $(CTEST)

test-asan: deps
	cmake -S . -B build-asan $(GEN) -DCMAKE_BUILD_TYPE=Debug -DTOVRIN_SANITIZE=address -DTOVRIN_BENCH=OFF
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ASAN_OPTIONS=abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 $(CTEST)

test-tsan: deps
	cmake -S . -B build-tsan $(GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOVRIN_SANITIZE=thread -DTOVRIN_BENCH=OFF
	cmake --build build-tsan -j $(JOBS)
	cd build-tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/cmake/tsan.supp $(CTEST) -L threads

# The 32-bit ARM build (Raspberry Pi OS) cross-compiled without the window parts, its tests run
# under qemu-arm. install-deps unpacks the armhf libwebsockets-dev into build-armhf/armhf-dev.
ARMHF_CONFIG := -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake -DCMAKE_BUILD_TYPE=RelWithDebInfo \
                -DTOVRIN_BENCH=OFF -DTOVRIN_WINDOW=OFF
armhf-build:
	@scripts/install-deps --armhf build-armhf/armhf-dev
	cmake -S . -B build-armhf $(GEN) $(ARMHF_CONFIG)
	cmake --build build-armhf -j $(JOBS)

test-armhf: armhf-build
	cd build-armhf && $(CTEST)

# Debian packages tovrin and tovrin-service into build/packages/ (and build-armhf/packages/ when
# the armhf build is there: make armhf-build, or make test-armhf).
deb: deps
	cmake -S . -B build $(GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build build -j $(JOBS) --target deb
	if [ -f build-armhf/build.ninja ]; then cmake --build build-armhf -j $(JOBS) --target deb; fi
	@ls -1 build/packages/*.deb $$(ls build-armhf/packages/*.deb 2>/dev/null)

# Each fuzz target runs for FUZZ_SECONDS on a copy of its seed corpus.
FUZZ_SECONDS ?= 30
fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B build-fuzz $(GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOVRIN_FUZZ=ON -DTOVRIN_TESTS=OFF
	cmake --build build-fuzz -j $(JOBS)
	scripts/run-fuzzers build-fuzz $(FUZZ_SECONDS)

bench: deps
	cmake -S . -B build-bench $(GEN) -DCMAKE_BUILD_TYPE=Release -DTOVRIN_TESTS=OFF
	cmake --build build-bench -j $(JOBS)
	scripts/run-benchmarks build-bench

# The one-command demo (scripts/run-demo): the self-hosted service with the example users (or the
# one already running on its port), tovrin-host sharing a test pattern as alice (DEMO_DISPLAY=:0
# shares that X display instead) and the client signed in as bob, pointed at both, with its data in
# build/demo-client. Closing the client stops what this started.
run: deps
	cmake -S . -B build $(GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build build -j $(JOBS) --target tovrin-launcher tovrin-service tovrin-host
	scripts/run-demo build

# The client alone: the launcher loads the build tree's libtovrin.so (or the build
# ~/.tovrin/appdata.json names) and opens the window. RUN_ARGS passes launch arguments (key=value:...
# or a tovrin: link).
RUN_ARGS ?=
client: deps
	cmake -S . -B build $(GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build build -j $(JOBS) --target tovrin-launcher
	build/launcher/tovrin-launcher $(RUN_ARGS)

# The self-hosted signalling and STUN service with the example users, state in build/service-state.
service: deps
	cmake -S . -B build $(GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build build -j $(JOBS) --target tovrin-service
	mkdir -p -m 700 build/service-state
	umask 077 && build/service/tovrin-service --seed service/seed.example.json --state build/service-state

# The demo host, signed in as the example user alice to the service that `make service` runs (start
# that first, in another terminal). HOST_ARGS adds options, e.g. HOST_ARGS='--display :0'.
HOST_ARGS ?=
host: deps
	cmake -S . -B build $(GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build build -j $(JOBS) --target tovrin-host
	build/host/tovrin-host --seed service/seed.example.json --user alice --state build/service-state --ca build/service-state/ca.pem $(HOST_ARGS)

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

# clang-tidy over the C++ sources changed since this branch left main (committed or not);
# LINT_BASE names another base.
lint: build
	scripts/lint build $(LINT_BASE)

clean:
	rm -rf build build-asan build-tsan build-armhf build-fuzz build-bench
