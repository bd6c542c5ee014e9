#!/usr/bin/env bash
# scripts/bench-verdict on stub benchmarks: a row counts as met only when its benchmark ended with
# status 0, whatever the row itself says.
# Usage: bench_verdict_test.sh <path of scripts/bench-verdict>
set -uo pipefail
verdict_script=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# Each case: a stub benchmark's body (it prints one met row, then ends as the case says), the
# verdict column expected for its row and the verdict line.
cases=(
  'exit 0|met|targets: 1 met, 0 missed'
  'exit 1|missed (benchmark failed)|targets: 0 met, 1 missed'
  'kill -KILL $$|missed (benchmark failed)|targets: 0 met, 1 missed'
)
for case in "${cases[@]}"; do
  IFS='|' read -r ending want_row want_line <<<"$case"
  results="$work/results"
  rm -rf "$results" && mkdir "$results"
  printf '#!/usr/bin/env bash\necho "ROW stub row|1 us|1 us|1.00x|<= 2x|met"\n%s\n' "$ending" \
    >"$work/bench_stub"
  chmod +x "$work/bench_stub"
  # As scripts/bench runs a benchmark: its output and its exit status.
  { "$work/bench_stub" >"$results/bench_stub.out"; } 2>/dev/null
  echo "$?" >"$results/bench_stub.status"

  table=$(echo 'stub row|<= 2x' | "$verdict_script" "$results" bench_stub)
  status=$?
  row=$(grep '^stub row ' <<<"$table" | awk -F' [|] ' '{ print $6 }')
  last=$(tail -n 1 <<<"$table")
  want_status=$([[ "$want_row" == met ]] && echo 0 || echo 1)
  if [[ "$row" != "$want_row" || "$last" != "$want_line" || "$status" != "$want_status" ]]; then
    echo "FAIL: a stub ending with '$ending'"
    echo "  want row '$want_row', verdict '$want_line', status $want_status"
    echo "  got  row '$row', verdict '$last', status $status; the table:"
    sed 's/^/    /' <<<"$table"
    failures=$((failures + 1))
  fi
done

# An owed row that no benchmark printed is missed too.
rm -rf "$work/results" && mkdir "$work/results"
table=$(printf 'never printed|<= 2x\n' | "$verdict_script" "$work/results")
if ! grep -q '^never printed .*| missed (no figure)$' <<<"$table" ||
  [[ "$(tail -n 1 <<<"$table")" != "targets: 0 met, 1 missed" ]]; then
  echo "FAIL: an owed row nothing printed"
  sed 's/^/    /' <<<"$table"
  failures=$((failures + 1))
fi

((failures == 0)) && echo "all cases passed"
exit $((failures > 0))
