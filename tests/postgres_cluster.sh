#!/usr/bin/env bash
# Starts or stops the throw-away PostgreSQL cluster of the tests: `start <dir>` makes a cluster in
# <dir> (trust authentication, a Unix socket in <dir> only, no TCP) and starts it; `stop <dir>` stops
# it and removes <dir>. As root the server runs as the postgres user (initdb refuses root).
# With ZUVO_TEST_POSTGRES_URL set the tests use that server and nothing is started.
set -euo pipefail
action=$1
dir=$2
port=5433
if [ -n "${ZUVO_TEST_POSTGRES_URL:-}" ]; then
  echo "using the server of ZUVO_TEST_POSTGRES_URL"
  exit 0
fi
bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1 || true)
if [ -z "$bin" ] || [ ! -x "$bin/initdb" ]; then
  echo "postgres: no server found under /usr/lib/postgresql (scripts/deps.sh installs it)" >&2
  exit 1
fi
as_owner() {
  if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}

case "$action" in
  start)
    if [ -d "$dir" ]; then
      as_owner "$bin/pg_ctl" -D "$dir/data" -m immediate stop >/dev/null 2>&1 || true
      rm -rf "$dir"
    fi
    mkdir -p "$dir"
    if [ "$(id -u)" -eq 0 ]; then chown postgres:postgres "$dir"; fi
    chmod 0700 "$dir"
    as_owner "$bin/initdb" -D "$dir/data" -A trust -U postgres -E UTF8 --no-locale >"$dir/initdb.log" 2>&1 ||
      { cat "$dir/initdb.log" >&2; exit 1; }
    as_owner "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
      -o "-k $dir -p $port -c listen_addresses='' -c fsync=off -c max_connections=200" start ||
      { cat "$dir/server.log" >&2; exit 1; }
    echo "postgres test cluster on $dir:$port"
    ;;
  stop)
    if [ -d "$dir/data" ]; then
      as_owner "$bin/pg_ctl" -D "$dir/data" -m fast -w -t 30 stop || true
    fi
    rm -rf "$dir"
    ;;
  *)
    echo "usage: $0 start|stop <dir>" >&2
    exit 2
    ;;
esac
