# make run    build and start the demo
# make test   build and run every test, normally and under ASan/UBSan
# make bench  build (Release) and run the benchmarks
# make fuzz   build the libFuzzer targets and run each for FUZZ_SECONDS (60)
# make fonts  load every font of the font packages and fetch every glyph it maps
#             (ARCHIVE=1: of every fonts-* package of the archive, downloaded
#             into FONTS_CACHE; not part of make test)
BUILD      := build
ASAN_BUILD := build-asan
JOBS       := $(shell nproc)
FUZZ_SECONDS ?= 60
ARCHIVE    ?=
FONTS_CACHE ?= $(or $(XDG_CACHE_HOME),$(HOME)/.cache)/text_rendering/fonts-archive
# make build TARGETS="a b": only those CMake targets (and what they need)
TARGETS    ?=
BUILD_ONLY := $(if $(TARGETS),--target $(TARGETS))

.PHONY: all setup build build-asan run test fuzz fonts bench screenshot clean

all: build

setup:
	@scripts/setup.sh

build: setup
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTR_TESTS=ON > /dev/null
	@cmake --build $(BUILD) -j $(JOBS) $(BUILD_ONLY)

build-asan: setup
	@cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DTR_SANITIZE=ON -DTR_TESTS=ON > /dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS) $(BUILD_ONLY)

# Without a display the demo could only fail; say so before building.
run:
	@if [ -z "$${DISPLAY:-}" ] && [ -z "$${WAYLAND_DISPLAY:-}" ]; then \
		echo "make run: no display (neither DISPLAY nor WAYLAND_DISPLAY is set); 'make screenshot' draws the demo on a private display into docs/demo.png" >&2; \
		exit 1; \
	fi
	@$(MAKE) --no-print-directory build
	cd $(BUILD) && ./demo

test: build build-asan
	@scripts/test.sh $(BUILD) $(ASAN_BUILD)
	@scripts/fuzz.sh 5

fuzz: setup
	@scripts/fuzz.sh $(FUZZ_SECONDS)

fonts: build
	@if [ -n "$(ARCHIVE)" ]; then \
		scripts/fonts_archive.sh $(BUILD)/tests/font_corpus "$(FONTS_CACHE)"; \
	else \
		scripts/fonts.sh $(BUILD)/tests/font_corpus; \
	fi

bench: setup
	@cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
		-DTR_TESTS=OFF -DTR_BENCH=ON > /dev/null
	@cmake --build build-bench -j $(JOBS)
	@scripts/bench.sh build-bench

screenshot: build
	@scripts/screenshot.sh $(BUILD) docs/demo.png

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) build-bench build-fuzz
