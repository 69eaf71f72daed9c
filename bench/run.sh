#!/usr/bin/env bash
# End-to-end benchmark of the Release service against a throwaway PostgreSQL cluster, with the
# database alone (pgbench) and a static server (nginx) as references. Prints one table.
#
#   bench/run.sh [--duration S] [--rounds N] [--connections C] [--threads T]
#                [--soak] [--no-build]
#
#   --duration S     seconds per run (10)
#   --rounds N       interleaved rounds; each figure is the median over the rounds (3)
#   --connections C  wrk connections (16); GET /v1/posts/{id} also runs with 64
#   --threads T      wrk threads (2)
#   --soak           also compare the service's RSS after a warm-up and after a 60 s run
#   --no-build       benchmark the existing build/release/cmd/api/api as it is
#
# API_BIN=path benchmarks another executable of the service instead (and builds nothing).
#
# Everything runs on loopback. The cluster, the service and nginx live in a temporary
# directory that is removed on exit, whatever happens. Run scripts/setup.sh first (wrk,
# nginx-light, PostgreSQL 15). The raw figures and the table are also written to build/bench/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bench_dir=$root/bench
source "$root/scripts/pg.sh"

duration=10
rounds=3
connections=16
threads=2
wide_connections=64
many_connections=1000
soak=0
build=1
max_id=10000
pool_size=5
soak_seconds=60
rss_target_mib=64

usage() {
  sed -n '5,15p' "$0" | sed 's/^# \{0,1\}//'
  exit 2
}

positive_int() {
  [[ $2 =~ ^[1-9][0-9]{0,5}$ ]] || {
    echo "run.sh: $1 wants a positive integer, not '$2'" >&2
    exit 2
  }
}

while (($#)); do
  case $1 in
  --duration) positive_int "$1" "${2-}" && duration=$2 && shift 2 ;;
  --rounds) positive_int "$1" "${2-}" && rounds=$2 && shift 2 ;;
  --connections) positive_int "$1" "${2-}" && connections=$2 && shift 2 ;;
  --threads) positive_int "$1" "${2-}" && threads=$2 && shift 2 ;;
  --soak) soak=1 && shift ;;
  --no-build) build=0 && shift ;;
  -h | --help) usage ;;
  *) echo "run.sh: unknown option $1" >&2 && usage ;;
  esac
done
((connections >= threads)) || {
  echo "run.sh: --connections must be at least --threads" >&2
  exit 2
}

pgbench=$PG_BIN/pgbench
for tool in wrk nginx curl psql "$pgbench"; do
  command -v "$tool" >/dev/null || {
    echo "run.sh: $tool not found; run scripts/setup.sh first" >&2
    exit 1
  }
done

# wrk and the service each need a descriptor per connection of the memory check.
if (($(ulimit -n) < many_connections + 200)); then
  ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
fi

clock_ticks=$(getconf CLK_TCK)
api=${API_BIN:-$root/build/release/cmd/api/api}
[[ -n ${API_BIN:-} ]] && build=0
out_dir=$root/build/bench
mkdir -p "$out_dir"
tmp=$(mktemp -d -t api-bench.XXXXXX)
chmod 755 "$tmp"
results=$tmp/results.tsv
notes=$tmp/notes.txt
: >"$results"
: >"$notes"

api_pid=
nginx_pid=
pg_data=$tmp/data
pg_started=0
# Stops a child process with a signal, and for good after 5 s.
stop_child() { # pid signal
  kill "-$2" "$1" 2>/dev/null || return 0
  for _ in $(seq 1 50); do
    kill -0 "$1" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$1" 2>/dev/null
  wait "$1" 2>/dev/null
}

