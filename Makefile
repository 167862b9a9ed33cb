# Tarvane Kestro
#
#   make demo     build everything, render a synthesized drum loop with each
#                 factory program, and show where the results and modules are
#   make          build the VST3 and CLAP modules for Linux and Windows, the
#                 LV2 bundle for Linux and kestro-render, into dist/
#   make arm64    the same Linux modules and kestro-render for 64-bit ARM
#                 (aarch64), cross-built into dist/linux-aarch64/
#   make web      the CLAP module for web browsers (WebAssembly, a WCLAP,
#                 without the editor) into dist/web/Tarvane-Kestro.wclap/ and
#                 dist/web/Tarvane-Kestro.wclap.tar.gz, and beside it a web
#                 page that plays your own drums through it (dist/web/index.html)
#   make web-serve
#                 make web, then serve dist/web on http://localhost:8000/
#                 (WEB_PORT=N for another port)
#   make test     build everything and run the whole test suite (the aarch64
#                 build's tests under qemu)
#   make release  the release files (Windows installer and zip, Debian packages
#                 and Linux archives for x86-64 and aarch64, SHA256SUMS) in
#                 dist/release/, once the modules pass the validators
#   make validate run the third-party validators (VALIDATORS=DIR, else PATH)
#                 on the modules a release ships
#   make test-release
#                 make release, then install each artifact as a user would
#                 (wine, a fresh Debian 12 root, a temporary HOME) and check
#                 that a second release built elsewhere has the same bytes
#   make bench    run the benchmarks and print the ratios
#   make fuzz     run the fuzzers (a million runs per state target)
#   make mathcheck
#                 check the correctly rounded exp10, tanh and log10 on every
#                 float, scalar and array forms, against MPFR (a few minutes)
#   make install  copy the Linux modules to ~/.vst3, ~/.clap and ~/.lv2, and
#                 kestro-render to ~/.local/bin
#   make clean    remove build/ and dist/

JOBS ?= $(shell nproc)
BUILD := build
DIST := dist
LINUX_BUILD := $(BUILD)/linux
WINDOWS_BUILD := $(BUILD)/windows
AARCH64_BUILD := $(BUILD)/aarch64
WEB_BUILD := $(BUILD)/web
SANITIZE_BUILD := $(BUILD)/sanitize
TSAN_BUILD := $(BUILD)/tsan
MATHCHECK_BUILD := $(BUILD)/mathcheck
FUZZ_SECONDS ?= 600
WEB_PORT ?= 8000
NAME := Tarvane-Kestro

DEMO := $(DIST)/demo
RELEASE := $(DIST)/release
# where `make validate` finds the third-party validators (else on PATH)
VALIDATORS ?=

# The test suite is configured only by `make test`, so the other commands need
# nothing but the build packages. Every command re-runs the configure step
# (quick once the build folder exists): a configure that failed or was
# interrupted, say for a missing package, leaves nothing the next run trips on.
TESTS := $(if $(filter test test-release,$(MAKECMDGOALS)),ON,OFF)

# Package installation and the configure steps must not run side by side; the
# builds themselves use every core.
.NOTPARALLEL:

.PHONY: all modules arm64 packages-arm64 configure-aarch64 aarch64-modules web web-serve packages-web packages-serve configure-web test demo bench fuzz mathcheck install clean packages-build packages-test packages-bench \
	packages-mathcheck packages-validate packages-release packages-test-release release validate test-release linux-modules windows-modules configure-linux configure-windows configure-sanitize configure-tsan

all: modules

packages-build:
	@sh cmake/install-packages.sh build

packages-test:
	@sh cmake/install-packages.sh build test arm64
	@sh cmake/install-packages.sh hosts || echo "The host packages (Ardour, jalv, Qtractor, Audacity) are not all installed: the tests in real hosts will be skipped"

packages-arm64:
	@sh cmake/install-packages.sh build arm64

packages-web:
	@sh cmake/install-packages.sh web

packages-serve:
	@sh cmake/install-packages.sh serve

packages-bench:
	@sh cmake/install-packages.sh build bench

packages-mathcheck:
	@sh cmake/install-packages.sh build mathcheck

packages-validate:
	@sh cmake/install-packages.sh build validate

packages-release:
	@sh cmake/install-packages.sh build validate release

packages-test-release:
	@sh cmake/install-packages.sh build test validate release test-release

configure-linux: packages-build
	cmake -S . -B $(LINUX_BUILD) -DCMAKE_BUILD_TYPE=Release -DKESTRO_BUILD_TESTS=$(TESTS) \
		$(if $(filter ON,$(TESTS)),-DKESTRO_WINDOWS_BUILD_DIR=$(abspath $(WINDOWS_BUILD)))

