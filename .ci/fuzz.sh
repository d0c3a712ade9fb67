#!/usr/bin/env bash
# Runs every libFuzzer target of a fuzz build for a bounded time, FUZZ_JOBS of them at once (a
# target fuzzes on one processor): FUZZ_SECONDS each, FUZZ_FRAME_SECONDS for the frame reader,
# the parser that faces every peer, which starts first. Each target's corpus grows under
# <build>/corpus/<target>; an input that crashes one is kept as <build>/artifacts/<target>-*, and
# fails the run. Run as: .ci/fuzz.sh <build folder with the fuzz targets>
set -u
dir=${1:-build-address}
export FUZZ_DIR=$dir FUZZ_SECONDS=${FUZZ_SECONDS:-20} FUZZ_FRAME_SECONDS=${FUZZ_FRAME_SECONDS:-60}
mkdir -p "$dir/corpus" "$dir/artifacts" "$dir/logs"

fuzz_one() {
  local target=$1 name secs log
  name=$(basename "$target")
  secs=$FUZZ_SECONDS
  [ "$name" = fuzz_frame_reader ] && secs=$FUZZ_FRAME_SECONDS
  log=$FUZZ_DIR/logs/$name.log
  mkdir -p "$FUZZ_DIR/corpus/$name"
  if "$target" -max_total_time="$secs" -rss_limit_mb=2048 -print_final_stats=1 -print_funcs=0 \
       -artifact_prefix="$FUZZ_DIR/artifacts/$name-" "$FUZZ_DIR/corpus/$name" >"$log" 2>&1; then
    echo "== $name passed (${secs}s, $(sed -n 's/^stat::number_of_executed_units: *//p' "$log") runs)"
  else
    # The report is at the end; the whole record stays in the log.
    echo "== $name FAILED (${secs}s; $log):"
    tail -n 60 "$log" | sed 's/^/   /'
    return 1
  fi
}
export -f fuzz_one

targets=()
for f in "$dir"/tests/fuzz/fuzz_*; do
  [ -x "$f" ] || continue
  case $f in */fuzz_frame_reader) targets=("$f" "${targets[@]}") ;; *) targets+=("$f") ;; esac
done
[ ${#targets[@]} -gt 0 ] || { echo "no fuzz targets in $dir/tests/fuzz" >&2; exit 1; }
# Each report comes out whole as its target ends.
printf '%s\n' "${targets[@]}" | xargs -P "${FUZZ_JOBS:-$(nproc)}" -I{} bash -c 'fuzz_one "$1"' _ {}