cleanup() {
  local status=$?
  set +e
  trap - EXIT INT TERM
  [[ -n $api_pid ]] && stop_child "$api_pid" TERM
  [[ -n $nginx_pid ]] && stop_child "$nginx_pid" QUIT
  ((pg_started)) && pg_stop "$pg_data"
  [[ -s $tmp/api.log ]] && tail -n 200 "$tmp/api.log" >"$out_dir/api-general-log.txt"
  rm -rf "$tmp"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

say() { echo "bench: $*" >&2; }

# Adds a line under the table, once.
note() { grep -qxF -- "$*" "$notes" || echo "$*" >>"$notes"; }

# ---------------------------------------------------------------------------------------------
# CPU and memory readings from /proc.

# Fields of /proc/PID/stat from the third (the state) on, into the array stat_fields; the
# command name before them may hold blanks. Fails when the process is gone.
read_stat() {
  local line
  { read -r line <"/proc/$1/stat"; } 2>/dev/null || return 1
  read -ra stat_fields <<<"${line##*) }"
}

# CPU time (user + system, clock ticks) used so far by a process, by its children that it
# has already reaped, and by its live children: a whole PostgreSQL cluster seen from its
# postmaster, nginx from its master, or the single process of the service.
cpu_ticks() {
  local pid=$1 total child children
  [[ -n $pid ]] && read_stat "$pid" || {
    echo 0
    return
  }
  total=$((stat_fields[11] + stat_fields[12] + stat_fields[13] + stat_fields[14]))
  children=$(cat "/proc/$pid/task/$pid/children" 2>/dev/null || true)
  for child in $children; do
    read_stat "$child" && total=$((total + stat_fields[11] + stat_fields[12]))
  done
  echo "$total"
}

postmaster_pid() { head -n 1 "$pg_data/postmaster.pid" 2>/dev/null || true; }

# A line of /proc/PID/status in KiB (VmHWM: peak resident set; VmRSS: current).
memory_kib() {
  awk -v key="$2:" '$1 == key { print $2 }' "/proc/$1/status" 2>/dev/null || true
}

# Makes VmHWM start again from the current RSS, so that the next reading is the peak of the
# coming run alone. Needs Linux 4.0 and the right to write the file; without, VmHWM stays
# the peak since start-up.
reset_peak_rss() { { echo 5 >"/proc/$1/clear_refs"; } 2>/dev/null || true; }

# ---------------------------------------------------------------------------------------------
# PostgreSQL: a throwaway cluster with the stock postgresql.conf, migrated and seeded.

db_port=$(free_port)
db_url="postgresql://postgres@127.0.0.1:$db_port/bench?sslmode=disable"
bench_psql() { psql -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$db_port" -U postgres "$@"; }

say "PostgreSQL cluster on 127.0.0.1:$db_port"
pg_init "$pg_data" --auth=trust --username=postgres
pg_started=1
pg_start "$pg_data" "$db_port" "$tmp/postgres.log"
bench_psql -d postgres -c "CREATE DATABASE bench"
pg_migrate "$db_url" >/dev/null
say "seeding"
bench_psql -d bench -f "$bench_dir/seed.sql" >/dev/null
seeded=$(bench_psql -d bench -At -F ' ' -c "SELECT count(*), min(id), max(id) FROM posts")
if [[ $seeded != "$max_id 1 $max_id" ]]; then
  echo "run.sh: the seed gave posts (count min max) $seeded, not $max_id 1 $max_id" >&2
  exit 1
fi
data_set=$(bench_psql -d bench -At -c "SELECT (SELECT count(*) FROM users) || ' users, '
  || (SELECT count(*) FROM posts) || ' posts, ' || (SELECT count(*) FROM comments) || ' comments'")
pg_version=$(bench_psql -d bench -At -c "SHOW server_version")

# ---------------------------------------------------------------------------------------------
# The service, built in Release and started against the cluster. Any failure here is
# reported in the table; the references still run.

service_error=
api_port=$(free_port)
api_url=http://127.0.0.1:$api_port

build_service() {
  say "building the Release service"
  if ! cmake --preset release >"$tmp/build.log" 2>&1 ||
    ! cmake --build --preset release --target api -j "${API_BUILD_JOBS:-2}" >>"$tmp/build.log" 2>&1; then
    cp "$tmp/build.log" "$out_dir/build.log"
    service_error="build failed (build/bench/build.log)"
    return 1
  fi
}

# Starts the service with its request log (standard output) sent to /dev/null and its general
# log (standard error) kept in a file, then waits until it answers HTTP at all.
start_service() {
  [[ -x $api ]] || {
    service_error="no executable at ${API_BIN:-build/release/cmd/api/api}"
    return 1
  }
  say "starting the service on $api_url"
  ADDR=127.0.0.1:$api_port DB_ADDR=$db_url DB_MAX_OPEN_CONNS=$pool_size \
    DB_MAX_IDLE_CONNS=$pool_size ENV=development "$api" >/dev/null 2>"$tmp/api.log" &
  api_pid=$!
  local code deadline=$((SECONDS + 15))
  while ((SECONDS < deadline)); do
    if ! kill -0 "$api_pid" 2>/dev/null; then
      wait "$api_pid" && code=0 || code=$?
      api_pid=
      service_error="the service exited at start-up with status $code"
      [[ -s $tmp/api.log ]] && note "service: $(tail -n 1 "$tmp/api.log" | cut -c 1-150)"
      return 1
    fi
    code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 1 "$api_url/v1/health" || true)
    [[ $code =~ ^[1-5][0-9][0-9]$ ]] && return 0
    sleep 0.1
  done
  service_error="the service did not answer HTTP within 15 s"
  return 1
}

if ((build)); then
  build_service && start_service || true
else
  start_service || true
fi
[[ -n $service_error ]] && say "service unavailable: $service_error"

# ---------------------------------------------------------------------------------------------
# nginx, the reference for the health report: the same body from a static configuration.

nginx_port=$(free_port)
nginx_dir=$tmp/nginx
mkdir -p "$nginx_dir"
sed -e "s|@DIR@|$nginx_dir|g" -e "s|@PORT@|$nginx_port|g" "$bench_dir/nginx.conf" \
  >"$nginx_dir/nginx.conf"
nginx -e "$nginx_dir/error.log" -p "$nginx_dir" -c "$nginx_dir/nginx.conf" &
nginx_pid=$!
nginx_error=
for _ in $(seq 1 50); do
  curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$nginx_port/v1/health" && break
  sleep 0.1
done
nginx_body=$(curl -s --max-time 1 "http://127.0.0.1:$nginx_port/v1/health" | wc -c || true)
if [[ $nginx_body != 53 ]]; then
  nginx_error="nginx did not serve the 53-byte body (see its error log)"
fi

# ---------------------------------------------------------------------------------------------
# One run of one workload. Each run appends one line to the results file:
#   workload round requests rps p50_us p99_us status_errors socket_errors provoked
#   server_us_per_request pg_us_per_request client_us_per_request peak_rss_kib
# with "-" where a figure does not apply or could not be had.

# Runs a client command to completion (bounded by the duration and a margin) and writes the
# CPU ticks that it used, as seen from the subshell that reaped it, to a file.
run_client() {
  local output=$1 cpu=$2
  shift 2
  (
    timeout --foreground -k 5 $((duration + 60)) "$@" >"$output" 2>&1 || echo "exit status $?" >>"$output"
    read_stat "$BASHPID"
    echo $((stat_fields[13] + stat_fields[14])) >"$cpu"
  )
}

us_per_request() { # ticks requests
  awk -v t="$1" -v n="$2" -v hz="$clock_ticks" 'BEGIN {
    if (n > 0) printf "%.1f", t * 1000000 / hz / n; else print "-" }'
}

record() { (
  IFS=$'\t'
  echo "$*"
) >>"$results"; }

# The most frequent general log messages since byte offset $1, dates and ids left out.
log_summary() {
  tail -c +"$(($1 + 1))" "$tmp/api.log" 2>/dev/null |
    sed -E 's|^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} ||; s|/[0-9]+|/{id}|g' | cut -c 1-120 |
    sort | uniq -c | sort -rn | head -n 2 | sed -E 's/^ *[0-9]+ //' || true
}

# wrk_run WORKLOAD ROUND TARGET(service|nginx) CONNECTIONS SCRIPT PATH
wrk_run() {
  local workload=$1 round=$2 target=$3 conns=$4 script=$5 path=$6
  local server_pid url
  if [[ $target == nginx ]]; then
    server_pid=$nginx_pid url=http://127.0.0.1:$nginx_port
    if [[ -n $nginx_error ]]; then
      note "$workload: $nginx_error"
      record "$workload" "$round" - - - - - - - - - - -
      return
    fi
  else
    server_pid=$api_pid url=$api_url
    if [[ -z $api_pid ]] || ! kill -0 "$api_pid" 2>/dev/null; then
      [[ -z $service_error ]] && service_error="the service stopped during the benchmark"
      note "$workload: not run: $service_error"
      record "$workload" "$round" - - - - - - - - - - -
      return
    fi
  fi
  local log_offset
  log_offset=$(stat -c %s "$tmp/api.log" 2>/dev/null || echo 0)
  [[ $target == service ]] && reset_peak_rss "$api_pid"
  local server_before pg_before server_after pg_after
  server_before=$(cpu_ticks "$server_pid")
  pg_before=$(cpu_ticks "$(postmaster_pid)")
  (cd "$bench_dir" && run_client "$tmp/wrk.out" "$tmp/wrk.cpu" \
    wrk -t "$threads" -c "$conns" -d "${duration}s" --timeout 5s --latency \
    -s "$bench_dir/$script" "$url$path" -- "$max_id" "$threads")
  server_after=$(cpu_ticks "$server_pid")
  pg_after=$(cpu_ticks "$(postmaster_pid)")

  local line
  line=$(grep '^BENCH ' "$tmp/wrk.out" | tail -n 1 || true)
  if [[ -z $line ]]; then
    note "$workload: wrk gave no figures: $(tr '\n' ' ' <"$tmp/wrk.out" | cut -c 1-150)"
    record "$workload" "$round" - - - - - - - - - - -
    return
  fi
  local -A figure=()
  local pair
  for pair in ${line#BENCH }; do
    figure[${pair%%=*}]=${pair#*=}
  done
  local requests=${figure[requests]} duration_us=${figure[duration_us]}
  local p50=${figure[p50_us]} p99=${figure[p99_us]} status_errors=${figure[status_errors]}
  local socket_errors=$((figure[connect_errors] + figure[read_errors] + figure[write_errors] + figure[timeouts]))
  local rps
  rps=$(awk -v n="$requests" -v us="$duration_us" 'BEGIN { printf "%.1f", (us > 0 ? n * 1e6 / us : 0) }')

  local provoked=- rss=- server_us=-
  if [[ $target == service ]]; then
    rss=$(memory_kib "$api_pid" VmHWM)
    [[ -n $rss ]] || rss=-
    if [[ $workload == patch ]]; then
      provoked=$(tail -c +"$((log_offset + 1))" "$tmp/api.log" | grep -c 'PATCH path .*edit conflict' || true)
    fi
    if ((status_errors > 0)); then
      while IFS= read -r message; do
        [[ -n $message ]] && note "$workload: service log: $message"
      done < <(log_summary "$log_offset")
    fi
  fi
  server_us=$(us_per_request $((server_after - server_before)) "$requests")
  record "$workload" "$round" "$requests" "$rps" "$p50" "$p99" "$status_errors" "$socket_errors" \
    "$provoked" "$server_us" \
    "$(us_per_request $((pg_after - pg_before)) "$requests")" \
    "$(us_per_request "$(cat "$tmp/wrk.cpu" 2>/dev/null || echo 0)" "$requests")" "$rss"
  say "round $round: $workload: $rps req/s, $status_errors status errors, $socket_errors socket errors"
}

# pgbench_run WORKLOAD ROUND SCRIPT MODE: the statements of one request, pool-size clients.
pgbench_run() {
  local workload=$1 round=$2 script=$3 mode=$4
  local prefix=$tmp/pgbench/$workload.$round
  mkdir -p "$tmp/pgbench"
  local pg_before pg_after
  pg_before=$(cpu_ticks "$(postmaster_pid)")
  run_client "$tmp/pgbench.out" "$tmp/pgbench.cpu" \
    "$pgbench" -n -h 127.0.0.1 -p "$db_port" -U postgres -c "$pool_size" -j "$threads" \
    -T "$duration" -M "$mode" -D max_id="$max_id" -f "$bench_dir/$script" \
    -l --log-prefix="$prefix" bench
  pg_after=$(cpu_ticks "$(postmaster_pid)")

  local requests tps failed
  requests=$(sed -nE 's/^number of transactions actually processed: ([0-9]+).*/\1/p' "$tmp/pgbench.out")
  tps=$(sed -nE 's/^tps = ([0-9.]+).*/\1/p' "$tmp/pgbench.out")
  failed=$(sed -nE 's/^number of failed transactions: ([0-9]+).*/\1/p' "$tmp/pgbench.out")
  if [[ -z $requests || -z $tps ]]; then
    note "$workload: pgbench gave no figures: $(grep -m 1 -iE 'error|abort' "$tmp/pgbench.out" | cut -c 1-150)"
    record "$workload" "$round" - - - - - - - - - - -
    return
  fi
  grep -q 'aborted' "$tmp/pgbench.out" &&
    note "$workload: $(grep -m 1 'aborted' "$tmp/pgbench.out" | cut -c 1-150)"
  # Transaction log lines: client, transaction, latency in microseconds, ...
  local percentiles
  percentiles=$(cat "$prefix".* 2>/dev/null | awk '{ print $3 }' | sort -n | awk '
    { v[NR] = $1 }
    END {
      if (NR == 0) { print "- -"; exit }
      i50 = int(NR * 0.50); if (i50 < NR * 0.50) i50++
      i99 = int(NR * 0.99); if (i99 < NR * 0.99) i99++
      print v[i50], v[i99]
    }')
  rm -f "$prefix".*
  local p50 p99
  read -r p50 p99 <<<"$percentiles"
  record "$workload" "$round" "$requests" "$tps" "$p50" "$p99" "${failed:-0}" 0 - - \
    "$(us_per_request $((pg_after - pg_before)) "$requests")" \
    "$(us_per_request "$(cat "$tmp/pgbench.cpu" 2>/dev/null || echo 0)" "$requests")" -
  say "round $round: $workload: $tps transactions/s"
}

# ---------------------------------------------------------------------------------------------
# The rounds: every workload once per round, rounds one after the other, so that slow drifts
# of the machine (other load, caches, table growth) spread over all workloads alike.

run_workload() { # workload round
  case $1 in
  health) wrk_run "$1" "$2" service "$connections" health.lua /v1/health ;;
  nginx_health) wrk_run "$1" "$2" nginx "$connections" health.lua /v1/health ;;
  get) wrk_run "$1" "$2" service "$connections" get_post.lua / ;;
  get_wide) wrk_run "$1" "$2" service "$wide_connections" get_post.lua / ;;
  patch) wrk_run "$1" "$2" service "$connections" patch_post.lua / ;;
  create) wrk_run "$1" "$2" service "$connections" create_post.lua /v1/posts ;;
  pg_get_prepared) pgbench_run "$1" "$2" pgbench_get.sql prepared ;;
  pg_get_extended) pgbench_run "$1" "$2" pgbench_get.sql extended ;;
  pg_patch_prepared) pgbench_run "$1" "$2" pgbench_patch.sql prepared ;;
  pg_patch_extended) pgbench_run "$1" "$2" pgbench_patch.sql extended ;;
  esac
}

