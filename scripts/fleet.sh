#!/usr/bin/env bash
# Runs one credentials file as several fleetsim shard processes on this machine.
#
# Every display is one socket, and a process may hold no more open files than
# its hard limit, so a large file is split: shard I of N runs the entries whose
# 0-based position modulo N is I (the program does the selection from
# SHARD_INDEX/SHARD_COUNT; this script only starts the processes).
set -uo pipefail

prog=fleet
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
python=/usr/bin/python3

usage() {
  cat <<EOF
Usage: scripts/fleet.sh [--prefix] [CREDENTIALS_FILE]

Runs SHARD_COUNT fleetsim processes over one credentials file on this machine.
Each process gets SHARD_INDEX 0..SHARD_COUNT-1 and runs its share of the
entries; every other environment variable reaches it unchanged, except
METRICS_ADDRESS (below).

Options:
  --prefix      write every shard's output to this script's own stdout and
                stderr, each line prefixed with "[shard I] " (same as
                FLEET_PREFIX_OUTPUT=1)
  -h, --help    show this text

Environment:
  CREDENTIALS_FILE_LOCATION  credentials file when no argument is given
                             (default input.json)
  SHARD_COUNT                number of processes; default: as few as keep each
                             shard at or below 90 % of the hard open-file
                             limit (ulimit -Hn)
  FLEETSIM_BINARY            program to run (default: build/fleetsim in the
                             source tree)
  FLEET_OUTPUT_DIR           directory for shard-I.stdout and shard-I.stderr
                             (default: a new temporary directory, printed)
  FLEET_PREFIX_OUTPUT        1/true: as --prefix; 0/false: files (default)
  METRICS_ADDRESS            HOST:PORT (an IPv6 host in brackets: [::1]:9464);
                             shard I gets HOST:(PORT+I), and the addresses are
                             printed at start

SIGINT and SIGTERM are forwarded to every shard. The script returns once all
shards have ended. (Started in the background by another script, this one
inherits SIGINT as ignored and bash cannot trap it then; stop it with SIGTERM.)

Summary: when the shards wrote summary lines (STATS_INTERVAL or RUN_SECONDS),
the script prints one "fleet: summary: shards=K ..." line with the shards'
fields in their order, each the sum over the K shards that wrote one, except
elapsed_s, login_p50_ms and login_p99_ms, which are the largest of them (so the
percentiles are an upper bound, not the fleet's own). Shards without a summary
line are named in a warning.

Exit status: the worst status a shard ended with, from best to worst:
  0        every shard ended with 0 or by a signal this script forwarded
  3        a shard's RUN_SECONDS ended with displays offline
  1-128    a shard ended with any other status (the largest one wins)
  129-255  a shard ended by a signal this script did not forward: 128 + the
           signal's number (the largest one wins)
EOF
}

msg_fd=2
say() { printf '%s: %s\n' "$prog" "$*" >&"$msg_fd"; }
die() { printf '%s: %s\n' "$prog" "$*" >&2; exit 1; }
usage_error() { printf '%s: %s (see --help)\n' "$prog" "$*" >&2; exit 2; }

parse_flag() {  # name value -> 0/1
  case "$2" in
    1|true) echo 1 ;;
    ''|0|false) echo 0 ;;
    *) usage_error "$1 must be 1, true, 0 or false, not '$2'" ;;
  esac
}

prefix=$(parse_flag FLEET_PREFIX_OUTPUT "${FLEET_PREFIX_OUTPUT:-}") || exit $?
positional=()
while [ $# -gt 0 ]; do
  case "$1" in
    -h|--help) usage; exit 0 ;;
    --prefix) prefix=1 ;;
    --) shift; positional+=("$@"); break ;;
    -?*) usage_error "unknown option '$1'" ;;
    *) positional+=("$1") ;;
  esac
  shift
