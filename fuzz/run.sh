#!/usr/bin/env bash
# Builds the libFuzzer targets (the `fuzz` preset: clang++ with address and undefined-behaviour
# checks, in build/fuzz) and runs each for a bounded time on a scratch copy of its seed corpus,
# so the committed corpus never grows. Exits non-zero when any target finds a crash, a leak, a
# hang or a broken property; the inputs that did it are kept in build/fuzz/findings/<target>/.
#
#   fuzz/run.sh [seconds]    seconds per target, 60 unless given
#   fuzz/run.sh 20 tags      only the named targets
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

seconds=${1:-60}
if [[ ! $seconds =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: fuzz/run.sh [seconds] [target...]" >&2
  exit 2
fi
shift || true
targets=("$@")
if ((${#targets[@]} == 0)); then targets=(json_payload http_request tags duration); fi

# The largest input each target is given: a request body, a request stream, a tags column, a
# configured duration.
declare -A max_len=([json_payload]=65536 [http_request]=16384 [tags]=4096 [duration]=256)
for t in "${targets[@]}"; do
  if [[ -z ${max_len[$t]:-} ]]; then
    echo "fuzz: unknown target $t" >&2
    exit 2
  fi
done

if ! command -v clang++ >/dev/null; then
  echo "fuzz: clang++ not found (scripts/setup.sh installs it)" >&2
  exit 2
fi

cmake --preset fuzz >/dev/null
cmake --build build/fuzz -j "${API_BUILD_JOBS:-$(nproc)}" --target "${targets[@]/%/_fuzz}"

work=$(mktemp -d -t api-fuzz.XXXXXX)
trap 'rm -rf "$work"' EXIT
findings=$root/build/fuzz/findings
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}

failed=()
for t in "${targets[@]}"; do
  mkdir -p "$work/$t/corpus" "$work/$t/artifacts"
  cp fuzz/corpus/"$t"/* "$work/$t/corpus/"
  echo "fuzz: $t for ${seconds}s"
  status=0
  # -timeout catches a hanging input; the outer timeout bounds the run whatever happens.
  timeout --kill-after=10 $((seconds + 120)) "build/fuzz/fuzz/${t}_fuzz" \
    -max_total_time="$seconds" -max_len="${max_len[$t]}" -rss_limit_mb=2048 -timeout=25 \
    -print_final_stats=1 -artifact_prefix="$work/$t/artifacts/" "$work/$t/corpus" \
    >"$work/$t/log" 2>&1 || status=$?
  grep -E '^(#[0-9]+[[:space:]]+DONE|stat::number_of_executed_units|stat::peak_rss_mb)' "$work/$t/log" || true
  if ((status != 0)); then
    failed+=("$t")
    mkdir -p "$findings/$t"
    cp "$work/$t/log" "$findings/$t/log"
    cp "$work/$t/artifacts/"* "$findings/$t/" 2>/dev/null || true
    tail -n 40 "$work/$t/log"
    echo "fuzz: $t FAILED (exit $status); inputs and log in build/fuzz/findings/$t/" >&2
  fi
done

if ((${#failed[@]})); then
  echo "fuzz: failures in ${failed[*]}" >&2
  exit 1
fi
echo "fuzz: all targets ran ${seconds}s without findings"