workloads=(health nginx_health get get_wide patch create
  pg_get_prepared pg_get_extended pg_patch_prepared pg_patch_extended)
say "${#workloads[@]} workloads x $rounds rounds x ${duration} s"
for round in $(seq 1 "$rounds"); do
  for workload in "${workloads[@]}"; do
    run_workload "$workload" "$round"
  done
done

# ---------------------------------------------------------------------------------------------
# Memory: the optional soak (RSS after a warm-up against RSS after a long mixed run), then the
# peak RSS while 1,000 keep-alive connections hit the health report.

service_alive() { [[ -n $api_pid ]] && kill -0 "$api_pid" 2>/dev/null; }

# A wrk run outside the table; its figures go to $tmp/wrk.out.
plain_wrk() { # connections seconds script path
  (cd "$bench_dir" && timeout --foreground -k 5 $(($2 + 60)) wrk -t "$threads" -c "$1" -d "$2s" \
    --timeout 5s -s "$bench_dir/$3" "$api_url$4" -- "$max_id" "$threads" >"$tmp/wrk.out" 2>&1) || true
}

summary_field() { sed -nE "s/^BENCH .*$1=([0-9]+).*/\1/p" "$tmp/wrk.out" | tail -n 1; }

soak_line=
if ((soak)); then
  if service_alive; then
    say "soak: 10 s warm-up, then ${soak_seconds} s of mixed reads, edits and creates"
    plain_wrk "$connections" 10 mixed.lua /
    rss_warm=$(memory_kib "$api_pid" VmRSS)
    plain_wrk "$connections" "$soak_seconds" mixed.lua /
    rss_after=$(memory_kib "$api_pid" VmRSS)
    if [[ -n $rss_warm && -n $rss_after ]]; then
      soak_line=$(awk -v a="$rss_warm" -v b="$rss_after" -v s="$soak_seconds" -v n="$(summary_field requests)" \
        -v e="$(summary_field status_errors)" 'BEGIN {
        printf "RSS after warm-up %.1f MiB, after %d s more (%d requests, %d status errors) %.1f MiB: %+.1f MiB",
          a / 1024, s, n, e, b / 1024, (b - a) / 1024 }')
    else
      soak_line="service stopped during the soak"
    fi
  else
    soak_line="not run: ${service_error:-service unavailable}"
  fi
