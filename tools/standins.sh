#!/usr/bin/env bash
# The stand-in service and the relay on fixed loopback ports, in the
# foreground, for a session by hand: prints the lines each daemon's terminal
# pastes, and stops both programs on Ctrl-C (SIGTERM, or a closed terminal
# too), with one line and exit code 0.
#
#   tools/standins.sh [--service-port P] [--relay-port R] [--build DIR] [--state FILE]
#
# Defaults: 47900 (TCP, the service), 47901 (UDP, the relay), the
# repository's `build` folder, and the service's state in
# $XDG_STATE_HOME/holvan-standins/service.json (else ~/.local/state/…): what a
# real service keeps (its signing keys, accounts, devices, shared projects)
# stays there, so stopping and starting the stand-ins changes nothing for the
# daemons. A relative DIR or FILE is taken from the current folder.
set -euo pipefail

usage() {
  echo "usage: tools/standins.sh [--service-port P] [--relay-port R] [--build DIR] [--state FILE]" >&2
  exit 2
}

# A fixed port: 1 to 65535, without a leading zero (bash arithmetic would read
# it as octal).
port_arg() {
  [[ $1 =~ ^[1-9][0-9]{0,4}$ ]] && (($1 <= 65535)) || usage
}

service_port=47900
relay_port=47901
build="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/build"
state=
while (($#)); do
  (($# >= 2)) || usage
  case $1 in
    --service-port) port_arg "$2"; service_port=$2 ;;
    --relay-port) port_arg "$2"; relay_port=$2 ;;
    --build) build=$2; [[ $build == /* ]] || build="$PWD/$build" ;;
    --state) [[ -n $2 ]] || usage; state=$2; [[ $state == /* ]] || state="$PWD/$state" ;;
    *) usage ;;
  esac
  shift 2
done

service_program="$build/tools/fake_vnt/fake-vnt"
relay_program="$build/tools/relay/holvan-relay"
for program in "$service_program" "$relay_program"; do
  if [[ ! -x $program ]]; then
    echo "standins: $program is not built; build it with \`make standins\` (or \`make run\`)" >&2
    exit 1
  fi
done

if [[ -z $state ]]; then
  if [[ -n ${XDG_STATE_HOME:-} ]]; then
    state="$XDG_STATE_HOME/holvan-standins/service.json"
  elif [[ -n ${HOME:-} ]]; then
    state="$HOME/.local/state/holvan-standins/service.json"
  else
    echo "standins: no HOME to keep the service's state in; give --state FILE" >&2
    exit 2
  fi
fi
# Owner-only: the file holds the service's signing keys.
mkdir -p -m 700 "$(dirname "$state")"

service_pid=
relay_pid=
forwarders=()
fifos=
stopping=0

# Stops whichever program still runs, by its process id, and waits for it.
stop_programs() {
  local pid
  for pid in $service_pid $relay_pid; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in $service_pid $relay_pid "${forwarders[@]}"; do wait "$pid" 2>/dev/null || true; done
  service_pid=
  relay_pid=
  forwarders=()
}
# Every way out (a failure under `set -e` too) leaves nothing running and no files behind.
on_exit() {
  stop_programs
  [[ -z $fifos ]] || rm -rf "$fifos"
}
trap on_exit EXIT
# Stopping here, not only in the main flow, so that a signal that comes just
# before `wait` starts still ends it: the programs exit and `wait` returns.
on_signal() {
  stopping=1
  local pid
  for pid in $service_pid $relay_pid; do kill -TERM "$pid" 2>/dev/null || true; done
}
trap on_signal INT TERM HUP
# A stop is one line and exit code 0, so that `make standins` reports no error.
stopped() {
  stop_programs
  echo "standins: the stand-in service and the relay are stopped" >&2
  exit 0
}

# Each program writes standard output and error into a pipe of its own, so that
# the first line is its URL or the reason it could not start.
fifos="$(mktemp -d)"
mkfifo "$fifos/service" "$fifos/relay"
"$service_program" --port "$service_port" --state "$state" >"$fifos/service" 2>&1 &
service_pid=$!
exec {service_out}<"$fifos/service"
"$relay_program" --bind "127.0.0.1:$relay_port" >"$fifos/relay" 2>&1 &
relay_pid=$!
exec {relay_out}<"$fifos/relay"
rm -rf "$fifos"
fifos=

# Sets `url` to the program's first line when that is a URL with `scheme`;
# else a one-line message and exit 1 (the EXIT trap stops the other program).
# A taken port names the way out: `flag` gives another.
first_url() {
  local what=$1 fd=$2 scheme=$3 flag=$4 line= status=0 wait=10
  IFS= read -r -t "$wait" -u "$fd" line || status=$?
  # A port that only closing connections hold: the program waits (up to two
  # minutes) and says so; its address follows once the port is free.
  while ((status == 0)) && [[ $line == *"is held only by connections that are closing"* ]]; do
    echo "standins: the $what waits: ${line#*: }" >&2
    wait=130
    IFS= read -r -t "$wait" -u "$fd" line || status=$?
  done
  if ((stopping)); then stopped; fi
  if ((status == 0)) && [[ $line == "$scheme"://* ]]; then
    url=$line
    return 0
  fi
  if ((status > 128)); then
    echo "standins: the $what printed no address within $wait s" >&2
  elif [[ $line == *"Address already in use" ]]; then
    echo "standins: cannot start the $what: $line: wait a little, or give another port with $flag" >&2
  elif [[ -n $line ]]; then
    echo "standins: cannot start the $what: $line" >&2
  else
    echo "standins: the $what ended without a word" >&2
  fi
  exit 1
}
url=
first_url "stand-in service" "$service_out" http --service-port
service_url=$url
first_url relay "$relay_out" udp --relay-port
relay_url=$url

# Whatever the programs write later goes on to standard error, so that a full
# pipe never blocks them.
cat <&"$service_out" >&2 &
forwarders+=($!)
cat <&"$relay_out" >&2 &
forwarders+=($!)
exec {service_out}<&- {relay_out}<&-

# The apps' command-line tools that the daemon starts (previews, proxies):
# the stand-ins of this build.
sorel_tool="$build/tools/fake_sorel/fake-sorel"
cadra_tool="$build/tools/fake_cadra/fake-cadra"
for tool in "$sorel_tool" "$cadra_tool"; do
  [[ -x $tool ]] || echo "standins: $tool is not built; build it with \`make standins\`" >&2
done

printf '%s\n' \
  "# stand-in service on $service_url, relay on $relay_url; Ctrl-C stops both" \
  "# the service keeps its keys, accounts and projects in $state (remove it to start afresh)" \
  "# in each daemon's terminal:" \
  "export HOLVAN_VNT_URL=$service_url" \
  "export HOLVAN_RELAY_URL=$relay_url" \
  "export HOLVAN_NO_BROWSER=1" \
  "export HOLVAN_SOREL_CLI=$sorel_tool" \
  "export HOLVAN_CADRA_CLI=$cadra_tool"

ended=
status=0
# (bash's own "Killed" report of a program ended by a signal is left out: the
# line below says it.)
wait -n -p ended "$service_pid" "$relay_pid" 2>/dev/null || status=$?
# The program that ended is reaped: its id may be another's now.
what=
if [[ ${ended:-} == "$service_pid" ]]; then
  service_pid=
  what="stand-in service" other=relay
elif [[ -n ${ended:-} ]]; then
  relay_pid=
  what=relay other="stand-in service"
fi
# A program ends with 0 only when asked to stop: it had the Ctrl-C too, which
# this script does not see when it was started with SIGINT ignored (in the
# background of another script), so that is a stop as well.
if ((stopping)) || [[ -n $what && $status == 0 ]]; then stopped; fi
if [[ -z $what ]]; then
  echo "standins: waiting for the programs failed (code $status); both are stopped" >&2
  exit 1
fi
echo "standins: the $what stopped on its own (exit code $status); the $other is stopped too" >&2
exit 1
