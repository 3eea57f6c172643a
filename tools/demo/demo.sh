#!/usr/bin/env bash
# A guided story over the real programs: the stand-in service and the relay,
# three teammates' daemons (Ann the owner, Bo a member, Cy an approver) in
# temporary homes, each with a Sorel catalog, a Cadra window and an Imara
# window of its own, and the toy editor built into the daemon. Each step says
# in one line what happened and what the person would see; above each such
# line come the daemons' `holvand watch` lines that show it, prefixed by the
# person, and one line that counts the step's other events by kind. After the
# story every event is shown as it arrives.
#
#   tools/demo/demo.sh [--build DIR] [--once] [--quick] [--limit SECONDS] [--keep]
#
# --once ends after the story instead of waiting for Ctrl-C; --quick uses
# small photo and footage files; --limit bounds each wait (default 60 s). Every way out stops what the script
# started, by process id, and removes the temporary folder.
set -euo pipefail

usage() {
  echo "usage: tools/demo/demo.sh [--build DIR] [--once] [--quick] [--limit SECONDS] [--keep]" >&2
  exit 2
}

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="$root/build"
once=0
quick=0
limit=60
keep=0
while (($#)); do
  case $1 in
    --build) (($# >= 2)) || usage; build=$2; [[ $build == /* ]] || build="$PWD/$build"; shift ;;
    --once) once=1 ;;
    --quick) quick=1 ;;
    --keep) keep=1 ;;
    --limit) (($# >= 2)) && [[ $2 =~ ^[1-9][0-9]*$ ]] || usage; limit=$2; shift ;;
    *) usage ;;
  esac
  shift
done

holvand="$build/holvan-node/holvand"
service_program="$build/tools/fake_vnt/fake-vnt"
relay_program="$build/tools/relay/holvan-relay"
sorel="$build/tools/fake_sorel/fake-sorel"
cadra="$build/tools/fake_cadra/fake-cadra"
imara="$build/tools/fake_imara/fake-imara"
for program in "$holvand" "$service_program" "$relay_program" "$sorel" "$cadra" "$imara"; do
  [[ -x $program ]] || { echo "demo: $program is not built; \`make demo\` builds it" >&2; exit 1; }
done
command -v jq >/dev/null || { echo "demo: jq is needed (apt-get install jq, or \`make deps\`)" >&2; exit 1; }
command -v curl >/dev/null || { echo "demo: curl is needed (apt-get install curl, or \`make deps\`)" >&2; exit 1; }

# --- What the script started, and the way out.
work="$(mktemp -d "${TMPDIR:-/tmp}/holvan-demo.XXXXXX")"
first_pids=()  # the daemons and their watches
pids=()        # the apps and the stand-ins
declare -A daemon_pid daemon_runs  # each person's daemon now, and every one started
finished=0

# The process has ended (a child not yet waited for counts as ended).
ended() {
  local state
  state=$(cut -d ' ' -f 3 "/proc/$1/stat" 2>/dev/null || true)
  [[ -z $state || $state == Z ]]
}
# Stops the processes (SIGTERM, and SIGKILL for one still there after 15 s),
# waits for each and notes its exit code. (SIGINT would not do: a program
# started in the background of a script ignores it unless it sets its own.)
declare -A exit_code
stop() {
  local pid code deadline=$((SECONDS + 15))
  (($#)) || return 0
  for pid in "$@"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "$@"; do
    while ! ended "$pid" && ((SECONDS < deadline)); do sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
    code=0
    wait "$pid" 2>/dev/null || code=$?
    exit_code[$pid]=$code
  done
}
stop_all() {
  stop "${first_pids[@]}"
  first_pids=()
  stop "${pids[@]}"
  pids=()
}
on_exit() {
  local status=$?
  trap - EXIT INT TERM HUP
  if ((status != 0 && !finished)); then
    show_events . || true
    echo "demo: stopped (exit code $status); the last lines the programs wrote:" >&2
    for file in "$work"/*.err "$work"/*/*.err "$work"/*/daemon.log; do
      [[ -s $file ]] || continue
      echo "---- ${file#"$work"/}" >&2
      tail -n 15 "$file" >&2
    done
  fi
  stop_all
  # A daemon that does not end cleanly when stopped is a fault too.
  local who pid
  for who in "${!daemon_runs[@]}"; do
    for pid in ${daemon_runs[$who]}; do
      [[ ${exit_code[$pid]:-0} == 0 ]] && continue
      echo "demo: a daemon of ${who} ended with exit code ${exit_code[$pid]} when stopped" >&2
      ((status != 0)) || status=1
      finished=0
    done
  done
  if ((status != 0 && !finished && keep)); then
    echo "demo: the work folder is kept: $work" >&2
  else
    rm -rf "$work"
  fi
  exit "$status"
}
trap on_exit EXIT
trap 'echo; echo "demo: interrupted; stopping everything"; exit 130' INT TERM HUP

fail() {
  echo "demo: $*" >&2
  exit 1
}

# Runs a program in the background with its output in files; notes its id.
launch() {
  local out=$1 err=$2
  shift 2
  "$@" >"$out" 2>"$err" &
  pids+=($!)
}

# Waits until the command succeeds, for at most --limit seconds.
wait_for() {
  local what=$1 deadline=$((SECONDS + limit)) who
  shift
  until "$@" >/dev/null 2>&1; do
    for who in "${!daemon_pid[@]}"; do
      ! ended "${daemon_pid[$who]}" || fail "${name[$who]}'s daemon ended while waiting for $what"
    done
    ((SECONDS < deadline)) || fail "gave up after ${limit}s waiting for $what"
    sleep 0.2
  done
}
# The file holds at least N lines.
has_lines() { [[ -f $1 ]] && (($(wc -l <"$1") >= $2)); }

# A TCP port on 127.0.0.1 that no socket uses now (listening or connected),
# below the range the system hands out to outgoing connections, and not
# given out before by this script: in `picked`.
given_ports=" "
free_port() {
  local port hex tries
  for tries in {1..500}; do
    port=$((20000 + RANDOM % 12000))
    hex=$(printf ':%04X ' "$port")
    [[ $given_ports == *" $port "* ]] && continue
    grep -qi -- "$hex" /proc/net/tcp /proc/net/tcp6 2>/dev/null && continue
    given_ports+="$port "
    picked=$port
    return 0
  done
  fail "found no free port"
}

# Every person's events, in the order they came, one "<person> <line>" each;
# those up to line `events_shown` are on the screen or counted there.
all_events="$work/events"
events_shown=0
show_event() { printf '        \033[2m%-3s│ %.150s\033[0m\n' "$1" "$2"; }
# The events since the last call: those whose "<person> <line>" matches the
# regular expression (none without one) as they are, the others in one line
# that counts them by kind.
show_events() {
  local pattern=${1:-} total shown=0 folded=0 who line kind count summary
  local -A kinds=()
  [[ -f $all_events ]] || return 0
  total=$(wc -l <"$all_events")
  ((total > events_shown)) || return 0
  while IFS=' ' read -r who line; do
    if [[ -n $pattern && "$who $line" =~ $pattern ]]; then
      show_event "$who" "$line"
      shown=$((shown + 1))
      continue
    fi
    kind=other
    if [[ $line =~ \"event\":\"([^\"]+)\" ]]; then
      kind=${BASH_REMATCH[1]}
    elif [[ $line =~ \"result\":\"([^\"]+)\" ]]; then
      kind=${BASH_REMATCH[1]}
    fi
    kinds[$kind]=$((${kinds[$kind]:-0} + 1))
    folded=$((folded + 1))
  done < <(sed -n "$((events_shown + 1)),${total}p" "$all_events")
  events_shown=$total
  ((folded)) || return 0
  # The kinds, the commonest first.
  summary=
  while read -r count kind; do summary+="${summary:+, }$count $kind"; done < <(
    for kind in "${!kinds[@]}"; do printf '%d %s\n' "${kinds[$kind]}" "$kind"; done | sort -k1,1nr -k2,2)
  printf '        \033[2m… %d %sevent%s: %s\033[0m\n' "$folded" "$( ((shown)) && echo "more ")" \
    "$( ((folded > 1)) && echo s)" "$summary"
}
# The events of one project's result: kinds as a regular expression ("saved|sync").
results_of() { printf '"event":"(%s)".*"project":"%s"' "$1" "${project[$2]}"; }

step=0
say() {
  show_events
  step=$((step + 1))
  printf '\n\033[1m%2d. %s\033[0m\n' "$step" "$1"
}
# A result line, after the events that match the regular expression `$2`.
seen() {
  show_events "${2:-}"
  printf '    → %s\n' "$1"
}

# --- Stand-ins.
launch "$work/service.out" "$work/service.err" "$service_program"
launch "$work/relay.out" "$work/relay.err" "$relay_program"
wait_for "the stand-in service's address" has_lines "$work/service.out" 1
wait_for "the relay's address" has_lines "$work/relay.out" 1
service_url=$(head -n 1 "$work/service.out")
relay_url=$(head -n 1 "$work/relay.out")
[[ $service_url == http://* ]] || fail "the stand-in service printed \"$service_url\""
[[ $relay_url == udp://* ]] || fail "the relay printed \"$relay_url\""

# --- People: a home, an API port and a log each; helpers named after them.
people=(ann bo cy)
declare -A name=([ann]=Ann [bo]=Bo [cy]=Cy)
declare -A home port device watch_pid
for who in "${people[@]}"; do
  home[$who]="$work/$who/home"
  free_port
  port[$who]=$picked
  mkdir -p -m 700 "$work/$who" "${home[$who]}"
done

# The environment of each person's `holvand` commands.
person_env() {
  penv=(HOLVAN_HOME="${home[$1]}" HOLVAN_API_PORT="${port[$1]}" HOLVAN_VNT_URL="$service_url"
    HOLVAN_RELAY_URL="$relay_url" HOLVAN_NO_BROWSER=1 HOLVAN_SOREL_CLI="$sorel" HOLVAN_CADRA_CLI="$cadra")
}
as() {
  person_env "$1"
  shift
  env "${penv[@]}" "$holvand" "$@"
}
# One request; prints the answer's result, or fails naming the request.
api() {
  local who=$1 request=$2 answer
  answer=$(as "$who" call --json "$request") || true
  jq -e '.ok == true' >/dev/null 2>&1 <<<"$answer" || fail "${name[$who]}'s daemon refused $request: $answer"
  jq -c '.result' <<<"$answer"
}
# The answer, whatever it is (for a condition).
ask() { as "$1" call --json "$2" 2>/dev/null || true; }

# Each person's events go to a file of their own and to everyone's, which
# the steps show from. The daemons and their watches are stopped before the
# apps, so that the end shows no app going away.
watches=0
start_watch() {
  local who=$1 fifo="$work/$1/watch$((++watches))"
  mkfifo "$fifo"
  while IFS= read -r line; do
    printf '%s\n' "$line" >>"$work/$who/events"
    printf '%s %s\n' "$who" "$line" >>"$all_events"
  done <"$fifo" &
  first_pids+=($!)
  person_env "$who"
  env "${penv[@]}" "$holvand" watch >"$fifo" 2>>"$work/$who/watch.err" &
  watch_pid[$who]=$!
  first_pids+=($!)
  wait_for "${name[$who]}'s watch to start" grep -q subscribed "$work/$who/events"
}
start_daemon() {
  local who=$1
  person_env "$who"
  env "${penv[@]}" "$holvand" run 2>>"$work/$who/daemon.log" >/dev/null &
  daemon_pid[$who]=$!
  daemon_runs[$who]+=" $!"
  first_pids+=($!)
}
events_hold() { [[ -f $work/$1/events ]] && grep -q -- "$2" "$work/$1/events"; }

# --- Files the story uses.
photos="$work/photos"
footage="$work/footage"
mkdir -p "$photos" "$footage"
if ((quick)); then photo_kb=64 footage_kb=256; else photo_kb=2048 footage_kb=8192; fi
head -c 4096 /dev/urandom >"$photos/beach.jpg"
head -c $((photo_kb * 1024)) /dev/urandom >"$photos/dunes.raw"
head -c $((footage_kb * 1024)) /dev/urandom >"$footage/take1.mov"
dunes_key=$(b3sum --no-names "$photos/dunes.raw" 2>/dev/null || true)

echo "holvand demo: working in $work"
echo "stand-in service $service_url, relay $relay_url"

# --- 1. Sign-in.
say "Ann, Bo and Cy start their daemons and sign in at the stand-in service"
for who in "${people[@]}"; do start_daemon "$who"; done
for who in "${people[@]}"; do
  wait_for "${name[$who]}'s daemon to answer" grep -q 'not signed in yet' "$work/$who/daemon.log"
  code=$(api "$who" '{"op":"sign-in"}' | jq -r .code)
  reply=$(curl -s -XPOST "$service_url/_control/approve" \
    -d "{\"user_code\":\"$code\",\"account\":\"$who\",\"name\":\"${name[$who]}\"}")
  [[ $reply == '{"ok":true}' ]] || fail "the stand-in refused ${name[$who]}'s code $code: $reply"
done
for who in "${people[@]}"; do
  wait_for "${name[$who]}'s daemon to come online" grep -q ' online as ' "$work/$who/daemon.log"
  device[$who]=$(api "$who" '{"op":"hello"}' | jq -r .device)
  start_watch "$who"
done
seen "each log says \"<name> online as <device>\": ann ${device[ann]:0:8}, bo ${device[bo]:0:8}, cy ${device[cy]:0:8}" \
  subscribed

# --- Apps: a catalog, a Cadra window and an Imara window per person.
declare -A sorel_control sorel_test cadra_control cadra_test imara_control imara_test
for who in "${people[@]}"; do
  dir="$work/$who"
  launch "$dir/sorel.out" "$dir/sorel.err" "$sorel" --control-port 0 --catalog "$dir/catalog.json"
  FAKE_CADRA_STATE="$dir/cadra-state.json" launch "$dir/cadra.out" "$dir/cadra.err" "$cadra" --control-port 0
  launch "$dir/imara.out" "$dir/imara.err" "$imara" --control-port 0 --token-file "$dir/imara.token" \
    --document "$dir/imara.json"
done
for who in "${people[@]}"; do
  dir="$work/$who"
  for app in sorel cadra imara; do wait_for "${name[$who]}'s $app ports" has_lines "$dir/$app.out" 2; done
  sorel_control[$who]=$(sed -n 1p "$dir/sorel.out") sorel_test[$who]=$(sed -n 2p "$dir/sorel.out")
  cadra_control[$who]=$(sed -n 1p "$dir/cadra.out") cadra_test[$who]=$(sed -n 2p "$dir/cadra.out")
  imara_control[$who]=$(sed -n 1p "$dir/imara.out") imara_test[$who]=$(sed -n 2p "$dir/imara.out")
done
# A user's action in an app, through its test port.
in_app() {
  local app=$1 who=$2 request=$3 test_port program
  case $app in
    sorel) test_port=${sorel_test[$who]} program=$sorel ;;
    cadra) test_port=${cadra_test[$who]} program=$cadra ;;
    imara) test_port=${imara_test[$who]} program=$imara ;;
  esac
  "$program" send --port "$test_port" --json "$request" || fail "${name[$who]}'s $app refused $request"
}
binding() {
  case $1 in
    sorel) echo "{\"kind\":\"sorel-control\",\"port\":${sorel_control[$2]}}" ;;
    cadra) echo "{\"kind\":\"cadra-control\",\"port\":${cadra_control[$2]}}" ;;
    imara) echo "{\"kind\":\"imara-control\",\"port\":${imara_control[$2]},\"token_file\":\"$work/$2/imara.token\"}" ;;
  esac
}

# Ann's catalog holds both photos, the others' only the beach; Ann's Cadra
# window has one clip of footage only she holds.
in_app sorel ann "{\"op\":\"add\",\"path\":\"$photos/beach.jpg\"}" >/dev/null
in_app sorel ann "{\"op\":\"add\",\"path\":\"$photos/dunes.raw\"}" >/dev/null
for who in bo cy; do in_app sorel "$who" "{\"op\":\"add\",\"path\":\"$photos/beach.jpg\"}" >/dev/null; done
for who in "${people[@]}"; do
  opened=$(in_app cadra "$who" "{\"op\":\"open\",\"path\":\"$work/$who/film.cadra\"}")
  [[ $who == ann ]] && sequence=$(jq '.sequences[0]' <<<"$opened")
done
item=$(in_app cadra ann "{\"op\":\"add_media\",\"path\":\"$footage/take1.mov\",\"size\":$((footage_kb * 1024))}" | jq .item)
clip=$(in_app cadra ann "{\"op\":\"add\",\"sequence\":$sequence,\"edit\":{\"cut\":[0,8,0],\"item\":$item}}" | jq .id)

# --- 2. A project per app family, shared with Bo and Cy, who join.
say "Ann makes a live project per app (toy, Sorel, Cadra, Imara) with Bo and Cy as members; they join"
members='[{"account":"bo"},{"account":"cy"}]'
declare -A project
project[toy]=$(api ann "{\"op\":\"create-project\",\"name\":\"Flyer\",\"mode\":\"live\",\"members\":$members}" | jq -r .project)
echo '{"title":{"kind":"lab.photo","lane":"develop","schema":1,"state":{"text":{"size":12}},"assets":[]}}' \
  >"${home[ann]}/projects/${project[toy]:0:8}/app.json"
api ann "{\"op\":\"set\",\"project\":\"${project[toy]:0:8}\",\"key\":\"title\",\"field\":\"text.size\",\"value\":14}" >/dev/null
for app in sorel cadra imara; do
  case $app in sorel) title=Shoot ;; cadra) title=Film ;; imara) title=Poster ;; esac
  project[$app]=$(api ann "{\"op\":\"create-project\",\"name\":\"$title\",\"mode\":\"live\",\"members\":$members,\"app\":$(binding $app ann)}" |
    jq -r .project)
done
for app in toy sorel cadra imara; do
  for who in bo cy; do
    if [[ $app == toy ]]; then app_field=''; else app_field=",\"app\":$(binding $app "$who")"; fi
    api "$who" "{\"op\":\"join\",\"project\":\"${project[$app]}\",\"from\":\"${device[ann]}\"$app_field}" >/dev/null
  done
done
app_json() { echo "${home[$1]}/projects/${project[$2]:0:8}/app.json"; }
toy_size() { jq -e --argjson n "$3" '.title.state.text.size == $n' "$(app_json "$1" "$2")"; }
head_of() { ask "$1" "{\"op\":\"status\",\"project\":\"${project[$2]:0:8}\"}" | jq -r '.result.head // empty'; }
same_head() { local head; head=$(head_of ann "$2"); [[ -n $head && $(head_of "$1" "$2") == "$head" ]]; }
for app in toy sorel cadra imara; do
  for who in bo cy; do wait_for "${name[$who]}'s $app project to reach Ann's head" same_head "$who" "$app"; done
done
for who in bo cy; do wait_for "${name[$who]}'s toy window to show size 14" toy_size "$who" toy 14; done
seen "toy ${project[toy]:0:8}, Sorel ${project[sorel]:0:8}, Cadra ${project[cadra]:0:8}, Imara ${project[imara]:0:8}: Bo's and Cy's windows open on Ann's first versions" \
  '"event":"sync","from":"Ann"'

# --- 3. Edits travel between the apps.
say "Edits made in one app appear in the teammates' apps"
api bo "{\"op\":\"set\",\"project\":\"${project[toy]:0:8}\",\"key\":\"title\",\"field\":\"text.size\",\"value\":16}" >/dev/null
for who in ann cy; do wait_for "${name[$who]}'s toy window to show Bo's size 16" toy_size "$who" toy 16; done
seen "toy: Bo sets the title's text size to 16; Ann's and Cy's app.json show 16" "$(results_of 'saved|sync' toy)"

rating_is() { in_app sorel "$1" '{"op":"photo","id":1}' | jq -e --argjson n "$2" '.photo.rating == $n'; }
in_app sorel ann '{"op":"edit","id":1,"rating":4,"develop":{"exposure":0.5}}' >/dev/null
for who in bo cy; do wait_for "${name[$who]}'s catalog to show Ann's rating 4" rating_is "$who" 4; done
seen "Sorel: Ann rates beach.jpg 4 stars in her catalog; Bo's and Cy's catalogs show 4 stars" \
  "$(results_of 'saved|sync' sorel)"

grade_is() {
  in_app cadra "$1" '{"op":"state"}' | jq -e --arg g "$2" '[.state.sequences[].clips[] | select(.grade.look == $g)] | length == 1'
}
in_app cadra ann "{\"op\":\"grade\",\"sequence\":$sequence,\"clip\":$clip,\"grade\":{\"look\":\"warm\"}}" >/dev/null
for who in bo cy; do wait_for "${name[$who]}'s Cadra window to show Ann's warm grade" grade_is "$who" warm; done
seen "Cadra: Ann grades her clip \"warm\"; the clip in Bo's and Cy's windows has the warm grade" \
  "$(results_of 'saved|sync' cadra)"

layer_named() {
  in_app imara "$1" '{"op":"document"}' | jq -e --arg n "$2" '[.. | objects | select(.name? == $n)] | length >= 1'
}
in_app imara ann '{"op":"edit_layer","id":3,"set":{"name":"Headline"}}' >/dev/null
in_app imara ann '{"op":"paint_tile","layer":1,"tx":3,"ty":0,"seed":5}' >/dev/null
for who in bo cy; do wait_for "${name[$who]}'s Imara window to show the layer Headline" layer_named "$who" Headline; done
seen "Imara: Ann renames a layer \"Headline\" and paints a tile; Bo's and Cy's windows show both" \
  "$(results_of 'saved|sync|tiles' imara)"

# --- 4. A clash: Bo is cut off while both rate the same photo.
say "Bo goes offline; Ann and Bo both change beach.jpg's rating; Bo comes back and the clash is settled"
stopping=${daemon_pid[bo]}
unset 'daemon_pid[bo]'
kill -INT "$stopping"
wait_for "Bo's daemon to stop" ended "$stopping"
wait_for "Bo's watch to end" ended "${watch_pid[bo]}"
in_app sorel bo '{"op":"edit","id":1,"rating":2}' >/dev/null
in_app sorel ann '{"op":"edit","id":1,"rating":5}' >/dev/null
wait_for "Ann's daemon to record her rating 5" events_hold ann '"saved"'
start_daemon bo
wait_for "Bo's daemon to come back online" bash -c "grep -c ' online as ' '$work/bo/daemon.log' | grep -qx 2"
start_watch bo
has_clash() { ask "$1" "{\"op\":\"clashes\",\"project\":\"${project[sorel]:0:8}\"}" | jq -e '.result | length >= 1'; }
wait_for "the rating clash to show in Bo's \"clashes\"" has_clash bo
clash=$(api bo "{\"op\":\"clashes\",\"project\":\"${project[sorel]:0:8}\"}")
seen "Bo's \"clashes\" lists beach.jpg's $(jq -r '.[0].fields | join(", ")' <<<"$clash"): $(jq -c '.[0].settings' <<<"$clash")" \
  "$(results_of saved sorel)|\"clashes\":[1-9]"
api bo "{\"op\":\"resolve\",\"project\":\"${project[sorel]:0:8}\",\"pick\":\"a\",\"clash\":$(jq '.[0].clash' <<<"$clash")}" >/dev/null
settled=$(in_app sorel bo '{"op":"photo","id":1}' | jq .photo.rating)
for who in ann cy; do wait_for "${name[$who]}'s catalog to show the settled rating $settled" rating_is "$who" "$settled"; done
no_clash() { ask "$1" "{\"op\":\"clashes\",\"project\":\"${project[sorel]:0:8}\"}" | jq -e '.result == []'; }
for who in "${people[@]}"; do wait_for "${name[$who]}'s \"clashes\" to be empty" no_clash "$who"; done
seen "Bo keeps his own side (\"resolve\", pick a): every catalog shows $settled stars, and everyone's \"clashes\" is empty" \
  "$(results_of 'saved|sync' sorel)"

# --- 5. Approval.
say "In a shared project that works by approval, Bo's work waits for Cy, who views and approves it"
project[review]=$(api ann '{"op":"create-project","name":"Brochure"}' | jq -r .project)
shared=$(api ann "{\"op\":\"share\",\"project\":\"${project[review]:0:8}\"}" | jq -r .shared)
api ann "{\"op\":\"invite\",\"project\":\"${project[review]:0:8}\",\"email\":\"bo@vantiro.test\"}" >/dev/null
api ann "{\"op\":\"invite\",\"project\":\"${project[review]:0:8}\",\"email\":\"cy@vantiro.test\",\"role\":\"approver\"}" >/dev/null
echo '{"title":{"kind":"lab.photo","lane":"develop","schema":1,"state":{"text":{"size":12}},"assets":[]}}' \
  >"$(app_json ann review)"
api ann "{\"op\":\"set\",\"project\":\"${project[review]:0:8}\",\"key\":\"title\",\"field\":\"text.size\",\"value\":14}" >/dev/null
for who in bo cy; do api "$who" "{\"op\":\"join-shared\",\"shared\":\"$shared\"}" >/dev/null; done
api ann "{\"op\":\"set-approver\",\"project\":\"${project[review]:0:8}\",\"account\":\"cy\"}" >/dev/null
for who in bo cy; do wait_for "${name[$who]}'s window to follow main (size 14)" toy_size "$who" review 14; done
api bo "{\"op\":\"set\",\"project\":\"${project[review]:0:8}\",\"key\":\"title\",\"field\":\"text.size\",\"value\":20}" >/dev/null
bo_pending() {
  ask cy "{\"op\":\"pending\",\"project\":\"${project[review]:0:8}\"}" | jq -e '.result.approver and ([.result.pending[] | select(.account == "bo")] | length == 1)'
}
wait_for "Bo's work in Cy's \"pending\"" bo_pending
summary=$(api cy "{\"op\":\"pending\",\"project\":\"${project[review]:0:8}\"}" | jq -c '.pending[0].changes')
for who in ann cy; do toy_size "$who" review 14 >/dev/null || fail "${name[$who]}'s window took Bo's work before approval"; done
seen "Cy's \"pending\" lists Bo's work: $summary; Ann's and Cy's windows still show main's 14" \
  "$(results_of saved review)|^cy .*\"pending\":\\[\\{"
api cy "{\"op\":\"view\",\"project\":\"${project[review]:0:8}\",\"member\":\"bo\"}" >/dev/null
wait_for "Cy's window to show Bo's size 20" toy_size cy review 20
api cy "{\"op\":\"view\",\"project\":\"${project[review]:0:8}\",\"show\":\"off\"}" >/dev/null
wait_for "Cy's window to be back on main (14)" toy_size cy review 14
seen "Cy looks at it (\"view\"): Cy's window shows 20, and back on main (\"off\") 14 again" "^cy .*$(results_of review review)"
api cy "{\"op\":\"approve\",\"project\":\"${project[review]:0:8}\",\"member\":\"bo\"}" >/dev/null
for who in "${people[@]}"; do wait_for "${name[$who]}'s window to show the approved main (20)" toy_size "$who" review 20; done
seen "Cy approves: main takes Bo's work and every device's window shows 20" "$(results_of 'synced|sync' review)"

# --- 6. Media.
say "Bo's catalog gets a preview of Ann's dunes.raw; Bo fetches its original, and his Cadra window gets the footage's proxy"
media_of() { ask "$1" "{\"op\":\"media\",\"project\":\"${project[$2]:0:8}\"}"; }
photo_waiting_none() { media_of bo sorel | jq -e '.result.photos == 2 and .result.waiting == 0'; }
wait_for "the dunes preview in Bo's catalog" photo_waiting_none
[[ -n $dunes_key ]] || dunes_key=$(media_of bo sorel | jq -r '.result.items[] | select(.name == "dunes.raw") | .key')
seen "Bo's \"media\": $(media_of bo sorel | jq -c '.result.items[] | select(.name == "dunes.raw") | {name, shown_from, original_mb}')"
api bo "{\"op\":\"fetch-original\",\"project\":\"${project[sorel]:0:8}\",\"key\":\"$dunes_key\"}" >/dev/null
original_ready() { grep '"original"' "$work/bo/events" | grep -q '"ready"'; }
wait_for "the dunes original to reach Bo" original_ready
seen "Bo's watch shows its progress: $(grep '"original"' "$work/bo/events" |
  jq -rs 'map(if .state == "downloading" then "\(.mb_done) of \(.mb_total) MB" else .state end) | join(", ")')" \
  "$(results_of original sorel)"
proxy_ready() {
  media_of bo cadra | jq -e '.result.files == 1 and .result.waiting == 0 and .result.items[0].shown_from == "proxy"' &&
    in_app cadra bo '{"op":"state"}' | jq -e '[.state.media[] | (.proxy // .path) | select(endswith("_proxy.mp4"))] | length == 1'
}
wait_for "the take1.mov proxy in Bo's Cadra window" proxy_ready
seen "Bo's watch shows the proxy's progress: $(grep '"media"' "$work/bo/events" | grep "${project[cadra]}" |
  jq -rs 'map(select(.files_ready != null) | "\(.files_ready) ready, \(.files_waiting) waiting, \(.mb_done // 0) MB") | join("; ")')"
seen "Bo's Cadra \"media\": $(media_of bo cadra | jq -c '.result.items[0] | {name, shown_from}'); his window's clip plays the proxy"

show_events
finished=1
echo
echo "The story is done."
if ((once)); then exit 0; fi
echo "Everything keeps running until Ctrl-C. Projects: toy ${project[toy]:0:8}, Sorel ${project[sorel]:0:8}," \
  "Cadra ${project[cadra]:0:8}, Imara ${project[imara]:0:8}, by approval ${project[review]:0:8}."
echo "To poke at a daemon, paste one of these lines into another terminal:"
for who in "${people[@]}"; do
  echo "  HOLVAN_HOME=${home[$who]} HOLVAN_API_PORT=${port[$who]} $holvand call --json '{\"op\":\"status\",\"project\":\"${project[toy]:0:8}\"}'"
done
echo "Its events: the same with \`watch\` for \`call --json …\`. To edit in an app as its user would:"
echo "  $sorel send --port ${sorel_test[ann]} --json '{\"op\":\"edit\",\"id\":1,\"rating\":3}'   # Ann's catalog"
echo "  $cadra send --port ${cadra_test[ann]} --json '{\"op\":\"state\"}'   # Ann's Cadra window"
echo "  $imara send --port ${imara_test[ann]} --json '{\"op\":\"paint_tile\",\"layer\":1,\"tx\":0,\"ty\":1,\"seed\":9}'   # Ann's Imara window"
echo "(Bo's test ports: Sorel ${sorel_test[bo]}, Cadra ${cadra_test[bo]}, Imara ${imara_test[bo]}; Cy's: ${sorel_test[cy]}, ${cadra_test[cy]}, ${imara_test[cy]})"
# From here on every event as it comes.
mkfifo "$work/live"
while IFS=' ' read -r who line; do show_event "$who" "$line"; done <"$work/live" &
pids+=($!)
tail -n "+$((events_shown + 1))" -f "$all_events" >"$work/live" &
pids+=($!)
wait $!
