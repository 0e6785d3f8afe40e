# Entry points: make run, make test, make launcher, make bench.
JOBS      ?= $(shell nproc)
TEST_DIR  := build/test
PKG_DIR   := build/packaged
TSAN_DIR  := build/tsan
REL_DIR   := build/release
BENCH_DIR := build/bench
E2E_DIR   := build/packaged-e2e
E2E_REL   := $(CURDIR)/build/e2e-release
CMAKE_GEN := -G Ninja
DEMO_DIR  ?= $(CURDIR)/build/demo
PORT      ?= 8080

.PHONY: deps test launcher run bench build-release clean

deps:
	@./scripts/install-deps

$(TEST_DIR)/build.ninja:
	cmake -S . -B $(TEST_DIR) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DBRACKMOOR_SANITIZE=ON -DBRACKMOOR_TESTS=ON

# The packaged launcher as shipped (packaged layout, no test hooks), built a
# second time with only its own tests. Its shared modules compile with the
# same command lines as in $(TEST_DIR) (the build variants are defined only
# for the few sources that test them): with the build folder left out of
# ccache's hash and paths below this checkout made relative (the generated
# headers' folder differs per build), the cache serves them to the second
# build, and to the end-to-end build too.
test: export CCACHE_NOHASHDIR := 1
test: export CCACHE_BASEDIR := $(CURDIR)

$(PKG_DIR)/build.ninja:
	cmake -S . -B $(PKG_DIR) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DBRACKMOOR_SANITIZE=ON -DBRACKMOOR_TESTS=ON \
	  -DBRACKMOOR_PACKAGED_BUILD=ON -DBRACKMOOR_TEST_HOOKS=OFF

# The multiplayer module and its tests once more under ThreadSanitizer
# (which cannot share a build with AddressSanitizer); only the concurrency
# suite runs there.
$(TSAN_DIR)/build.ninja:
	cmake -S . -B $(TSAN_DIR) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DBRACKMOOR_TSAN=ON -DBRACKMOOR_TESTS=ON

# The packaged launcher once more with its test hooks, built from a synthetic
# release (fresh keys, both repositories, a drive tree with the game) and
# installed into that release's drive tree; its suites start the installed
# copy as a user would, against the service of $(TEST_DIR).
E2E_CONFIGURE = cmake -S . -B $(E2E_DIR) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DBRACKMOOR_SANITIZE=ON \
	  -DBRACKMOOR_TESTS=ON -DBRACKMOOR_PACKAGED_BUILD=ON -DBRACKMOOR_TEST_HOOKS=ON -DBRACKMOOR_PACKAGED_E2E=ON \
	  -DBRACKMOOR_PACKAGING_CONFIG=$(E2E_REL)/packaging.conf -DBRACKMOOR_E2E_SERVICE_BIN_DIR=$(CURDIR)/$(TEST_DIR)/bin

# What scripts/try-launcher needs, and nothing more: of the test tree only
# the release maker (with the stub game, the stand-in router and the test
# installer it packs), then the synthetic release and the packaged launcher
# with its test hooks, installed into the release's drive tree.
launcher: export CCACHE_NOHASHDIR := 1
launcher: export CCACHE_BASEDIR := $(CURDIR)
launcher: deps $(TEST_DIR)/build.ninja
	cmake --build $(TEST_DIR) -j $(JOBS) --target brackmoor-test-release
	$(TEST_DIR)/bin/brackmoor-test-release --out $(E2E_REL)
	$(E2E_CONFIGURE)
	cmake --build $(E2E_DIR) -j $(JOBS) --target brackmoor-launcher serve-mirror-render-gate
	cmake --install $(E2E_DIR) --prefix $(E2E_REL)/drive/C/Games/BrackmoorVeltaneVessaline

test: deps $(TEST_DIR)/build.ninja $(PKG_DIR)/build.ninja $(TSAN_DIR)/build.ninja
	cmake --build $(TEST_DIR) -j $(JOBS)
	cd $(TEST_DIR) && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j $(JOBS)
	$(MAKE) --no-print-directory launcher
	cmake --build $(E2E_DIR) -j $(JOBS) --target test_e2e_startup
	cd $(E2E_DIR) && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure --no-tests=error -j $(JOBS)
	cmake --build $(PKG_DIR) -j $(JOBS) --target test_launcher
	cd $(PKG_DIR) && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure --no-tests=error -j $(JOBS)
	cmake --build $(TSAN_DIR) -j $(JOBS) --target test_server_multiplayer
	cd $(TSAN_DIR) && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure --no-tests=error -R '^MultiplayerConcurrency\.' -j $(JOBS)

REL_CONFIGURE = cmake -S . -B $(REL_DIR) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DBRACKMOOR_TESTS=OFF

# The whole Release tree (the launcher and the render gate included).
build-release: deps
	$(REL_CONFIGURE)
	cmake --build $(REL_DIR) -j $(JOBS)

