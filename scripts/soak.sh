#!/usr/bin/env bash
# Soak run of the Release service (not part of CI): a throwaway PostgreSQL cluster with the
# benchmark data set, the service, and wrk's mixed workload (80 % reads, 10 % edits, 10 %
# creates) for the given time after a 10-second warm-up. Prints the errors by kind (wrk's
# counts, the statuses of the request log, the general log's lines) and the service's resident
# memory before and after the warm-up and at the end. Exits non-zero when the service died or
# any request failed.
#
#   scripts/soak.sh [seconds]       seconds of the measured run (60)
#
# API_BIN=path soaks another build of the service (nothing is built then). SOAK_CONNECTIONS
# (16) and SOAK_THREADS (2) set wrk's connections and threads. Everything runs on loopback; the
# cluster and the logs live in a temporary directory that is removed on exit.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bench_dir=$root/bench
source "$root/scripts/pg.sh"

seconds=${1:-60}
connections=${SOAK_CONNECTIONS:-16}
threads=${SOAK_THREADS:-2}
warmup=10
max_id=10000
pool_size=5
for value in "$seconds" "$connections" "$threads"; do
  [[ $value =~ ^[1-9][0-9]{0,5}$ ]] || {
    echo "usage: scripts/soak.sh [seconds]  (a positive whole number, not '$value')" >&2
    exit 2
  }
done

for tool in wrk curl psql awk; do
  command -v "$tool" >/dev/null || {
    echo "soak: $tool not found; run scripts/setup.sh first" >&2
    exit 1
  }
done

say() { echo "soak: $*" >&2; }

api=${API_BIN:-$root/build/release/cmd/api/api}
if [[ -z ${API_BIN:-} ]]; then
  say "building the Release service"
  (cd "$root" && cmake --preset release >/dev/null &&
    cmake --build --preset release --target api -j "${API_BUILD_JOBS:-2}" >/dev/null)
fi
[[ -x $api ]] || {
  echo "soak: no executable at $api" >&2
  exit 1
}

tmp=$(mktemp -d -t api-soak.XXXXXX)
chmod 755 "$tmp"
pg_data=$tmp/data
pg_started=0
api_pid=
counter_pid=

