# Two entry points: `make run` builds and starts the application, `make test` builds and
# passes every test. Both install what is missing first (scripts/install-deps).
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
TEST_ORIGIN ?= https://127.0.0.1:47443
export CTEST_OUTPUT_ON_FAILURE = 1
# The sanitizer runs take about a minute; a hang that the tests' own limits miss ends here.
SANITIZER_LIMIT ?= 900

.PHONY: all deps configure build run test test-build unit page-test sanitize tsan bench clean

all: build

deps:
	@scripts/install-deps

configure: deps
	cmake -S . -B build $(CMAKE_FLAGS) >/dev/null

build: configure
	cmake --build build -j $(JOBS)

# The application alone: the tests and benchmarks are built by `make test` and `make bench`.
run: configure
	cmake --build build -j $(JOBS) --target velsor-inbox
	@scripts/run-app build/velsor-inbox

# The test build talks to a fake service on loopback, trusts the test root made here and
# takes updates signed with the test key made here.
test-build: deps
	@scripts/make-test-ca build-test/ca
	@scripts/make-test-update-key build-test/update-key
	cmake -S . -B build-test -DVELSOR_SERVICE_ORIGIN=$(TEST_ORIGIN) \
	  -DVELSOR_TEST_TRUST_PEM=$(CURDIR)/build-test/ca/root.pem \
	  -DVELSOR_UPDATE_PUBKEY=$$(base64 -w0 build-test/update-key/update.pub) $(CMAKE_FLAGS) >/dev/null
	cmake --build build-test -j $(JOBS)

page-test: deps
	cd page && npm ci --no-audit --no-fund --loglevel=error && node --test tests/

sanitize: deps
	cmake -S . -B build-asan -DVELSOR_SANITIZE=ON -DVELSOR_BUILD_APP=OFF -DVELSOR_BUILD_BENCH=OFF >/dev/null
	cmake --build build-asan -j $(JOBS) --target unit_tests
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 timeout -k 10 $(SANITIZER_LIMIT) build-asan/tests/unit_tests --gtest_brief=1

tsan: deps
	cmake -S . -B build-tsan -DVELSOR_TSAN=ON -DVELSOR_BUILD_APP=OFF -DVELSOR_BUILD_BENCH=OFF >/dev/null
	cmake --build build-tsan -j $(JOBS) --target unit_tests
	TSAN_OPTIONS=halt_on_error=1 timeout -k 10 $(SANITIZER_LIMIT) build-tsan/tests/unit_tests --gtest_brief=1 --gtest_filter='-*DeathTest*'

test: test-build page-test sanitize tsan
	cd build-test && ctest -j $(JOBS) --timeout 900

bench: build
	scripts/run-bench build

clean:
	rm -rf build build-test build-asan build-tsan