# (with the test suite, the aarch64 build's tests compare it with this
# machine's x86-64 build)
configure-aarch64: packages-arm64
	cmake -S . -B $(AARCH64_BUILD) -DCMAKE_BUILD_TYPE=Release -DKESTRO_BUILD_TESTS=$(TESTS) \
		-DCMAKE_TOOLCHAIN_FILE=$(abspath cmake/aarch64-linux-gnu.cmake) \
		$(if $(filter ON,$(TESTS)),-DKESTRO_NATIVE_BUILD_DIR=$(abspath $(LINUX_BUILD)))

# The WebAssembly module: clang for wasm32-wasi (cmake/wasm32-wasi.cmake), in
# a build folder of its own; its tests run in the x86-64 build's suite.
configure-web: packages-web
	cmake -S . -B $(WEB_BUILD) -DCMAKE_BUILD_TYPE=Release -DKESTRO_BUILD_TESTS=OFF \
		-DCMAKE_TOOLCHAIN_FILE=$(abspath cmake/wasm32-wasi.cmake)

configure-windows: packages-build
	cmake -S . -B $(WINDOWS_BUILD) -DCMAKE_BUILD_TYPE=Release -DKESTRO_BUILD_TESTS=$(TESTS) \
		-DCMAKE_TOOLCHAIN_FILE=$(abspath cmake/mingw-w64-x86_64.cmake)

linux-modules: configure-linux
	cmake --build $(LINUX_BUILD) --target modules kestro-render -j $(JOBS)

windows-modules: configure-windows
	cmake --build $(WINDOWS_BUILD) --target modules -j $(JOBS)

aarch64-modules: configure-aarch64
	cmake --build $(AARCH64_BUILD) --target modules kestro-render -j $(JOBS)

arm64: aarch64-modules
	@rm -rf $(DIST)/linux-aarch64
	@mkdir -p $(DIST)/linux-aarch64
	@cp -R $(AARCH64_BUILD)/bin/$(NAME).vst3 $(AARCH64_BUILD)/bin/$(NAME).clap $(AARCH64_BUILD)/bin/$(NAME).lv2 \
		$(DIST)/linux-aarch64/
	@cp $(AARCH64_BUILD)/tools/kestro-render $(DIST)/linux-aarch64/
	@echo
	@echo "aarch64 modules built into $(abspath $(DIST))/linux-aarch64:"
	@cd $(DIST)/linux-aarch64 && find . -type f | sed 's|^\./|  |' | sort

web: configure-web
	cmake --build $(WEB_BUILD) --target modules page-support -j $(JOBS)
	@bash packaging/make-web-archive.sh $(WEB_BUILD)/bin/$(NAME).wclap $(DIST)/web
	@bash packaging/make-web-page.sh web $(WEB_BUILD)/bin/page-support.wasm $(DIST)/web

# (python3's HTTP server, from the serve package group)
web-serve: web packages-serve
	python3 tools/web/serve.py --port $(WEB_PORT) $(DIST)/web

modules: linux-modules windows-modules
	@rm -rf $(DIST)/linux-x86_64 $(DIST)/windows-x86_64
	@mkdir -p $(DIST)/linux-x86_64 $(DIST)/windows-x86_64
	@cp -R $(LINUX_BUILD)/bin/$(NAME).vst3 $(LINUX_BUILD)/bin/$(NAME).clap $(LINUX_BUILD)/bin/$(NAME).lv2 \
		$(DIST)/linux-x86_64/
	@cp $(LINUX_BUILD)/tools/kestro-render $(DIST)/linux-x86_64/
	@cp -R $(WINDOWS_BUILD)/bin/$(NAME).vst3 $(WINDOWS_BUILD)/bin/$(NAME).clap $(DIST)/windows-x86_64/
	@echo
	@echo "Modules built into $(abspath $(DIST)):"
	@cd $(DIST) && find . -type f | sed 's|^\./|  |' | sort

