# Helpers for private PostgreSQL clusters, sourced by the other scripts.
# PostgreSQL refuses to run as root, so the server runs as the "postgres" user.

PG_BIN=${PG_BIN:-/usr/lib/postgresql/15/bin}

as_postgres() {
  if [[ $(id -u) -eq 0 ]]; then runuser -u postgres -- "$@"; else "$@"; fi
}

# A TCP port on localhost that nothing listens on.
free_port() {
  local port
  for _ in $(seq 1 200); do
    port=$((20000 + RANDOM % 30000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return 0
    fi
  done
  echo "no free port found" >&2
  return 1
}

# pg_init DIR [initdb options...]: creates a cluster in DIR owned by postgres.
pg_init() {
  local dir=$1
  shift
  mkdir -p "$dir"
  [[ $(id -u) -eq 0 ]] && chown postgres:postgres "$dir"
  chmod 700 "$dir"
  as_postgres "$PG_BIN/initdb" -D "$dir" -E UTF8 --locale=C.UTF-8 "$@" >/dev/null
}

# pg_start DIR PORT LOGFILE: starts the cluster on localhost:PORT and waits until it is ready.
pg_start() {
  local dir=$1 port=$2 log=$3
  local sockdir="$dir/sockets"
  as_postgres mkdir -p "$sockdir"
  : >"$log"
  [[ $(id -u) -eq 0 ]] && chown postgres:postgres "$log"
  as_postgres "$PG_BIN/pg_ctl" -D "$dir" -l "$log" -w -t 60 \
    -o "-p $port -c listen_addresses=localhost -k $sockdir" start >/dev/null
}

pg_stop() {
  local dir=$1
  as_postgres "$PG_BIN/pg_ctl" -D "$dir" -m fast -w stop >/dev/null 2>&1 || true
}

# pg_migrate URL: applies migrations/*.sql in order, each once, recorded in schema_migrations.
pg_migrate() {
  local url=$1 root
  root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  psql "$url" -X -q -v ON_ERROR_STOP=1 -c \
    "CREATE TABLE IF NOT EXISTS schema_migrations (version text PRIMARY KEY, applied_at timestamptz NOT NULL DEFAULT now())"
  local f version
  for f in "$root"/migrations/*.sql; do
    version=$(basename "$f" .sql)
    if [[ -z $(psql "$url" -X -At -c "SELECT 1 FROM schema_migrations WHERE version = '$version'") ]]; then
      echo "migrate: applying $version"
      { echo "BEGIN;"; cat "$f"; echo "INSERT INTO schema_migrations (version) VALUES ('$version');"; echo "COMMIT;"; } |
        psql "$url" -X -q -v ON_ERROR_STOP=1 >/dev/null
    fi
  done
}
