# The commands a user types. The build lives in build/ (CMake + Ninja, RelWithDebInfo).
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)
CTEST_ARGS ?=
# The labels of the long table tests that `make test` leaves out (each has a target below).
LONG_LABELS = ^(long|models-full|sources|gaps|endings|config-table|reasons|bases|counters|optional|slices|formats|runs)$$

.PHONY: all build configure test test-long test-models-full test-sources test-bases test-gaps test-endings test-fields test-config test-reasons test-counters test-optional test-slices test-formats test-runs demo bench clean deps asan tsan fuzz

all: build

deps:
	@scripts/install-deps

configure: deps
	@if [ ! -f $(BUILD_DIR)/build.ninja ]; then \
		cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) >/dev/null; \
	fi

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) -LE '$(LONG_LABELS)' $(CTEST_ARGS)

# The long tables, left out of `make test`: the sleep table's long rows with every path of each
# row (-i, converted, sliced, killed, continuous; label long) and the busy machine (a dozen runs
# at once on one core, label long), and every feature of every
# shipped machine model collected alone (label models-full, about a quarter of an hour).
test-long: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) -L '^long$$' $(CTEST_ARGS)

test-models-full: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) -L models-full $(CTEST_ARGS)

# The whole table of removed sources (a run of the program per register, MMIO word and
# telemetry sample of each feature group; tens of minutes).
test-sources: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) -L sources $(CTEST_ARGS)

# The whole table of bases that locate nothing and status codes that are values (a run of the
# program per base of each feature group, each made 0 and all ones, and per status field).
test-bases: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) -L bases $(CTEST_ARGS)

# The counter columns of the removed-sources table: every counter each group's run reads,
# started near its top so that it wraps once mid-run, and polled slower than its width can
# measure where it passes its whole range within seconds (a run of the program per row); and
# every counter-fed group on a machine booted 1, 10 and 100 hours ago.
test-counters: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) -L '^counters$$' $(CTEST_ARGS)

# The whole table of sources reading all ones one sample in three (a run of the program per
# source the samples of each feature group read, against the group's control runs).
test-gaps: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) -L gaps $(CTEST_ARGS)

# The whole fault table of the end of a collection (a kill and no space at each file operation
# its end makes) and the damage table of its result files.
test-endings: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) -L endings $(CTEST_ARGS)

# The table of telemetry fields reading all ones one sample in three (a run of the program per
# field of each telemetry record the samples of each feature group read); labelled "gaps", so
# test-gaps runs it too.
test-fields: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) -L gaps -R GapFieldsTable $(CTEST_ARGS)

# The whole table of damaged configuration values (a run of the program per value of the
# shipped configuration that a plug-in reads and per junk variant of its kind).
test-config: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) -L config-table $(CTEST_ARGS)

# The whole table of feature outcomes: every feature each shipped model knows, alone and beside
# a sibling, in a normal, continuous, sliced, cut and killed run, and alone on every path (-i, a
# slice over the whole result, continuous, the library) held to the live run's lines and status;
# every set-up failure on every path too (label reasons; a long run).
test-reasons: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) -L '^reasons$$' $(CTEST_ARGS)

# Every feature a library host offers on demo, collected twice in one process in each order
# (timed then continuous, continuous twice, timed twice): the second run held to a lone run
# (label runs; a long run).
test-runs: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) -L '^runs$$' $(CTEST_ARGS)

# The whole slice table: every feature of every shipped model, sliced in each shape (whole
# cycles, arbitrary edges, within one poll, past the last reading, around a sleep) and read
# plain and through --convert-to-pv2, held to the full run's trace clipped; and every feature of
# each model in a continuous collection held to a timed one (label slices).
test-slices: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) -L '^slices$$' $(CTEST_ARGS)

# The whole table of sources a feature does without (removed or reading all ones), MSRs the OS
# security settings deny, and stored values of a result changed on disk (label optional).
test-optional: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) -L '^optional$$' $(CTEST_ARGS)

# Every report format of every group of every shipped model held to the trace of the same run
# (label formats).
test-formats: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) -L '^formats$$' $(CTEST_ARGS)

demo: build
	@scripts/demo

bench: build
	@for b in $(BUILD_DIR)/bench/bench_*; do [ -x "$$b" ] && "$$b"; done; true

# The fuzz targets, built with clang and its sanitizers and run for PAVRIT_FUZZ_SECONDS (30)
# each: `make fuzz`, one of them: `make fuzz FUZZ=<name>`, longer: `make fuzz PAVRIT_FUZZ_SECONDS=600`.
# (`make test` replays their kept corpus instead.)
FUZZ ?=
PAVRIT_FUZZ_SECONDS ?= 30
fuzz: configure
	@PAVRIT_FUZZ_SECONDS=$(PAVRIT_FUZZ_SECONDS) scripts/fuzz $(BUILD_DIR) $(JOBS) $(FUZZ)

# The unit and whole-program suites built with AddressSanitizer and UndefinedBehaviorSanitizer,
# in a build directory of their own, with the fuzz corpus replay (the fuzz targets of
# `make fuzz` carry their own sanitizers).
ASAN_BUILD_DIR ?= build-asan
asan: deps
	@if [ ! -f $(ASAN_BUILD_DIR)/build.ninja ]; then \
		cmake -S . -B $(ASAN_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPAVRIT_SANITIZE=ON \
			-DPAVRIT_BUILD_FUZZ=OFF -DPAVRIT_BUILD_BENCH=OFF >/dev/null; \
	fi
	@cmake --build $(ASAN_BUILD_DIR) -j $(JOBS)
	@cd $(ASAN_BUILD_DIR) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 \
		UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
		ctest --output-on-failure -j $(JOBS) -LE '$(LONG_LABELS)' $(CTEST_ARGS)

# The tests labelled tsan (the trace driver's concurrency test) built with ThreadSanitizer, in
# a build directory of their own; only what they need is built.
TSAN_BUILD_DIR ?= build-tsan
tsan: deps
	@if [ ! -f $(TSAN_BUILD_DIR)/build.ninja ]; then \
		cmake -S . -B $(TSAN_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPAVRIT_TSAN=ON \
			-DPAVRIT_BUILD_FUZZ=OFF -DPAVRIT_BUILD_BENCH=OFF >/dev/null; \
	fi
	@cmake --build $(TSAN_BUILD_DIR) -j $(JOBS) --target test_driver
	@cd $(TSAN_BUILD_DIR) && ctest --output-on-failure -L tsan $(CTEST_ARGS)

clean:
	rm -rf $(BUILD_DIR) $(ASAN_BUILD_DIR) $(TSAN_BUILD_DIR)
