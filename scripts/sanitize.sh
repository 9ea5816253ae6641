#!/usr/bin/env bash
# Sanitizer runs. Builds the addons and the native tests with
# AddressSanitizer + UndefinedBehaviorSanitizer into build-asan/ and with
# ThreadSanitizer into build-tsan/, then runs under each the native tests,
# the JavaScript tests and the stress file test/js/stress/concurrent_calls.js
# (not the package tests of test/pack/: they check the tarball and the
# prebuilt binaries, which are not instrumented, through npm and binutils).
# node is not instrumented, so the sanitizer's runtime is preloaded into it
# (and so into every node a test starts). Each process writes its reports to
# a file of its own; any report, like any failing test, fails the run.
#
# Usage: bash scripts/sanitize.sh [address] [thread]   (both by default)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

modes=("$@")
[ "${#modes[@]}" -gt 0 ] || modes=(address thread)

jobs="$(nproc)"
test_concurrency=$((jobs < 8 ? jobs : 8))
cmake_js="$root/node_modules/cmake-js/bin/cmake-js"
mapfile -t js_tests < <(find test/js -maxdepth 1 -name '*.test.js' | sort)
js_tests+=(test/js/stress/concurrent_calls.js)

# Tests run some children as an unprivileged user: what the sanitizer and
# node read must be readable by it, and the report folder writable.
work="$(mktemp -d /tmp/sizewalk-sanitize.XXXXXX)"
chmod 755 "$work"
cp scripts/sanitize/lsan.supp scripts/sanitize/use_build.js "$work/"
chmod 644 "$work"/*
keep_work=0
trap '[ "$keep_work" = 1 ] || rm -rf "$work"' EXIT

# Prints every report in $1; returns 1 when there is one. Suppressions are
# not tabled into the files (print_suppressions=0): with pids wrapping at
# 32768, a table written by one of root's processes would sit where a later
# unprivileged process of the same pid must write, which it may not open,
# and the file is truncated on reuse, so a report could be lost under it.
check_reports() {
  local logs="$1"
  shopt -s nullglob
  local files=("$logs"/report.*)
  shopt -u nullglob
  [ "${#files[@]}" -gt 0 ] || { echo "no sanitizer report"; return 0; }
  local file
  for file in "${files[@]}"; do
    echo "---- $file"
    cat "$file"
  done
  return 1
}

# Builds and runs one mode. Called as an if condition, where set -e does not
# hold, so each step says itself what a failure does.
run_mode() {
  local mode="$1" build runtime
  local -a options
  case "$mode" in
    address)
      build=build-asan
      runtime=libasan.so
      options=(
        "ASAN_OPTIONS=detect_leaks=1:detect_stack_use_after_return=1:strict_string_checks=1:log_path=$work/logs-$mode/report"
        "LSAN_OPTIONS=suppressions=$work/lsan.supp:print_suppressions=0"
        "UBSAN_OPTIONS=print_stacktrace=1:log_path=$work/logs-$mode/report"
      )
      ;;
    thread)
      build=build-tsan
      runtime=libtsan.so
      # ignore_noninstrumented_modules: node's own accesses (V8, libuv),
      # which TSan sees only through the functions it intercepts and whose
      # atomics it cannot see, raise no reports; their locks still order
      # ours. Among those accesses is libuv's close by raw system call,
      # which TSan would take for a race each time a walk reuses the number.
      options=(
        "TSAN_OPTIONS=ignore_noninstrumented_modules=1:second_deadlock_stack=1:log_path=$work/logs-$mode/report"
      )
      ;;
    *)
      echo "unknown mode '$mode': use address or thread" >&2
      return 2
      ;;
  esac
  local preload
  preload="$(g++ -print-file-name="$runtime")"
  [ -e "$preload" ] || { echo "no $runtime for g++ (install the sanitizer runtimes)" >&2; return 2; }
  mkdir -m 1777 "$work/logs-$mode"

  local start=$SECONDS
  echo "== $mode: build into $build/"
  node "$cmake_js" compile --config Release --CDSIZEWALK_BUILD_TESTS=ON \
    "--CDSIZEWALK_SANITIZE=$mode" --out "$build" || return 1

  local status=0
  echo "== $mode: native tests (at $((SECONDS - start)) s)"
  env "${options[@]}" ctest --test-dir "$build" -j "$jobs" --output-on-failure || status=1

  local -a node_env=(
    "${options[@]}"
    "LD_PRELOAD=$preload"
    "NODE_OPTIONS=${NODE_OPTIONS:+$NODE_OPTIONS }--require $work/use_build.js"
    "SIZEWALK_TEST_BUILD=$root/$build/Release"
    "SIZEWALK_PACKAGE_ENTRY=$root/index.js"
    "SIZEWALK_SANITIZER=$mode"
  )
  # A preload that silently failed, or a package that loads an uninstrumented
  # binary, would leave nothing to report.
  env "${node_env[@]}" node -e "
    const maps = () => require('fs').readFileSync('/proc/self/maps', 'utf8');
    if (!maps().includes('/${runtime}')) throw new Error('${runtime} is not loaded');
    require(process.env.SIZEWALK_PACKAGE_ENTRY);
    if (!maps().includes(process.env.SIZEWALK_TEST_BUILD + '/sizewalk.node')) {
      throw new Error('the package did not load the instrumented addon');
    }" || return 1
  echo "== $mode: JavaScript tests (at $((SECONDS - start)) s)"
  env "${node_env[@]}" node --test "--test-concurrency=$test_concurrency" "${js_tests[@]}" || status=1

  echo "== $mode: reports (at $((SECONDS - start)) s)"
  check_reports "$work/logs-$mode" || { status=1; keep_work=1; }
  return "$status"
}

failed=()
for mode in "${modes[@]}"; do
  start=$SECONDS
  if run_mode "$mode"; then
    echo "== $mode: clean ($((SECONDS - start)) s)"
  else
    failed+=("$mode")
    echo "== $mode: FAILED ($((SECONDS - start)) s)"
  fi
done
if [ "${#failed[@]}" -gt 0 ]; then
  [ "$keep_work" = 1 ] && echo "reports kept in $work"
  echo "sanitizer runs failed: ${failed[*]}"
  exit 1
fi
echo "sanitizer runs clean: ${modes[*]}"