configure-sanitize: packages-test
	CC=clang CXX=clang++ cmake -S . -B $(SANITIZE_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRO_SANITIZE=address

configure-tsan: packages-test
	CC=clang CXX=clang++ cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRO_SANITIZE=thread

test: packages-test windows-modules configure-web configure-linux configure-aarch64 configure-sanitize configure-tsan
	cmake --build $(WINDOWS_BUILD) --target kestro-host-tests -j $(JOBS)
	cmake --build $(WEB_BUILD) -j $(JOBS)
	cmake --build $(LINUX_BUILD) -j $(JOBS)
	cmake --build $(AARCH64_BUILD) -j $(JOBS)
	cmake --build $(SANITIZE_BUILD) -j $(JOBS)
	cmake --build $(TSAN_BUILD) -j $(JOBS)
	cd $(LINUX_BUILD) && ctest --output-on-failure -j $(JOBS)
	cd $(AARCH64_BUILD) && ctest --output-on-failure -j $(JOBS)
	cd $(SANITIZE_BUILD) && ctest --output-on-failure -j $(JOBS)
	cd $(TSAN_BUILD) && ctest --output-on-failure

fuzz: packages-test configure-sanitize
	cmake --build $(SANITIZE_BUILD) --target kestro-fuzz-clapstate kestro-fuzz-vst3state kestro-fuzz-process -j $(JOBS)
	@for target in clapstate vst3state; do \
	  mkdir -p $(SANITIZE_BUILD)/fuzz/$$target/corpus; \
	  echo "== $$target: one million executions"; \
	  (cd $(SANITIZE_BUILD)/fuzz/$$target && ../../tests/reliability/kestro-fuzz-$$target -runs=1000000 \
	    -timeout=10 -print_final_stats=1 corpus $(abspath tests/reliability/corpus/state)) || exit 1; \
	done
	@mkdir -p $(SANITIZE_BUILD)/fuzz/process/corpus
	@echo "== process: $(FUZZ_SECONDS) s"
	cd $(SANITIZE_BUILD)/fuzz/process && ../../tests/reliability/kestro-fuzz-process -max_total_time=$(FUZZ_SECONDS) \
	  -timeout=10 -print_final_stats=1 corpus

# Every float through each function against glibc's long double functions,
# with MPFR deciding near rounding boundaries; prints the exception tables too.
mathcheck: packages-mathcheck
	cmake -S . -B $(MATHCHECK_BUILD) -DCMAKE_BUILD_TYPE=Release -DKESTRO_BUILD_TESTS=OFF -DKESTRO_BUILD_TOOLS=OFF \
		-DKESTRO_BUILD_MATHCHECK=ON
	cmake --build $(MATHCHECK_BUILD) --target kestro-mathcheck -j $(JOBS)
	$(MATHCHECK_BUILD)/tests/math/kestro-mathcheck

demo: modules
	cmake --build $(LINUX_BUILD) --target kestro-render kestro-drum-loop -j $(JOBS)
	@sh tools/demo/run-demo.sh $(LINUX_BUILD) $(DEMO)
	@echo
	@echo "Demo renders and plots: $(abspath $(DEMO))"
	@echo "Plug-in modules:        $(abspath $(DIST))/linux-x86_64 and $(abspath $(DIST))/windows-x86_64"

bench: packages-bench configure-linux
	cmake --build $(LINUX_BUILD) --target kestro-bench -j $(JOBS)
	$(LINUX_BUILD)/tools/kestro-bench --benchmark_min_time=0.2 --benchmark_repetitions=5 \
		--benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true

install: modules
	sh packaging/linux/install.sh --from $(DIST)/linux-x86_64
	mkdir -p $(HOME)/.local/bin
	cp $(DIST)/linux-x86_64/kestro-render $(HOME)/.local/bin/kestro-render.new
	mv $(HOME)/.local/bin/kestro-render.new $(HOME)/.local/bin/kestro-render
	@echo "Installed $(HOME)/.local/bin/kestro-render"

validate: packages-validate modules
	bash packaging/validate.sh $(DIST) $(VALIDATORS)

# No artifact is written unless the modules pass the validators; a passing
# `make validate` on the same module bytes counts.
release: packages-release modules arm64
	@rm -rf $(RELEASE)
	bash packaging/validate.sh --reuse $(DIST) $(VALIDATORS)
	bash packaging/make-release.sh $(DIST) $(DIST)/linux-x86_64/kestro-render $(RELEASE)

test-release: packages-test-release release
	cmake --build $(LINUX_BUILD) --target kestro-host-tests -j $(JOBS)
	cmake --build $(WINDOWS_BUILD) --target kestro-host-tests -j $(JOBS)
	cmake --build $(AARCH64_BUILD) --target kestro-host-tests -j $(JOBS)
	bash tests/release/test-print-watch.sh
	bash tests/release/test-linux-archive.sh $(RELEASE) $(LINUX_BUILD)/tests/host/kestro-host-tests
	bash tests/release/test-windows-installer.sh $(RELEASE)/$(NAME)-*-setup.exe $(DIST)/windows-x86_64 \
		$(WINDOWS_BUILD)/tests/host/kestro-host-tests.exe
	bash tests/release/test-deb-in-fresh-debian.sh $(RELEASE)/tarvane-kestro_*_amd64.deb \
		$(LINUX_BUILD)/tests/host/kestro-host-tests
	bash tests/release/test-deb-arm64.sh $(RELEASE)/tarvane-kestro_*_arm64.deb \
		$(AARCH64_BUILD)/tests/host/kestro-host-tests
	bash tests/release/check-reproducible.sh $(RELEASE)

clean:
	rm -rf $(BUILD) $(DIST)
