#!/usr/bin/env bash
# Sets up, builds (Release) and runs the service against a private development PostgreSQL
# cluster in .devdb/ (localhost:5433, role apiowner, database vellora), created on first run
# and reused afterwards. The role's password is generated once and reaches libpq only through
# the password file .devdb/pgpass (mode 0600).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
source scripts/pg.sh

scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release --target api

dev=$root/.devdb
data=$dev/data
port=5433
mkdir -p "$dev"
chmod 711 "$dev"

if [[ ! -f $dev/pgpass ]]; then
  umask 077
  password=$(head -c 24 /dev/urandom | base64 | tr -d '+/=')
  printf 'localhost:%s:*:apiowner:%s\n' "$port" "$password" >"$dev/pgpass.tmp"
  mv "$dev/pgpass.tmp" "$dev/pgpass"
  umask 022
fi
chmod 600 "$dev/pgpass"
export PGPASSFILE=$dev/pgpass

if [[ ! -f $data/PG_VERSION ]]; then
  echo "dev: creating the development cluster in .devdb/"
  pg_init "$data" --auth-local=peer --auth-host=scram-sha-256 --username=postgres
fi
if ! as_postgres "$PG_BIN/pg_ctl" -D "$data" status >/dev/null 2>&1; then
  pg_start "$data" "$port" "$dev/postgres.log"
fi

# Role and database, through the local socket as the postgres superuser.
su_psql() { as_postgres psql -X -q -h "$data/sockets" -p "$port" -d postgres "$@"; }
password=$(cut -d: -f5- "$dev/pgpass")
if [[ -z $(su_psql -At -c "SELECT 1 FROM pg_roles WHERE rolname = 'apiowner'") ]]; then
  # Through standard input, so that the password never shows on a command line.
  { printf '\\set pw %s\n' "$password"; echo "CREATE ROLE apiowner LOGIN PASSWORD :'pw';"; } |
    su_psql >/dev/null
fi
if [[ -z $(su_psql -At -c "SELECT 1 FROM pg_database WHERE datname = 'vellora'") ]]; then
  su_psql -c "CREATE DATABASE vellora OWNER apiowner" >/dev/null
fi
pg_migrate "postgres://apiowner@localhost:$port/vellora?sslmode=disable"

echo "dev: starting the service on :8081 (Ctrl-C stops it; the database keeps running)"
exec "$root/build/release/cmd/api/api"
