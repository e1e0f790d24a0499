#!/usr/bin/env bash
# Builds every libFuzzer target with clang (ASan + UBSan) into build-fuzz/ and runs each
# for FUZZ_SECONDS (default 30) from a temporary copy of its seed corpus in
# tests/fuzz/corpus/<target>/, so the committed seeds never change. A crash, leak or
# time-out fails the run; the input that caused it stays in build-fuzz/artifacts/<target>/
# and is printed in base64. Arguments, if any, name the targets to run.
set -euo pipefail
cd "$(dirname "$0")/.."
FUZZ_DIR=${FUZZ_DIR:-build-fuzz}
FUZZ_SECONDS=${FUZZ_SECONDS:-30}
JOBS=${JOBS:-$(nproc)}
CORPUS_DIR=$PWD/tests/fuzz/corpus

start=$SECONDS
cmake -S . -B "$FUZZ_DIR" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O1 -gline-tables-only" \
  -DCMAKE_C_FLAGS_RELEASE="-O1 -gline-tables-only" \
  -DHOTAMI_FUZZ=ON -DHOTAMI_TESTS=OFF -DHOTAMI_BENCH=OFF -DHOTAMI_SANITIZE=OFF -DHOTAMI_PCH=OFF > /dev/null
cmake --build "$FUZZ_DIR" --target hotami_fuzzers -j "$JOBS"
echo "fuzz build: $((SECONDS - start)) s"

if [ $# -gt 0 ]; then
  targets=("$@")
else
  mapfile -t targets < <(find "$FUZZ_DIR/fuzz" -maxdepth 1 -type f -executable -printf '%f\n' | sort)
fi
[ ${#targets[@]} -gt 0 ] || { echo "no fuzz targets were built" >&2; exit 1; }

symbolizer=$(command -v llvm-symbolizer || ls /usr/lib/llvm-*/bin/llvm-symbolizer 2>/dev/null | tail -n 1 || true)
[ -n "$symbolizer" ] && export ASAN_SYMBOLIZER_PATH=$symbolizer
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
artifacts=$PWD/$FUZZ_DIR/artifacts

# One target: runs it on its own copy of the seeds; the exit status says whether it held.
run_target() {
  local name=$1
  local corpus=$work/$name/corpus
  mkdir -p "$corpus" "$artifacts/$name"
  if [ -d "$CORPUS_DIR/$name" ]; then
    cp -R "$CORPUS_DIR/$name/." "$corpus/"
  else
    echo "$name: no seeds in tests/fuzz/corpus/$name, starting empty"
  fi
  # -timeout: one input running this long counts as a hang.
  "$FUZZ_DIR/fuzz/$name" -max_total_time="$FUZZ_SECONDS" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$artifacts/$name/" "$corpus" > "$work/$name.log" 2>&1
}

start=$SECONDS
for name in "${targets[@]}"; do
  rm -f "$artifacts/$name"/* 2>/dev/null || true
  while [ "$(jobs -rp | wc -l)" -ge "$JOBS" ]; do wait -n || true; done
  (if run_target "$name"; then echo 0; else echo $?; fi > "$work/$name.status") &
done
wait
failed=()
for name in "${targets[@]}"; do
  if [ "$(cat "$work/$name.status")" = 0 ]; then
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$work/$name.log" | grep -o '[0-9]*$' || echo '?')
    echo "$name: ok, $runs inputs in ${FUZZ_SECONDS} s"
  else
    failed+=("$name")
    echo "$name: FAILED"
    tail -n 60 "$work/$name.log"
    for input in "$artifacts/$name"/*; do
      [ -f "$input" ] || continue
      echo "input kept at $input (base64):"
      base64 -w 0 "$input"
      echo
    done
  fi
done
echo "fuzz runs: $((SECONDS - start)) s"
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz targets that failed: ${failed[*]}" >&2
  exit 1
fi