# Stops a child with SIGTERM, and with SIGKILL after 5 s.
stop_child() {
  kill -TERM "$1" 2>/dev/null || return 0
  for _ in $(seq 1 50); do
    kill -0 "$1" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

cleanup() {
  local status=$?
  set +e
  trap - EXIT INT TERM
  [[ -n $api_pid ]] && stop_child "$api_pid"
  [[ -n $counter_pid ]] && wait "$counter_pid" 2>/dev/null
  ((pg_started)) && pg_stop "$pg_data"
  rm -rf "$tmp"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# ---- The database: a fresh cluster, migrated and seeded.
db_port=$(free_port)
db_url="postgresql://postgres@127.0.0.1:$db_port/soak?sslmode=disable"
soak_psql() { psql -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$db_port" -U postgres "$@"; }

say "PostgreSQL cluster on 127.0.0.1:$db_port"
pg_init "$pg_data" --auth=trust --username=postgres
pg_started=1
pg_start "$pg_data" "$db_port" "$tmp/postgres.log"
soak_psql -d postgres -c "CREATE DATABASE soak"
pg_migrate "$db_url" >/dev/null
say "seeding"
soak_psql -d soak -f "$bench_dir/seed.sql" >/dev/null
data_set=$(soak_psql -d soak -At -c "SELECT (SELECT count(*) FROM users) || ' users, '
  || (SELECT count(*) FROM posts) || ' posts, ' || (SELECT count(*) FROM comments) || ' comments'")

# ---- The service. Its request log (standard output) is only counted by status, through a
# pipe, so that a long soak leaves no large file; its general log is kept whole.
api_port=$(free_port)
api_url=http://127.0.0.1:$api_port
mkfifo "$tmp/requests"
# The status is the fourth field from the end of a request line: "... - 200 185B in 1.2ms".
awk '{ n[$(NF - 3)]++ } END { for (s in n) print s, n[s] }' <"$tmp/requests" >"$tmp/statuses" &
counter_pid=$!
ADDR=127.0.0.1:$api_port DB_ADDR=$db_url DB_MAX_OPEN_CONNS=$pool_size \
  DB_MAX_IDLE_CONNS=$pool_size ENV=soak "$api" >"$tmp/requests" 2>"$tmp/general.log" &
api_pid=$!

deadline=$((SECONDS + 15))
until curl -s -o /dev/null --max-time 1 "$api_url/v1/health"; do
  if ! kill -0 "$api_pid" 2>/dev/null || ((SECONDS >= deadline)); then
    echo "soak: the service did not start:" >&2
    cat "$tmp/general.log" >&2
    exit 1
  fi
  sleep 0.1
done

rss_mib() {
  awk -v key="$1:" '$1 == key { printf "%.1f", $2 / 1024 }' "/proc/$api_pid/status" 2>/dev/null ||
    echo "?"
}

# wrk_run SECONDS OUTPUT: the mixed workload; its figures are on the BENCH line of OUTPUT.
wrk_run() {
  (cd "$bench_dir" && timeout --foreground -k 5 $(($1 + 60)) wrk -t "$threads" -c "$connections" \
    -d "${1}s" --timeout 5s --latency -s "$bench_dir/mixed.lua" "$api_url/" -- "$max_id" "$threads" \
    >"$2" 2>&1) || echo "wrk ended with status $?" >>"$2"
}

figure() { sed -nE "s/^BENCH (.* )?$1=([0-9]+).*/\2/p" "$2" | tail -n 1; }

rss_before=$(rss_mib VmRSS)
say "warm-up: ${warmup} s"
wrk_run "$warmup" "$tmp/warmup.out"
rss_warm=$(rss_mib VmRSS)
log_mark=$(stat -c %s "$tmp/general.log")
say "run: ${seconds} s of mixed traffic, $connections connections, $threads wrk threads"
wrk_run "$seconds" "$tmp/run.out"
rss_end=$(rss_mib VmRSS)
rss_peak=$(rss_mib VmHWM)

alive=yes
kill -0 "$api_pid" 2>/dev/null || alive=no
stop_child "$api_pid"
api_pid=
wait "$counter_pid" 2>/dev/null || true
counter_pid=

# ---- The report.
out=$tmp/run.out
if ! grep -q '^BENCH ' "$out"; then
  echo "soak: wrk gave no figures:" >&2
  cat "$out" >&2
  exit 1
fi
requests=$(figure requests "$out")
duration_us=$(figure duration_us "$out")
wrk_errors=0
for kind in status_errors connect_errors read_errors write_errors timeouts; do
  wrk_errors=$((wrk_errors + $(figure "$kind" "$out")))
done
# When wrk stops, the requests it still had in flight lose their client: the service cancels
# them, which its log shows as "context canceled". Every other line is an error.
tail -c +"$((log_mark + 1))" "$tmp/general.log" >"$tmp/run.log"
abandoned=$(grep -c 'context canceled$' "$tmp/run.log" || true)
other_lines=$(grep -vc 'context canceled$' "$tmp/run.log" || true)

echo
echo "Soak of $api"
echo "  data: $data_set; pool of $pool_size connections"
echo "  load: wrk bench/mixed.lua (80 % GET, 10 % PATCH, 10 % POST), $connections connections, $threads threads"
awk -v n="$requests" -v us="$duration_us" -v s="$seconds" -v p50="$(figure p50_us "$out")" \
  -v p99="$(figure p99_us "$out")" 'BEGIN {
  printf "  run: %d s after a warm-up: %d requests, %.0f req/s, latency p50 %.2f ms, p99 %.2f ms\n",
    s, n, (us > 0 ? n * 1e6 / us : 0), p50 / 1000, p99 / 1000 }'
echo "  errors seen by wrk in the run: status >= 400: $(figure status_errors "$out"), connect: $(figure connect_errors "$out"), read: $(figure read_errors "$out"), write: $(figure write_errors "$out"), timeouts: $(figure timeouts "$out")"
echo "  statuses in the request log (warm-up and run): $(sort -n "$tmp/statuses" | awk '{ printf "%s%s: %s", (NR > 1 ? ", " : ""), $1, $2 }')"
echo "  requests cancelled because wrk closed their connection when it stopped: $abandoned"
if ((other_lines == 0)); then
  echo "  other general log lines during the run: none"
else
  echo "  other general log lines during the run: $other_lines, by kind:"
  grep -v 'context canceled$' "$tmp/run.log" |
    sed -E 's|^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} ||; s|/[0-9]+|/{id}|g' | cut -c 1-120 |
    sort | uniq -c | sort -rn | head -n 10 | sed 's/^/    /'
fi
echo "  memory (VmRSS): before the warm-up $rss_before MiB, after it $rss_warm MiB, at the end $rss_end MiB (peak $rss_peak MiB)"
echo "  service still running at the end: $alive"

[[ $alive == yes ]] && ((wrk_errors == 0)) && ((other_lines == 0))
