#!/usr/bin/env bash
# Starts unbound on loopback for manual checks of the DNS code, the way the
# tests' UnboundWorld does: plain DNS on DNS_PORT, DNS-over-HTTPS on DOH_PORT
# with a certificate from a throw-away test CA (DIR/ca.pem), local data only.
#   start_unbound.sh DIR DNS_PORT DOH_PORT [LOCAL-DATA...]
# e.g. start_unbound.sh /tmp/ub 5353 8443 'gw.test. TXT "aGVsbG8="'
# Runs in the foreground; stop it with Ctrl-C (or a signal).
set -euo pipefail
dir=${1:?usage: start_unbound.sh DIR DNS_PORT DOH_PORT [LOCAL-DATA...]}
dns_port=${2:?}
doh_port=${3:?}
shift 3
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
# A certificate already in DIR (server.pem, server.key) is used as it is.
[ -f "$dir/server.pem" ] || bash "$here/../tls/make_test_ca.sh" "$dir" doh.test
{
  cat <<CONF
server:
  do-daemonize: no
  username: ""
  chroot: ""
  directory: "$dir"
  pidfile: ""
  use-syslog: no
  logfile: ""
  verbosity: 1
  num-threads: 1
  do-ip6: no
  interface: 127.0.0.1@$dns_port
  interface: 127.0.0.1@$doh_port
  https-port: $doh_port
  tls-service-key: "$dir/server.key"
  tls-service-pem: "$dir/server.pem"
  outgoing-interface: 127.0.0.1
  access-control: 127.0.0.0/8 allow
  module-config: "iterator"
  local-zone: "." refuse
  local-zone: "test." static
CONF
  for line in "$@"; do printf "  local-data: '%s'\n" "$line"; done
  printf 'remote-control:\n  control-enable: no\n'
} > "$dir/unbound.conf"
exec unbound -d -c "$dir/unbound.conf"
