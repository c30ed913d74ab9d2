#!/usr/bin/env bash
# A throw-away PostgreSQL cluster for the tests: initdb into a directory of
# its own, listening only on a Unix socket in that directory, trust
# authentication for the local socket, stopped and removed by "stop".
#
#   scripts/pg-test-cluster.sh start DIR   prints the environment to export
#   scripts/pg-test-cluster.sh stop DIR
#
# PostgreSQL refuses to run as root, so under root the cluster runs as the
# unprivileged user "nobody"; the tests still connect through the socket.
set -euo pipefail
action=${1:?start or stop}
dir=${2:?cluster directory}
bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1)
[[ -x "$bin/initdb" ]] || { echo "PostgreSQL server binaries not found" >&2; exit 2; }

as_owner=()
if [[ $(id -u) -eq 0 ]]; then
  as_owner=(runuser -u nobody --)
fi

case "$action" in
  start)
    rm -rf "$dir"
    mkdir -p "$dir"
    [[ ${#as_owner[@]} -eq 0 ]] || chown nobody: "$dir"
    "${as_owner[@]}" "$bin/initdb" -D "$dir/data" -U postgres --auth=trust -E UTF8 --locale=C.UTF-8 >"$dir/initdb.log" 2>&1 \
      || { cat "$dir/initdb.log" >&2; exit 1; }
    "${as_owner[@]}" "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w \
      -o "-c listen_addresses='' -c unix_socket_directories='$dir' -c fsync=off -c max_connections=200" start >/dev/null \
      || { cat "$dir/server.log" >&2; exit 1; }
    "$bin/createdb" -h "$dir" -U postgres tallyforge_test
    echo "export TALLYFORGE_TEST_POSTGRES='postgresql://postgres@/tallyforge_test?host=$dir'"
    ;;
  stop)
    if [[ -f "$dir/data/postmaster.pid" ]]; then
      "${as_owner[@]}" "$bin/pg_ctl" -D "$dir/data" -m immediate stop >/dev/null 2>&1 || true
    fi
    rm -rf "$dir"
    ;;
  *)
    echo "usage: $0 start|stop DIR" >&2
    exit 2
    ;;
esac