fi

many_line=
if service_alive; then
  say "memory: $many_connections keep-alive connections on GET /v1/health for 5 s"
  reset_peak_rss "$api_pid"
  plain_wrk "$many_connections" 5 health.lua /v1/health
  peak=$(memory_kib "$api_pid" VmHWM)
  if [[ -n $peak ]]; then
    many_line=$(awk -v p="$peak" -v t="$rss_target_mib" -v n="$(summary_field requests)" \
      -v c="$(summary_field connect_errors)" -v e="$(summary_field status_errors)" 'BEGIN {
      printf "peak RSS %.1f MiB (target < %d MiB: %s); %d requests, %d connect errors, %d status errors",
        p / 1024, t, (p / 1024 < t ? "met" : "MISSED"), n, c, e }')
  else
    many_line="the service stopped under $many_connections connections"
  fi
else
  many_line="not run: ${service_error:-service unavailable}"
fi

# ---------------------------------------------------------------------------------------------
# The table: medians over the rounds, error counts summed over them.

labels="health|GET /v1/health|nginx_health
nginx_health|nginx, static health body|
get|GET /v1/posts/{id}|pg_get_prepared
get_wide|GET /v1/posts/{id}, ${wide_connections} conn.|pg_get_prepared
patch|PATCH /v1/posts/{id}|pg_patch_prepared
create|POST /v1/posts|
pg_get_prepared|pgbench GET, prepared|
pg_get_extended|pgbench GET, extended|
pg_patch_prepared|pgbench PATCH, prepared|
pg_patch_extended|pgbench PATCH, extended|"

