#!/usr/bin/env bash
# valgrind (memcheck) on the teardown cases, where the host frees what our
# calls still hold: worker threads terminated mid-walk or ending themselves
# with process.exit() (test/js/children/terminate_workers.js, with
# getFolderSize's walks and with folderSize's), and
# process.exit() with calls in flight, from the main thread alone and with a
# worker thread's (exit_with_walks.js). Invalid reads and writes, use of
# uninitialised memory, bad frees and definite leaks all fail the run;
# scripts/valgrind/teardown.supp lists what is suppressed, and why. The
# cases run at once, each in its own valgrind, against the test build
# (built here when npm test has not).
#
# Usage: bash scripts/valgrind_teardown.sh
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
command -v valgrind >/dev/null || { echo "valgrind is not installed" >&2; exit 2; }

start=$SECONDS
node node_modules/cmake-js/bin/cmake-js compile --config Release \
  --CDSIZEWALK_BUILD_TESTS=ON --out build-test >/dev/null
export SIZEWALK_TEST_BUILD="$root/build-test/Release"

work="$(mktemp -d /tmp/sizewalk-valgrind.XXXXXX)"
keep_work=0
trap '[ "$keep_work" = 1 ] || rm -rf "$work"' EXIT
# 2,000 files in 20 folders: walks last long enough under valgrind to be
# cut short.
node -e '
  const fs = require("node:fs");
  for (let d = 0; d < 20; d += 1) {
    fs.mkdirSync(`${process.argv[1]}/d${d}`, { recursive: true });
    for (let f = 0; f < 100; f += 1) fs.writeFileSync(`${process.argv[1]}/d${d}/f${f}`, "x");
  }' "$work/tree"

# name, expected exit status, expected standard output, program and args.
cases=(
  "terminate|0|2000|test/js/children/terminate_workers.js $work/tree 8"
  "terminate-folder|0|2000|test/js/children/terminate_workers.js $work/tree 8 folder"
  "exit-main|7||test/js/children/exit_with_walks.js $work/tree 100 0 7"
  "exit-worker|7||test/js/children/exit_with_walks.js $work/tree 8 16 7"
)
valgrind_options=(
  --tool=memcheck --error-exitcode=97 --fair-sched=yes --num-callers=30
  --leak-check=full --show-leak-kinds=definite --errors-for-leak-kinds=definite
  --suppressions="$root/scripts/valgrind/teardown.supp" --show-error-list=yes
)
pids=()
for entry in "${cases[@]}"; do
  IFS='|' read -r name _ _ command <<<"$entry"
  # shellcheck disable=SC2086  # the command's words, split on purpose
  valgrind "${valgrind_options[@]}" --log-file="$work/$name.log" node $command \
    >"$work/$name.out" 2>"$work/$name.err" &
  pids+=($!)
done

failed=()
for i in "${!cases[@]}"; do
  IFS='|' read -r name status stdout _ <<<"${cases[$i]}"
  got=0
  wait "${pids[$i]}" || got=$?
  summary="$(grep -m1 'ERROR SUMMARY' "$work/$name.log" | sed 's/^==[0-9]*== //')"
  echo "== $name: exit $got, $summary"
  grep -h 'used_suppression' "$work/$name.log" | sed 's/^--[0-9]*-- *//; s/^/   /' || true
  if [ "$got" != "$status" ] || [ "$(cat "$work/$name.out")" != "$stdout" ] || [ -s "$work/$name.err" ]; then
    failed+=("$name")
    echo "   expected exit $status and output '$stdout'; standard output and error:"
    cat "$work/$name.out" "$work/$name.err"
    # valgrind's own notes on V8's large mappings are no report.
    [ "$got" = 97 ] && grep -v 'Warning: set address range perms' "$work/$name.log" | head -150
    keep_work=1
  fi
done
echo "== valgrind teardown cases took $((SECONDS - start)) s"
if [ "${#failed[@]}" -gt 0 ]; then
  echo "valgrind teardown cases failed: ${failed[*]} (logs in $work)"
  exit 1
fi
echo "valgrind teardown cases clean"
