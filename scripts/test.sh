#!/usr/bin/env bash
# Sets up, builds and runs every test against a throwaway PostgreSQL cluster, which is removed
# whatever happens. Exits non-zero on any failure.
#
#   scripts/test.sh            Release build, all tests
#   API_TEST_PRESETS="release asan tsan" API_TEST_FUZZ_SECONDS=60 scripts/test.sh
#                              also every test under AddressSanitizer + UBSan, the concurrency
#                              tests of the server, the pool and the contexts under
#                              ThreadSanitizer, and each fuzz target for 60 s (what CI runs)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
source scripts/pg.sh

scripts/setup.sh

presets=${API_TEST_PRESETS:-release}
fuzz_seconds=${API_TEST_FUZZ_SECONDS:-0}
jobs=${API_BUILD_JOBS:-$(nproc)}

# Under ThreadSanitizer only the tests whose point is concurrency: the server, the pool and
# the contexts (the rest would only be slower).
tsan_targets="unit_http_server_test unit_core_context_test integration_pg_pool_test integration_pool_test"
tsan_tests='^(unit\.ServerTest|unit\.Context|integration\.Pool|integration\.DbNew)'

for preset in $presets; do
  echo "== build ($preset)"
  cmake --preset "$preset" >/dev/null
  if [[ $preset == tsan ]]; then
    # shellcheck disable=SC2086
    cmake --build --preset "$preset" -j "$jobs" --target $tsan_targets
  else
    cmake --build --preset "$preset" -j "$jobs"
  fi
done

tmp=$(mktemp -d /tmp/api-test-db.XXXXXX)
chmod 755 "$tmp"
cleanup() {
  pg_stop "$tmp/data"
  rm -rf "$tmp"
}
trap cleanup EXIT

port=$(free_port)
pg_init "$tmp/data" --auth=trust --username=postgres
pg_start "$tmp/data" "$port" "$tmp/postgres.log"

export PGHOST=localhost PGPORT=$port PGUSER=postgres PGDATABASE=api_test
psql -X -q -d postgres -c "CREATE DATABASE api_test" >/dev/null
pg_migrate "postgresql://postgres@localhost:$port/api_test?sslmode=disable"
# Tests that need a database read this; tests that kill or restart it use API_TEST_PGDATA.
export API_TEST_DATABASE_URL="postgresql://postgres@localhost:$port/api_test?sslmode=disable"
export API_TEST_PGDATA="$tmp/data" API_TEST_PGLOG="$tmp/postgres.log" API_TEST_PGPORT=$port

status=0
for preset in $presets; do
  echo "== tests ($preset)"
  filter=()
  [[ $preset == tsan ]] && filter=(-R "$tsan_tests")
  ctest --test-dir "build/$preset" --output-on-failure --timeout 600 -j 2 "${filter[@]}" || status=1
done

if ((fuzz_seconds > 0)); then
  echo "== fuzz (${fuzz_seconds}s per target)"
  fuzz/run.sh "$fuzz_seconds" || status=1
fi
exit $status