print_table() {
  labels=$labels awk -F '\t' '
    function median(list,   n, a, i, j, t) {
      n = split(list, a, " ")
      if (n == 0) return "-"
      for (i = 2; i <= n; i++)
        for (j = i; j > 1 && a[j - 1] + 0 > a[j] + 0; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
      return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
    }
    function add(key, value) { if (value != "-" && value != "") values[key] = values[key] " " value }
    function ms(us) { return us == "-" ? "-" : sprintf("%.2f", us / 1000) }
    function num(v, f) { return v == "-" ? "-" : sprintf(f, v) }
    {
      w = $1; runs[w]++
      if ($3 == "-") { failed[w]++; next }
      add(w SUBSEP "rps", $4); add(w SUBSEP "p50", $5); add(w SUBSEP "p99", $6)
      add(w SUBSEP "server", $10); add(w SUBSEP "pg", $11); add(w SUBSEP "client", $12)
      add(w SUBSEP "rss", $13)
      status[w] += $7; sock[w] += $8
      if ($9 != "-") { provoked[w] += $9; has_provoked[w] = 1 }
    }
    END {
      n = split(ENVIRON["labels"], rows, "\n")
      for (i = 1; i <= n; i++) {
        split(rows[i], f, "|"); key[i] = f[1]; label[i] = f[2]; ref[i] = f[3]
        rps[f[1]] = median(values[f[1] SUBSEP "rps"])
      }
      fmt = "| %-30s | %9s | %7s | %7s | %-22s | %-22s | %7s | %7s | %7s | %8s |\n"
      printf fmt, "workload", "req/s", "p50 ms", "p99 ms", "errors (all rounds)", "ratio to reference", \
        "server", "pg", "client", "peak RSS"
      printf fmt, "", "median", "", "", "status / socket", "", "us/req", "us/req", "us/req", "MiB"
      printf "|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|\n", "--------------------------------", "-----------", \
        "---------", "---------", "------------------------", "------------------------", "---------", \
        "---------", "---------", "----------"
      for (i = 1; i <= n; i++) {
        w = key[i]
        if (!(w in runs)) continue
        errors = "-"
        if (w in status) {
          errors = status[w] " / " sock[w]
          if (has_provoked[w]) errors = errors " (" provoked[w] " provoked)"
        }
        if (failed[w] == runs[w]) errors = "no figures, see notes"
        else if (failed[w]) errors = errors " [" failed[w] " of " runs[w] " runs failed]"
        ratio = "-"
        if (ref[i] != "" && rps[w] != "-" && rps[ref[i]] != "-" && rps[ref[i]] > 0)
          ratio = sprintf("%.2f x %s", rps[w] / rps[ref[i]], ref[i] == "nginx_health" ? "nginx" : "pgbench prep.")
        rss = median(values[w SUBSEP "rss"])
        printf fmt, label[i], num(rps[w], "%.0f"), ms(median(values[w SUBSEP "p50"])), \
          ms(median(values[w SUBSEP "p99"])), errors, ratio, \
          num(median(values[w SUBSEP "server"]), "%.1f"), num(median(values[w SUBSEP "pg"]), "%.1f"), \
          num(median(values[w SUBSEP "client"]), "%.1f"), rss == "-" ? "-" : sprintf("%.1f", rss / 1024)
      }
    }' "$results"
}

{
  echo "Benchmark: $(date -u '+%Y-%m-%d %H:%M UTC'), commit $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)$(git -C "$root" diff --quiet HEAD -- 2>/dev/null || echo ' (with local changes)')"
  echo "Machine: $(nproc) CPUs ($(sed -nE 's/^model name\s*: //p' /proc/cpuinfo | head -n 1)), shared by the service, PostgreSQL and the client"
  echo "PostgreSQL $pg_version, stock postgresql.conf; $data_set; pool $pool_size connections"
  echo "wrk: $threads threads, $connections connections, ${duration} s per run, $rounds rounds; service request log to /dev/null"
  echo
  print_table
  echo
  echo "1,000 keep-alive connections (GET /v1/health): $many_line"
  ((soak)) && echo "Soak: $soak_line"
  [[ -n $service_error ]] && echo "Service: $service_error"
  if [[ -s $notes ]]; then
    echo "Notes:"
    sed 's/^/  /' "$notes"
  fi
} | tee "$out_dir/table.txt"
cp "$results" "$out_dir/results.tsv"
# The table is printed either way; the status tells whether the service could be measured.
[[ -z $service_error ]]
