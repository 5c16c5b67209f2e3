# The two commands a user needs: `make run` and `make test`.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: deps build run test install deb clean fuzz

deps:
	bash scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j$(JOBS)

run: build
	./$(BUILD)/nuvrel

test: build
	cd $(BUILD) && ctest --no-tests=error --output-on-failure -j$(JOBS)

# The libFuzzer targets, each for FUZZ_SECONDS (CI runs them for 60 s).
FUZZ_SECONDS ?= 600
fuzz: deps
	bash scripts/fuzz.sh $(FUZZ_SECONDS)

install: build
	cmake --install $(BUILD)

# build/nuvrel_<version>_amd64.deb
deb: build
	cd $(BUILD) && cpack -G DEB

clean:
	rm -rf $(BUILD)
