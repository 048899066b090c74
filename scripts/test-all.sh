#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test:
#   0. clang-format check of every tracked source
#   1. Release build in build/ with all tests (the GUI tests once more under Xvfb)
#   2. Debug + ASan + UBSan build in build-asan/ with all tests
#   3. ThreadSanitizer build in build-tsan/ with the unit and interop tests
#   4. every fuzz target (clang) within one bounded time budget
set -euo pipefail
source "$(dirname "$0")/env.sh"
cd "$QVT_ROOT"

stage_start=0
stage() { stage_start=$SECONDS; echo; echo "=== $1"; }
stage_end() { echo "=== $1 took $((SECONDS - stage_start)) s"; }

stage "dependencies"
bash scripts/setup-deps.sh
bash scripts/setup-node-peers.sh
stage_end "dependencies"

stage "format check"
git ls-files -z '*.h' '*.cpp' | xargs -0 clang-format --dry-run --Werror
stage_end "format check"

stage "release build and tests (build/)"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DQVT_WERROR=ON >/dev/null
cmake --build build -j "$JOBS"
ctest --test-dir build --output-on-failure -j "$JOBS"
# The windows once more on an X server (Xvfb) where one is at hand: the
# offscreen platform above does not draw or place them as a desktop does.
if command -v xvfb-run >/dev/null 2>&1; then
  QT_QPA_PLATFORM=xcb xvfb-run -a ctest --test-dir build --output-on-failure -j "$JOBS" \
    -L gui -LE '^heavy$'
fi
stage_end "release build and tests"

# The tests that move tens of megabytes through instrumented copies and
# compression (CTest label "heavy", given where they are registered) run after
# the rest, one at a time, so that they finish within their bounds under
# either sanitizer.
heavy='^heavy$'

stage "ASan+UBSan build and tests (build-asan/)"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQVT_SANITIZE=ON -DQVT_WERROR=ON \
  -DQVT_BUILD_BENCH=OFF >/dev/null
cmake --build build-asan -j "$JOBS"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1
ctest --test-dir build-asan --output-on-failure -j "$JOBS" -LE "$heavy"
ctest --test-dir build-asan --output-on-failure -j 1 -L "$heavy"
unset ASAN_OPTIONS UBSAN_OPTIONS
stage_end "ASan+UBSan build and tests"

stage "ThreadSanitizer build and tests (build-tsan/)"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQVT_TSAN=ON -DQVT_WERROR=ON \
  -DQVT_BUILD_BENCH=OFF >/dev/null
cmake --build build-tsan -j "$JOBS"
# The suppressions name third-party code only; a race of ours is fixed, never
# suppressed.
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 \
suppressions=$QVT_ROOT/scripts/tsan-suppressions.txt"
# Some kernels place mappings where TSan's shadow memory must go (high
# mmap_rnd_bits); without address randomisation every kernel works.
no_aslr=()
if setarch "$(uname -m)" -R true 2>/dev/null; then no_aslr=(setarch "$(uname -m)" -R); fi
# The GUI tests are left out: Qt's locks work on futexes that TSan does not
# see, so an uninstrumented Qt reports races that are none. The heavy tests
# run last, one at a time, as in the ASan stage.
"${no_aslr[@]}" ctest --test-dir build-tsan --output-on-failure -j "$JOBS" -LE "gui|$heavy"
"${no_aslr[@]}" ctest --test-dir build-tsan --output-on-failure -j 1 -LE gui -L "$heavy"
unset TSAN_OPTIONS
stage_end "ThreadSanitizer build and tests"

stage "fuzz targets (build-fuzz/)"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQVT_FUZZ=ON -DQVT_WERROR=ON >/dev/null
cmake --build build-fuzz -j "$JOBS"
bash scripts/run-fuzz.sh build-fuzz "${QVT_FUZZ_SECONDS:-120}"
stage_end "fuzz targets"

echo
echo "all stages passed in $SECONDS s"
