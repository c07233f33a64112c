#!/usr/bin/env bash
# Coverage-guided fuzzing of the agent's parsers with libFuzzer.
#
#   scripts/fuzz.sh list                      the targets
#   scripts/fuzz.sh build                     build every target
#   scripts/fuzz.sh TARGET SECONDS [ARGS...]  build, then fuzz one target for
#                                             SECONDS (extra libFuzzer flags
#                                             such as -runs=N go after)
#
# The targets are built with clang 19 (ASan, UBSan, float-cast-overflow) in
# build/fuzz; the main build stays on g++. A run starts from the seeds in
# fuzz/corpus/TARGET and keeps the inputs it finds in build/fuzz/corpus/TARGET,
# outside the tree. A crash, leak, timeout or broken invariant leaves its input
# as build/fuzz/artifacts/TARGET/crash-* (or leak-*, timeout-*); to reproduce
# it, run build/fuzz/fuzz_TARGET on that file. Once the bug is fixed, copy the
# file into fuzz/corpus/TARGET/ under a name that says what it holds, so the
# replay test in CI keeps it fixed.
#
# One process, one target at a time: the machine is shared.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$root/build/fuzz

targets() {
  local f
  for f in fuzz/*_fuzz.cpp; do
    f=${f#fuzz/}
    echo "${f%_fuzz.cpp}"
  done
}

usage() {
  echo "usage: scripts/fuzz.sh list | build | TARGET SECONDS [libFuzzer flags...]" >&2
  exit 2
}

install_clang() {
  local p missing=()
  for p in clang-19 libclang-rt-19-dev; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  ((${#missing[@]})) || return 0
  echo "Installing: ${missing[*]}"
  local sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq || true
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

build_targets() {
  scripts/deps.sh
  install_clang
  if [ ! -f "$build/build.ninja" ]; then
    # -O1 keeps the inputs fast to run and the stacks readable; assertions stay on.
    cmake -S . -B "$build" -G Ninja -DVAULTMERE_FUZZ=ON -DVAULTMERE_BENCH=OFF \
      -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 \
      -DCMAKE_BUILD_TYPE= -DCMAKE_CXX_FLAGS="-O1 -g" >/dev/null
  fi
  cmake --build "$build" --target "$@"
}

[ $# -ge 1 ] || usage
case $1 in
  list)
    targets
    exit 0
    ;;
  build)
    build_targets fuzz_targets
    exit 0
    ;;
esac

[ $# -ge 2 ] || usage
target=$1
seconds=$2
shift 2
targets | grep -qx -- "$target" || {
  echo "unknown target: $target (scripts/fuzz.sh list)" >&2
  exit 2
}
[[ $seconds =~ ^[0-9]+$ ]] || usage

build_targets "fuzz_$target"

corpus=$build/corpus/$target
artifacts=$build/artifacts/$target
log=$build/logs/$target.log
mkdir -p "$corpus" "$artifacts" "$(dirname "$log")"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

echo "== fuzzing $target for $seconds s (log: ${log#"$root"/})"
status=0
# The scratch corpus comes first: libFuzzer adds what it finds to the first folder only.
"$build/fuzz_$target" "$corpus" "fuzz/corpus/$target" \
  -max_total_time="$seconds" -print_final_stats=1 \
  -artifact_prefix="$artifacts/" "$@" >"$log" 2>&1 || status=$?

# The figures worth collecting: the last status line, the executions and
# whatever was left behind.
grep -E '^#[0-9]+' "$log" | tail -n 1 || true
grep -E '^stat::number_of_executed_units|^Done [0-9]+ runs' "$log" || true
# libFuzzer leaves replaced inputs behind: "corp:" above is the live corpus.
echo "scratch corpus: $(find "$corpus" -type f | wc -l) files in ${corpus#"$root"/}"
found=$(find "$artifacts" -type f | sort)
if [ -n "$found" ]; then
  echo "faults: $(echo "$found" | wc -l) input(s) in ${artifacts#"$root"/}:"
  echo "$found" | sed "s|^$root/|  |"
  grep -m 1 -E 'ERROR: |runtime error: |fuzz invariant failed' "$log" || true
else
  echo "faults: none"
fi
exit "$status"