# What `make run` runs, and nothing else of the Release tree: the service
# and the demo-data writer. JOBS (default: every core) bounds the build.
RUN_TARGETS := brackmoor-compat brackmoor-demo-data

# The demo data is written on first use and the service keeps its state in
# $(DEMO_DIR)/state; delete $(DEMO_DIR) to start afresh. Private account
# mode on loopback, clients talking to it directly (no proxy, so no
# administrator application). The catalogue folder holds the launch stores,
# the testing policy and the store's files, all pinned by its pins.json.
# Every gameplay switch is on, the harvest reward policy included.
HARVEST_REWARD_POLICY ?= verified-bounded-projected-css-to-em/v4
# ADMIN_PROXY=ADDR: as behind a reverse proxy at ADDR (a loopback address
# other than the clients'), with the administrator application and the
# demo token; registration and sign-in then come only through ADDR.
ADMIN_PROXY ?=
ADMIN_OPTIONS = $(if $(ADMIN_PROXY),--admin-token-file $(DEMO_DIR)/secrets/admin-token \
  --trusted-proxy $(ADMIN_PROXY) --admin-apache-peer $(ADMIN_PROXY) --admin-allowed-network 127.0.0.1/32)
# Documents kept open between requests: the hunters expected online at once
# (README: Sizing the open gameplay states).
MAX_OPEN_STATES ?= 1024
run: deps
	$(REL_CONFIGURE)
	cmake --build $(REL_DIR) -j $(JOBS) --target $(RUN_TARGETS)
	@test -f $(DEMO_DIR)/manifest.private.json || $(REL_DIR)/bin/brackmoor-demo-data --out $(DEMO_DIR)
	@exec $(REL_DIR)/bin/brackmoor-compat --listen 127.0.0.1 --port $(PORT) --corpus $(DEMO_DIR) \
	  --data-dir $(DEMO_DIR)/state --catalogues $(DEMO_DIR)/catalogues \
	  --jwt-key-file $(DEMO_DIR)/secrets/jwt.key \
	  --taxidermy-enabled \
	  --trophy-lodge-enabled --profiles-enabled --settings-enabled \
	  --statistics-enabled --skills-enabled --achievements-enabled --enable-community-score-projection \
	  --enable-authoritative-harvest-score --vessaline-harvest-reward-policy $(HARVEST_REWARD_POLICY) \
	  --purchase-push-enabled --max-open-states $(MAX_OPEN_STATES) $(ADMIN_OPTIONS)

# The launcher's cold start is measured on the packaged launcher with its
# test hooks built Release (not the sanitized copy `make test` installs):
# a synthetic release of its own (made by the test build's release maker;
# signing exists only in tests), the launcher installed into its drive tree,
# the service programs of $(BENCH_DIR).
BENCH_E2E_DIR := build/bench-e2e
BENCH_E2E_REL := $(CURDIR)/build/bench-e2e-release
BENCH_E2E_CONFIGURE = cmake -S . -B $(BENCH_E2E_DIR) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release \
	  -DBRACKMOOR_TESTS=ON -DBRACKMOOR_PACKAGED_BUILD=ON -DBRACKMOOR_TEST_HOOKS=ON -DBRACKMOOR_PACKAGED_E2E=ON \
	  -DBRACKMOOR_PACKAGING_CONFIG=$(BENCH_E2E_REL)/packaging.conf -DBRACKMOOR_E2E_SERVICE_BIN_DIR=$(CURDIR)/$(BENCH_DIR)/bin

bench: export CCACHE_NOHASHDIR := 1
bench: export CCACHE_BASEDIR := $(CURDIR)
bench: deps $(TEST_DIR)/build.ninja
	cmake -S . -B $(BENCH_DIR) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DBRACKMOOR_TESTS=OFF -DBRACKMOOR_BENCH=ON
	cmake --build $(BENCH_DIR) -j $(JOBS)
	cmake --build $(TEST_DIR) -j $(JOBS) --target brackmoor-test-release
	$(TEST_DIR)/bin/brackmoor-test-release --out $(BENCH_E2E_REL)
	$(BENCH_E2E_CONFIGURE)
	cmake --build $(BENCH_E2E_DIR) -j $(JOBS) --target brackmoor-launcher serve-mirror-render-gate
	cmake --install $(BENCH_E2E_DIR) --prefix $(BENCH_E2E_REL)/drive/C/Games/BrackmoorVeltaneVessaline
	@for b in $(BENCH_DIR)/bin/bench_*; do [ -x "$$b" ] && echo "== $$b" && "$$b" || exit 1; done
	@for s in bench/*.sh; do [ -f "$$s" ] || continue; echo "== $$s"; BUILD_DIR=$(BENCH_DIR) \
	  E2E_RELEASE=$(BENCH_E2E_REL) SERVICE_BIN=$(BENCH_DIR)/bin sh "$$s" || exit 1; done

clean:
	rm -rf build
