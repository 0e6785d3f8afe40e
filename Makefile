# Entry points: make run, make test, make bench.
JOBS      ?= $(shell nproc)
TEST_DIR  := build/test
PKG_DIR   := build/packaged
TSAN_DIR  := build/tsan
REL_DIR   := build/release
BENCH_DIR := build/bench
CMAKE_GEN := -G Ninja
DEMO_DIR  ?= $(CURDIR)/build/demo
PORT      ?= 8080

.PHONY: deps test run bench build-release clean

deps:
	@./scripts/install-deps

$(TEST_DIR)/build.ninja:
	cmake -S . -B $(TEST_DIR) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DBRACKMOOR_SANITIZE=ON -DBRACKMOOR_TESTS=ON

# The packaged launcher as shipped (packaged layout, no test hooks), built a
# second time with only its own tests. Its shared modules compile with the
# same flags and absolute paths as in $(TEST_DIR); with the build folder
# left out of ccache's hash, the cache serves them to the second build.
test: export CCACHE_NOHASHDIR := 1

$(PKG_DIR)/build.ninja:
	cmake -S . -B $(PKG_DIR) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DBRACKMOOR_SANITIZE=ON -DBRACKMOOR_TESTS=ON \
	  -DBRACKMOOR_PACKAGED_BUILD=ON -DBRACKMOOR_TEST_HOOKS=OFF

# The multiplayer module and its tests once more under ThreadSanitizer
# (which cannot share a build with AddressSanitizer); only the concurrency
# suite runs there.
$(TSAN_DIR)/build.ninja:
	cmake -S . -B $(TSAN_DIR) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DBRACKMOOR_TSAN=ON -DBRACKMOOR_TESTS=ON

test: deps $(TEST_DIR)/build.ninja $(PKG_DIR)/build.ninja $(TSAN_DIR)/build.ninja
	cmake --build $(TEST_DIR) -j $(JOBS)
	cd $(TEST_DIR) && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j $(JOBS)
	cmake --build $(PKG_DIR) -j $(JOBS) --target test_launcher
	cd $(PKG_DIR) && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure --no-tests=error -j $(JOBS)
	cmake --build $(TSAN_DIR) -j $(JOBS) --target test_server_multiplayer
	cd $(TSAN_DIR) && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure --no-tests=error -R '^MultiplayerConcurrency\.' -j $(JOBS)

build-release: deps
	cmake -S . -B $(REL_DIR) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DBRACKMOOR_TESTS=OFF
	cmake --build $(REL_DIR) -j $(JOBS)

# The demo data is written on first use and the service keeps its state in
# $(DEMO_DIR)/state; delete $(DEMO_DIR) to start afresh. Private account
# mode on loopback, clients talking to it directly (no proxy, so no
# administrator application). The catalogue folder holds the launch stores,
# the testing policy and the store's files, all pinned by its pins.json.
run: build-release
	@test -f $(DEMO_DIR)/manifest.private.json || $(REL_DIR)/bin/brackmoor-demo-data --out $(DEMO_DIR)
	@exec $(REL_DIR)/bin/brackmoor-compat --listen 127.0.0.1 --port $(PORT) --corpus $(DEMO_DIR) \
	  --data-dir $(DEMO_DIR)/state --catalogues $(DEMO_DIR)/catalogues \
	  --jwt-key-file $(DEMO_DIR)/secrets/jwt.key \
	  --taxidermy-enabled \
	  --trophy-lodge-enabled --profiles-enabled --settings-enabled

bench: deps
	cmake -S . -B $(BENCH_DIR) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DBRACKMOOR_TESTS=OFF -DBRACKMOOR_BENCH=ON
	cmake --build $(BENCH_DIR) -j $(JOBS)
	@for b in $(BENCH_DIR)/bin/bench_*; do [ -x "$$b" ] && echo "== $$b" && "$$b" || exit 1; done
	@for s in bench/*.sh; do [ -f "$$s" ] || continue; echo "== $$s"; BUILD_DIR=$(BENCH_DIR) sh "$$s" || exit 1; done

clean:
	rm -rf build
