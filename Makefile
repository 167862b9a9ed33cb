# Tarvane Kestro
#
#   make demo     build everything, render a synthesized drum loop with each
#                 factory program, and show where the results and modules are
#   make          build the VST3 and CLAP modules for Linux and Windows into dist/
#   make test     build everything and run the whole test suite
#   make bench    run the benchmarks and print the ratios
#   make install  copy the Linux modules to ~/.vst3 and ~/.clap
#   make clean    remove build/ and dist/

JOBS ?= $(shell nproc)
BUILD := build
DIST := dist
LINUX_BUILD := $(BUILD)/linux
WINDOWS_BUILD := $(BUILD)/windows
NAME := Tarvane-Kestro

DEMO := $(DIST)/demo

.PHONY: all modules test demo bench install clean packages-build packages-test linux-modules windows-modules

all: modules

packages-build:
	@sh cmake/install-packages.sh build

packages-test:
	@sh cmake/install-packages.sh build test

$(LINUX_BUILD)/CMakeCache.txt: | packages-build
	cmake -S . -B $(LINUX_BUILD) -DCMAKE_BUILD_TYPE=Release \
		-DKESTRO_WINDOWS_BUILD_DIR=$(abspath $(WINDOWS_BUILD))

$(WINDOWS_BUILD)/CMakeCache.txt: | packages-build
	cmake -S . -B $(WINDOWS_BUILD) -DCMAKE_BUILD_TYPE=Release \
		-DCMAKE_TOOLCHAIN_FILE=$(abspath cmake/mingw-w64-x86_64.cmake) -DKESTRO_BUILD_TESTS=ON

linux-modules: packages-build $(LINUX_BUILD)/CMakeCache.txt
	cmake --build $(LINUX_BUILD) --target modules -j $(JOBS)

windows-modules: packages-build $(WINDOWS_BUILD)/CMakeCache.txt
	cmake --build $(WINDOWS_BUILD) --target modules -j $(JOBS)

modules: linux-modules windows-modules
	@rm -rf $(DIST)/linux-x86_64 $(DIST)/windows-x86_64
	@mkdir -p $(DIST)/linux-x86_64 $(DIST)/windows-x86_64
	@cp -R $(LINUX_BUILD)/bin/$(NAME).vst3 $(LINUX_BUILD)/bin/$(NAME).clap $(DIST)/linux-x86_64/
	@cp -R $(WINDOWS_BUILD)/bin/$(NAME).vst3 $(WINDOWS_BUILD)/bin/$(NAME).clap $(DIST)/windows-x86_64/
	@echo
	@echo "Modules built into $(abspath $(DIST)):"
	@cd $(DIST) && find . -type f | sed 's|^\./|  |' | sort

test: packages-test windows-modules $(LINUX_BUILD)/CMakeCache.txt
	cmake --build $(WINDOWS_BUILD) --target kestro-host-tests -j $(JOBS)
	cmake --build $(LINUX_BUILD) -j $(JOBS)
	cd $(LINUX_BUILD) && ctest --output-on-failure -j $(JOBS)

demo: modules
	cmake --build $(LINUX_BUILD) --target kestro-render kestro-drum-loop -j $(JOBS)
	@sh tools/demo/run-demo.sh $(LINUX_BUILD) $(DEMO)
	@echo
	@echo "Demo renders and plots: $(abspath $(DEMO))"
	@echo "Plug-in modules:        $(abspath $(DIST))/linux-x86_64 and $(abspath $(DIST))/windows-x86_64"

bench: packages-build $(LINUX_BUILD)/CMakeCache.txt
	@sh cmake/install-packages.sh bench
	cmake $(LINUX_BUILD)
	cmake --build $(LINUX_BUILD) --target kestro-bench -j $(JOBS)
	$(LINUX_BUILD)/tools/kestro-bench --benchmark_min_time=0.2 --benchmark_repetitions=5 \
		--benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true

install: linux-modules
	mkdir -p $(HOME)/.vst3 $(HOME)/.clap
	rm -rf $(HOME)/.vst3/$(NAME).vst3
	cp -R $(LINUX_BUILD)/bin/$(NAME).vst3 $(HOME)/.vst3/
	cp $(LINUX_BUILD)/bin/$(NAME).clap $(HOME)/.clap/
	@echo "Installed $(HOME)/.vst3/$(NAME).vst3 and $(HOME)/.clap/$(NAME).clap"

clean:
	rm -rf $(BUILD) $(DIST)
