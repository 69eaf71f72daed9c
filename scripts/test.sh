#!/usr/bin/env bash
# Sets up, builds and runs every test against a throwaway PostgreSQL cluster, which is removed
# whatever happens. Exits non-zero on any failure.
#
#   scripts/test.sh            Release build, all tests
#   API_TEST_PRESETS="release asan" scripts/test.sh   also under the sanitizers
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
source scripts/pg.sh

scripts/setup.sh

presets=${API_TEST_PRESETS:-release}
jobs=${API_BUILD_JOBS:-$(nproc)}
for preset in $presets; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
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
  ctest --test-dir "build/$preset" --output-on-failure --timeout 600 -j 2 || status=1
done
exit $status