done
[ ${#positional[@]} -le 1 ] || usage_error "expected at most one credentials file, got ${#positional[@]} arguments"

creds=${positional[0]:-${CREDENTIALS_FILE_LOCATION:-}}
# The program itself reads an empty CREDENTIALS_FILE_LOCATION as its default.
[ -n "$creds" ] || creds=input.json

binary=${FLEETSIM_BINARY:-$root/build/fleetsim}
[ -f "$binary" ] && [ -x "$binary" ] ||
  die "fleetsim binary '$binary' is missing or not executable (build it, or set FLEETSIM_BINARY)"
[ -x "$python" ] || die "$python is needed to read the credentials file (scripts/install-deps.sh installs it)"

# Counts the entries and validates the file the way a shard would, so that a
# broken file is reported once here instead of by every shard.
count_entries_py='
import json, sys
path = sys.argv[1]
def no_constant(name):
    raise ValueError(name + " is not a JSON value")
try:
    with open(path, "rb") as f:
        raw = f.read()
except OSError as e:
    sys.exit("fleet: cannot read credentials file %s: %s" % (path, e.strerror))
try:
    data = json.loads(raw, parse_constant=no_constant)
except (ValueError, UnicodeDecodeError) as e:
    sys.exit("fleet: credentials file %s is not valid JSON: %s" % (path, e))
if data is None:
    data = []
if not isinstance(data, list):
    sys.exit("fleet: credentials file %s must hold a JSON array of accounts, not a JSON %s"
             % (path, {dict: "object", str: "string", bool: "boolean"}.get(type(data), "number")))
print(len(data))
'
entries=$("$python" -c "$count_entries_py" "$creds") || exit 1

hard_limit=$(ulimit -Hn)
per_shard_cap=0  # 0: no limit
if [ "$hard_limit" != unlimited ]; then
  # 10 % stays free for what is not a display: standard streams, event-loop
  # descriptors, the random source, DNS look-ups.
  per_shard_cap=$((hard_limit * 9 / 10))
  [ $per_shard_cap -ge 1 ] || die "the hard open-file limit ($hard_limit) leaves no room for a display"
fi

if [ -n "${SHARD_COUNT:-}" ]; then
  [[ "$SHARD_COUNT" =~ ^[0-9]{1,9}$ ]] && [ $((10#$SHARD_COUNT)) -ge 1 ] ||
    die "SHARD_COUNT must be a whole number from 1 to 999999999, not '$SHARD_COUNT'"
  shards=$((10#$SHARD_COUNT))
elif [ $per_shard_cap -eq 0 ] || [ "$entries" -eq 0 ]; then
  shards=1
else
  shards=$(((entries + per_shard_cap - 1) / per_shard_cap))
fi
largest=$(((entries + shards - 1) / shards))
if [ $per_shard_cap -gt 0 ] && [ $largest -gt $per_shard_cap ]; then
  say "warning: a shard holds up to $largest entries, more than 90 % of the hard open-file limit $hard_limit; some displays may fail to connect"
fi

# Every shard serves its own metrics endpoint, so each needs a port of its own:
# shard I listens on PORT+I. Checked before anything starts or is created.
metrics_host="" metrics_port=""
if [ -n "${METRICS_ADDRESS:-}" ]; then
  if [[ "$METRICS_ADDRESS" =~ ^(\[[0-9A-Fa-f:.]*:[0-9A-Fa-f:.]*(%[A-Za-z0-9_.-]+)?\]|[A-Za-z0-9_.-]+):([0-9]+)$ ]]; then
    metrics_host=${BASH_REMATCH[1]}
    metrics_port=${BASH_REMATCH[3]}
  else
    die "METRICS_ADDRESS must be HOST:PORT (an IPv6 address in brackets, as in [::1]:9464), not '$METRICS_ADDRESS'"
  fi
  [[ "$metrics_port" =~ ^[1-9][0-9]{0,4}$ ]] && [ "$metrics_port" -le 65535 ] ||
    die "METRICS_ADDRESS $METRICS_ADDRESS: the port must be a whole number from 1 to 65535 without leading zeros"
  [ $((metrics_port + shards - 1)) -le 65535 ] ||
    die "METRICS_ADDRESS $METRICS_ADDRESS: $shards shards need the ports $metrics_port to $((metrics_port + shards - 1)), above 65535; choose a port of at most $((65536 - shards))"
fi
metrics_address_of() {  # shard index -> its METRICS_ADDRESS
  printf '%s:%d' "$metrics_host" $((metrics_port + $1))
}

work_dir=""
cleanup() { [ -z "$work_dir" ] || rm -rf "$work_dir"; }
trap cleanup EXIT

if [ "$prefix" = 1 ]; then
  work_dir=$(mktemp -d "${TMPDIR:-/tmp}/fleetsim-fleet.XXXXXX") || die "cannot create a temporary directory"
  out_dir=$work_dir
else
  if [ -n "${FLEET_OUTPUT_DIR:-}" ]; then
    out_dir=$FLEET_OUTPUT_DIR
    mkdir -p -- "$out_dir" || die "cannot create output directory '$out_dir'"
    # A second run into the same directory would truncate the first run's logs.
    for ((i = 0; i < shards; i++)); do
      for stream in stdout stderr; do
        [ ! -e "$out_dir/shard-$i.$stream" ] ||
          die "output directory '$out_dir' already holds shard-$i.$stream; choose another FLEET_OUTPUT_DIR or remove the old files"
      done
    done
  else
    out_dir=$(mktemp -d "${TMPDIR:-/tmp}/fleetsim-fleet.XXXXXX") || die "cannot create an output directory"
  fi
  [ -w "$out_dir" ] || die "output directory '$out_dir' is not writable"
fi

# In prefix mode one process reads every shard's output from named pipes and
# writes whole lines, so lines of different shards never interleave, however
# long they are. The script's own messages go through it too (unprefixed).
mux_py='
import os, re, selectors, signal, sys
# The script forwards signals and waits for the shards; this process ends when
# every writer has closed its pipe, after the last line is out.
signal.signal(signal.SIGINT, signal.SIG_IGN)
signal.signal(signal.SIGTERM, signal.SIG_IGN)
work, count = sys.argv[1], int(sys.argv[2])
# The last summary line of each shard log is kept in shard-I.summary for the
# script, which adds them up once every shard has ended.
summary_line = re.compile(rb"^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} summary: ")
sources = [("launcher", b"", 2, None)]
for i in range(count):
    tag = ("[shard %d] " % i).encode()
    sources += [("shard-%d.stdout" % i, tag, 1, None), ("shard-%d.stderr" % i, tag, 2, i)]
sel = selectors.DefaultSelector()
partial = {}
summaries = {}
def write_all(fd, data):
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view):]
def emit(fd, tag, data, shard):
    lines = data.split(b"\n")
    write_all(fd, b"".join(tag + line + b"\n" for line in lines))
    if shard is not None and b" summary: " in data:
        for line in reversed(lines):
            if summary_line.match(line):
                summaries[shard] = line
                break
# Opened in the order the script and the shards open their ends.
for name, tag, out, shard in sources:
    fd = os.open(os.path.join(work, name), os.O_RDONLY)
    sel.register(fd, selectors.EVENT_READ, (tag, out, shard))
    partial[fd] = bytearray()
while sel.get_map():
    for key, _ in sel.select():
        tag, out, shard = key.data
        buf = partial[key.fd]
        chunk = os.read(key.fd, 65536)
        if not chunk:
            if buf:
                emit(out, tag, bytes(buf), shard)
            sel.unregister(key.fd)
            os.close(key.fd)
            continue
        end = chunk.rfind(b"\n")
        if end < 0:
            buf += chunk
            continue
        complete = bytes(buf) + chunk[:end]
        buf[:] = chunk[end + 1:]
        emit(out, tag, complete, shard)
for shard, line in summaries.items():
    with open(os.path.join(work, "shard-%d.summary" % shard), "wb") as f:
        f.write(line + b"\n")
'
# Adds up the shards' summary lines (the last one in each shard's file, in shard
# order): every field is summed except the run length and the login-time
# percentiles, which take the largest value; fields this script does not know
# are summed too, in the order the shards wrote them.
summary_py='
import os, re, sys
from decimal import Decimal
LARGEST = {"elapsed_s", "login_p50_ms", "login_p99_ms"}
summary_line = re.compile(rb"^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} summary: (.*?)\r?$")
field = re.compile(r"^([a-z][a-z0-9_]*)=(\S+)$")
number = re.compile(r"^[0-9]+(\.[0-9]+)?$")
expected, folder, suffix, count = sys.argv[1] == "1", sys.argv[2], sys.argv[3], int(sys.argv[4])
paths = [os.path.join(folder, "shard-%d.%s" % (i, suffix)) for i in range(count)]
def say(text):
    sys.stderr.write("fleet: " + text + "\n")
def shard_list(shards):
    return ("shard " if len(shards) == 1 else "shards ") + ", ".join(map(str, shards))
def last_summary(path):
    last = None
    try:
        with open(path, "rb") as f:
            for line in f:
                if b" summary: " in line:
                    m = summary_line.match(line.rstrip(b"\n"))
                    if m:
                        last = m.group(1)
    except FileNotFoundError:
        pass
    except OSError as e:
        say("warning: cannot read %s: %s" % (path, e.strerror))
    return last
def parse(text):
    fields = {}
    for token in text.decode("utf-8", "replace").split():
        m = field.match(token)
        if not m or m.group(1) in fields or (m.group(1) not in LARGEST and not number.match(m.group(2))):
            raise ValueError(token)
        fields[m.group(1)] = m.group(2)
    if not fields:
        raise ValueError("no fields")
    return fields
covered, uncovered = [], []
for shard, path in enumerate(paths):
    text = last_summary(path)
    if text is None:
        uncovered.append(shard)
        continue
    try:
        covered.append((shard, parse(text)))
    except ValueError as e:
        say("warning: the summary line of shard %d cannot be read (at %r); it is left out" % (shard, str(e)))
        uncovered.append(shard)
if not covered:
    if expected:
        say("warning: no shard wrote a summary line")
    sys.exit(0)
order = []
for _, fields in covered:
    order += [name for name in fields if name not in order]
for shard, fields in covered:
    lacking = [name for name in order if name not in fields]
    if lacking:
        say("warning: the summary line of shard %d has no %s; %s the other shards only" % (
            shard, ", ".join(lacking), "that total covers" if len(lacking) == 1 else "those totals cover"))
out = []
for name in order:
    values = [fields[name] for _, fields in covered if name in fields]
    if name in LARGEST:
        numeric = [v for v in values if number.match(v)]
        value = max(numeric, key=Decimal) if numeric else values[0]
    elif all("." not in v for v in values):
        value = str(sum(int(v) for v in values))
    else:
        value = str(sum(Decimal(v) for v in values))
    out.append("%s=%s" % (name, value))
if uncovered:
    say("warning: no summary line from %s; the summary covers %d of %d shards"
        % (shard_list(uncovered), len(covered), len(paths)))
say("summary: shards=%d %s" % (len(covered), " ".join(out)))
'

mux_pid=""
if [ "$prefix" = 1 ]; then
  mkfifo "$work_dir/launcher" || die "cannot create pipes in '$work_dir'"
  for ((i = 0; i < shards; i++)); do
    mkfifo "$work_dir/shard-$i.stdout" "$work_dir/shard-$i.stderr" || die "cannot create pipes in '$work_dir'"
  done
  "$python" -c "$mux_py" "$work_dir" "$shards" &
  mux_pid=$!
  exec {msg_fd}>"$work_dir/launcher"
else
  say "shard output in $out_dir"
fi

say "$shards shard(s) over $entries entries of $creds, up to $largest per shard (hard open-file limit $hard_limit)"
if [ -n "$metrics_port" ]; then
  for ((i = 0; i < shards; i++)); do
    say "shard $i metrics at http://$(metrics_address_of $i)/metrics"
  done
fi

declare -A index_of=()    # pid -> shard index, for shards still running
declare -A signalled=()   # pid -> 1 once a signal was forwarded to it
received=()               # signals forwarded so far

forward() {
  received+=("$1")
  say "forwarding SIG$1 to ${#index_of[@]} running shard(s)"
  local pid
  for pid in "${!index_of[@]}"; do
    kill -s "$1" "$pid" 2>/dev/null
    signalled[$pid]=1
  done
}
trap 'forward INT' INT
trap 'forward TERM' TERM

for ((i = 0; i < shards; i++)); do
  shard_env=()
  [ -z "$metrics_port" ] || shard_env+=("METRICS_ADDRESS=$(metrics_address_of $i)")
  # A non-interactive shell starts background commands with SIGINT ignored;
  # env resets it so that a forwarded SIGINT stops the shard.
  if [ "$prefix" = 1 ]; then
    SHARD_COUNT=$shards SHARD_INDEX=$i CREDENTIALS_FILE_LOCATION=$creds \
      env --default-signal=INT "${shard_env[@]}" "$binary" \
      >"$work_dir/shard-$i.stdout" 2>"$work_dir/shard-$i.stderr" {msg_fd}>&- &
  else
    SHARD_COUNT=$shards SHARD_INDEX=$i CREDENTIALS_FILE_LOCATION=$creds \
      env --default-signal=INT "${shard_env[@]}" "$binary" \
      >"$out_dir/shard-$i.stdout" 2>"$out_dir/shard-$i.stderr" &
  fi
  index_of[$!]=$i
done
# A signal that came while the shards were being started missed the later ones.
if [ ${#received[@]} -gt 0 ]; then
  for pid in "${!index_of[@]}"; do
    [ -n "${signalled[$pid]:-}" ] || kill -s "${received[-1]}" "$pid" 2>/dev/null
  done
fi

by_forwarded_signal() {  # status -> 0 when the status is death by a forwarded signal
  local sig
  for sig in "${received[@]}"; do
    [ "$1" -eq $((128 + $(kill -l "$sig"))) ] && return 0
  done
  return 1
}

# The launcher's status is the worst of the shards': a shard that ended by the
# signal the launcher forwarded ended as asked, a run that ended with displays
# offline (3) is a failed test but a working fleet, any other exit status is a
# fault of the run, and a death by some other signal (a crash, the OOM killer)
# is the worst. Within one class the larger status wins, so the result does
# not depend on the order the shards ended in.
worst_status=0
worst_class=0
shard_ended() {  # pid status
  local i=${index_of[$1]}
  unset "index_of[$1]"
  local how="with status $2"
  [ "$2" -gt 128 ] && how="by SIG$(kill -l $(($2 - 128)))"
  say "shard $i (pid $1) ended $how"
  local class=0
  if [ "$2" -eq 0 ] || by_forwarded_signal "$2"; then
    class=0
  elif [ "$2" -eq 3 ]; then
    class=1
  elif [ "$2" -le 128 ]; then
    class=2
  else
    class=3
  fi
  if [ $class -gt $worst_class ] || { [ $class -eq $worst_class ] && [ $class -gt 0 ] && [ "$2" -gt $worst_status ]; }; then
    worst_class=$class
    worst_status=$2
  fi
}
# A shard is found ended by polling rather than by `wait -n`: bash moves a
# finished background job out of its job table whenever it waits for some
# other child (a command substitution, the relay, a sleep), and `wait -n`
# then never reports it, while a wait on its pid still returns its status.
# kill -0 fails once bash has reaped the shard, which it does on SIGCHLD
# during any wait.
reap_finished() {
  local pid
  for pid in "${!index_of[@]}"; do
    if ! kill -0 "$pid" 2>/dev/null; then
      wait "$pid"
      shard_ended "$pid" $?
    fi
  done
}
while [ ${#index_of[@]} -gt 0 ]; do
  reap_finished
  [ ${#index_of[@]} -gt 0 ] || break
  # Interrupted at once by a signal, whose trap forwards it.
  sleep 0.1 &
  wait $!
done
say "all $shards shard(s) ended"

if [ -n "$mux_pid" ]; then
  exec {msg_fd}>&-
  msg_fd=2
  # Let the last lines drain; a signal now is forwarded to no one.
  mux_status=""
  while [ -z "$mux_status" ]; do
    wait "$mux_pid"
    status=$?
    kill -0 "$mux_pid" 2>/dev/null || mux_status=$status
  done
  [ "$mux_status" -eq 0 ] || say "output relay ended with status $mux_status; some shard output may be missing"
fi

# A shard writes its summary when STATS_INTERVAL or RUN_SECONDS is set; then
# one that wrote none is worth a warning. Without them nothing is printed.
summaries_expected=0
[ -z "${STATS_INTERVAL:-}${RUN_SECONDS:-}" ] || summaries_expected=1
if [ "$prefix" = 1 ]; then
  summary_source=("$work_dir" summary)  # the relay's copies of the lines
else
  summary_source=("$out_dir" stderr)
fi
"$python" -c "$summary_py" "$summaries_expected" "${summary_source[@]}" "$shards" ||
  say "warning: adding up the shards' summary lines failed"
exit $worst_status
