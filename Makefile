# text_rendering: a small GPU text renderer and its demo.
#
# make run      install the demo's packages if missing, build the demo alone into
#               build/ and start it there (needs a display)
# make test     install every package if missing, build every test twice
#               (normally and under ASan/UBSan) and run them, and each fuzz
#               target for 5 s; fails if anything fails
# make check    the same as make test
# make build    install every package if missing and build everything into
#               build/ (RelWithDebInfo); TARGETS="a b": only those CMake targets
# make build-asan  the same into build-asan/ (Debug, ASan and UBSan)
# make install  build the library and install it under PREFIX (/usr/local):
#               library, headers, shaders, CMake package, pkg-config file;
#               DESTDIR is honoured
# make bench    build (Release) and run the benchmarks
# make fuzz     build the libFuzzer targets and run each for FUZZ_SECONDS (60)
# make fonts    load every font of the font packages and fetch every glyph it maps
#               (ARCHIVE=1: of every fonts-* package of the archive, downloaded
#               into FONTS_CACHE; not part of make test)
# make screenshot  draw the demo on a private display (no display needed) into
#               OUT (build/demo.png); OUT=docs/demo.png refreshes the README's
#               picture; needs only the demo's packages, Xvfb, xdotool, ImageMagick
# make setup    install every package the project needs, only those missing
# make setup-run  install only the demo's packages
# make clean    remove the build directories
# make help     this text
BUILD      := build
# The build steps of CMake's own makefiles, without their directory lines.
MAKEFLAGS  += --no-print-directory
ASAN_BUILD := build-asan
JOBS       := $(shell nproc)
FUZZ_SECONDS ?= 60
PREFIX     ?= /usr/local
DESTDIR    ?=
ARCHIVE    ?=
FONTS_CACHE ?= $(or $(XDG_CACHE_HOME),$(HOME)/.cache)/text_rendering/fonts-archive
# make build TARGETS="a b": only those CMake targets (and what they need)
TARGETS    ?=
BUILD_ONLY := $(if $(TARGETS),--target $(TARGETS))

.PHONY: all help setup setup-run build build-asan run test check install fuzz fonts bench \
	screenshot clean

all: build

help:
	@sed -n '/^[^#]/q; s/^# \{0,1\}//p' Makefile

setup:
	@scripts/setup.sh

setup-run:
	@scripts/setup.sh run

# The demo and the library need only the demo's packages: a new build
# directory is configured without the tests (which need GoogleTest), and one
# already configured keeps its choice, so make test's build stays whole.
NO_TESTS_IF_NEW = $(if $(wildcard $(BUILD)/CMakeCache.txt),,-DTR_TESTS=OFF)

build: setup
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTR_TESTS=ON > /dev/null
	@cmake --build $(BUILD) -j $(JOBS) $(BUILD_ONLY)

build-asan: setup
	@cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DTR_SANITIZE=ON -DTR_TESTS=ON > /dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS) $(BUILD_ONLY)

# Without a display the demo could only fail; say so before building.
run:
	@if [ -z "$${DISPLAY:-}" ] && [ -z "$${WAYLAND_DISPLAY:-}" ]; then \
		echo "make run: no display (neither DISPLAY nor WAYLAND_DISPLAY is set); 'make screenshot' draws the demo on a private display into $(OUT)" >&2; \
		exit 1; \
	fi
	@scripts/setup.sh run
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(NO_TESTS_IF_NEW) > /dev/null
	@cmake --build $(BUILD) -j $(JOBS) --target demo
	cd $(BUILD) && ./demo

# The plain build's CTest runs each fuzz target for 5 s (label fuzz) and the
# lost-wake-up check (label wakeup).
test: build build-asan
	@scripts/test.sh $(BUILD) $(ASAN_BUILD)

check: test

install: setup-run
	@cmake -S . -B "$(BUILD)" -DCMAKE_BUILD_TYPE=RelWithDebInfo $(NO_TESTS_IF_NEW) > /dev/null
	@cmake --build "$(BUILD)" -j $(JOBS) --target tr_lib
	@DESTDIR="$(DESTDIR)" cmake --install "$(BUILD)" --prefix "$(PREFIX)"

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

# Only the demo is built, as for make run, and the picture goes into the build
# directory unless OUT names another file.
OUT ?= $(BUILD)/demo.png
screenshot:
	@scripts/setup.sh screenshot
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(NO_TESTS_IF_NEW) > /dev/null
	@cmake --build $(BUILD) -j $(JOBS) --target demo
	@scripts/screenshot.sh $(BUILD) "$(OUT)"

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) build-bench build-fuzz
