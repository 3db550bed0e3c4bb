# Tests of scripts/fleet.sh with a stand-in for the fleetsim binary.
#
# The stand-in reports its shard settings as one JSON line on a pipe the test
# owns (STUB_REPORT_FD), so every wait is on an event, under a deadline.
import argparse
import json
import os
import re
import resource
import select
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
LAUNCHER = os.path.join(ROOT, "scripts", "fleet.sh")
DEADLINE = 20.0  # seconds for any one wait

STUB = r'''#!/usr/bin/python3
import json, os, signal, sys
# Python turns a SIGINT it did not find ignored into KeyboardInterrupt; act
# like a C program instead, and keep an inherited "ignored" as it is.
if signal.getsignal(signal.SIGINT) is signal.default_int_handler:
    signal.signal(signal.SIGINT, signal.SIG_DFL)
index = int(os.environ["SHARD_INDEX"])
report_fd = int(os.environ["STUB_REPORT_FD"])
def report(**fields):
    os.write(report_fd, (json.dumps(fields) + "\n").encode())
os.write(1, b"stdout of shard %d\n" % index)
os.write(2, b"stderr of shard %d\n" % index)
# Long lines written in small pieces: relayed piece by piece, they would
# interleave with other shards' pieces.
line = bytes([ord("a") + index]) * int(os.environ.get("STUB_LINE_LENGTH", "0")) + b"\n"
for _ in range(int(os.environ.get("STUB_LONG_LINES", "0"))):
    for start in range(0, len(line), 997):
        os.write(1, line[start:start + 997])
report(index=index, count=int(os.environ["SHARD_COUNT"]), pid=os.getpid(),
       credentials=os.environ.get("CREDENTIALS_FILE_LOCATION"),
       passthrough=os.environ.get("STUB_PASSTHROUGH"), metrics=os.environ.get("METRICS_ADDRESS"))
# The log lines the program writes as it ends (stats, summary), written when
# the stand-in ends, by its exit status or by a signal.
last_log = os.environ.get("STUB_LOG_%d" % index, "").encode()
def end_by_signal(signum):
    os.write(2, last_log)
    if signum != signal.SIGKILL:  # whose action cannot be set
        signal.signal(signum, signal.SIG_DFL)
    os.kill(os.getpid(), signum)
    signal.pause()
# A number is the exit status; a signal name ends the stand-in by that signal.
exit_code = os.environ.get("STUB_EXIT_%d" % index)
if exit_code is not None:
    if exit_code.startswith("SIG"):
        end_by_signal(getattr(signal, exit_code))
    os.write(2, last_log)
    sys.exit(int(exit_code))
if os.environ.get("STUB_LINGER") == str(index):
    # Outlives the forwarded signal until the test sends SIGUSR1.
    def on_signal(signum, frame):
        report(index=index, event="signal", signum=signum)
    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    signal.signal(signal.SIGUSR1, lambda signum, frame: sys.exit(0))
elif last_log:
    for signum in (signal.SIGTERM, signal.SIGINT):
        signal.signal(signum, lambda signum, frame: end_by_signal(signum))
while True:
    signal.pause()
'''


class Fleet:
    """One launcher run: its output collected by threads, the stubs' reports on a pipe."""

    def __init__(self, test, args=(), env=None, hard_open_files=None, cwd=None):
        self.reports_r, reports_w = os.pipe()
        full_env = dict(os.environ)
        for name in ("SHARD_COUNT", "SHARD_INDEX", "JOB_COMPLETION_INDEX", "CREDENTIALS_FILE_LOCATION",
                     "FLEET_OUTPUT_DIR", "FLEET_PREFIX_OUTPUT", "METRICS_ADDRESS", "STATS_INTERVAL",
                     "RUN_SECONDS"):
            full_env.pop(name, None)
        # TMPDIR: the default output directories end up in the test's own.
        full_env.update(FLEETSIM_BINARY=test.stub, STUB_REPORT_FD=str(reports_w), TMPDIR=test.dir)
        full_env.update(env or {})

        def limit():
            if hard_open_files is not None:
                resource.setrlimit(resource.RLIMIT_NOFILE, (hard_open_files, hard_open_files))

        self.proc = subprocess.Popen(["bash", LAUNCHER, *args], env=full_env, cwd=cwd or test.dir,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, pass_fds=(reports_w,),
                                     start_new_session=True, preexec_fn=limit)
        os.close(reports_w)
        self.pending = b""
        self.out = {"stdout": bytearray(), "stderr": bytearray()}
        self.changed = threading.Condition()
        self.readers = [threading.Thread(target=self._drain, args=(name, getattr(self.proc, name)), daemon=True)
                        for name in self.out]
        for reader in self.readers:
            reader.start()
        test.addCleanup(self.kill)

    def _drain(self, name, stream):
        for chunk in iter(lambda: stream.read1(65536), b""):
            with self.changed:
                self.out[name] += chunk
                self.changed.notify_all()

    def kill(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
        self.proc.wait(timeout=DEADLINE)
        for reader in self.readers:
            reader.join(timeout=DEADLINE)
        self.proc.stdout.close()
        self.proc.stderr.close()
        os.close(self.reports_r)

    def reports(self, n):
        """The next n report lines of the stubs, or a failure at the deadline."""
        lines = []
        end = time.monotonic() + DEADLINE
        while len(lines) < n:
            while b"\n" in self.pending and len(lines) < n:
                line, self.pending = self.pending.split(b"\n", 1)
                lines.append(json.loads(line))
            if len(lines) == n:
                break
            ready, _, _ = select.select([self.reports_r], [], [], max(0, end - time.monotonic()))
            if not ready:
                raise AssertionError("waited %ss for %d shard reports, got %s; launcher stderr:\n%s"
                                     % (DEADLINE, n, lines, self.text("stderr")))
            chunk = os.read(self.reports_r, 65536)
            if not chunk:
                raise AssertionError("shards stopped before %d reports, got %s; launcher stderr:\n%s"
                                     % (n, lines, self.text("stderr")))
            self.pending += chunk
        return lines

    def remaining_reports(self):
        """Every report left once the launcher and all shards have ended."""
        data = self.pending
        for chunk in iter(lambda: os.read(self.reports_r, 65536), b""):
            data += chunk
        self.pending = b""
        return [json.loads(l) for l in data.splitlines()]

    def text(self, name):
        with self.changed:
            return self.out[name].decode(errors="replace")

    def await_stderr(self, pattern):
        with self.changed:
            if not self.changed.wait_for(lambda: re.search(pattern, self.out["stderr"].decode(errors="replace"),
                                                           re.M), timeout=DEADLINE):
                raise AssertionError("launcher never wrote /%s/ on stderr:\n%s" % (pattern, self.text("stderr")))

    def signal(self, signum):
        os.kill(self.proc.pid, signum)

    def finish(self):
        """The launcher's exit status, once it has ended by itself."""
        try:
            status = self.proc.wait(timeout=DEADLINE)
        except subprocess.TimeoutExpired:
            raise AssertionError("launcher still running after %ss; stderr:\n%s" % (DEADLINE, self.text("stderr")))
        for reader in self.readers:
            reader.join(timeout=DEADLINE)
        return status


class LauncherTest(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.dir = tmp.name
        self.stub = os.path.join(self.dir, "fleetsim-stub")
        with open(self.stub, "w") as f:
            f.write(STUB)
        os.chmod(self.stub, 0o755)

    def credentials(self, content, name="input.json"):
        path = os.path.join(self.dir, name)
        with open(path, "w") as f:
            f.write(content if isinstance(content, str) else json.dumps(content))
        return path

    def accounts(self, n, name="input.json"):
        return self.credentials([{"username": "d%d" % i, "password": "p", "host": "h", "port": 5222}
                                 for i in range(n)], name)

    def test_default_shard_count_keeps_each_shard_within_90_percent_of_the_hard_limit(self):
        cases = [  # entries, hard open-file limit, shards
            (0, 100, 1), (1, 100, 1), (90, 100, 1), (91, 100, 2), (180, 100, 2), (181, 100, 3),
            (30000, 20000, 2),
        ]
        for entries, hard, shards in cases:
            with self.subTest(entries=entries, hard_limit=hard):
                path = self.accounts(entries, "c%d-%d.json" % (entries, hard))
                fleet = Fleet(self, [path], hard_open_files=hard)
                got = fleet.reports(shards)
                self.assertEqual(sorted(r["index"] for r in got), list(range(shards)))
                self.assertEqual({r["count"] for r in got}, {shards})
                fleet.signal(signal.SIGTERM)
                self.assertEqual(fleet.finish(), 0)
                self.assertEqual(fleet.remaining_reports(), [], "more shards started than %d" % shards)
        with self.subTest(content="null"):
            self.credentials("null")  # the program reads null as an empty fleet
            fleet = Fleet(self)
            self.assertEqual(fleet.reports(1)[0]["count"], 1)

    def test_shards_get_their_index_the_file_and_the_rest_of_the_environment(self):
        path = self.accounts(5, "fleet.json")
        out_dir = os.path.join(self.dir, "out")
        fleet = Fleet(self, ["fleet.json"], env={
            "SHARD_COUNT": "3", "SHARD_INDEX": "7", "JOB_COMPLETION_INDEX": "5",
            "CREDENTIALS_FILE_LOCATION": "other.json", "STUB_PASSTHROUGH": "kept as is",
            "FLEET_OUTPUT_DIR": out_dir})
        got = sorted(fleet.reports(3), key=lambda r: r["index"])
        self.assertEqual([(r["index"], r["count"]) for r in got], [(0, 3), (1, 3), (2, 3)])
        self.assertEqual({r["credentials"] for r in got}, {"fleet.json"})  # the argument wins
        self.assertEqual({r["passthrough"] for r in got}, {"kept as is"})
        fleet.signal(signal.SIGTERM)
        self.assertEqual(fleet.finish(), 0)
        self.assertTrue(os.path.exists(path))
        for i in range(3):
            for stream in ("stdout", "stderr"):
                with open(os.path.join(out_dir, "shard-%d.%s" % (i, stream))) as f:
                    self.assertEqual(f.read(), "%s of shard %d\n" % (stream, i))
        self.assertEqual(fleet.text("stdout"), "")

    def test_default_output_directory_is_new_and_printed(self):
        self.accounts(2)
        fleet = Fleet(self, env={"SHARD_COUNT": "2", "CREDENTIALS_FILE_LOCATION": ""})  # empty: input.json
        self.assertEqual(len(fleet.reports(2)), 2)
        fleet.signal(signal.SIGTERM)
        self.assertEqual(fleet.finish(), 0)
        printed = re.search(r"^fleet: shard output in (\S+)$", fleet.text("stderr"), re.M)
        self.assertIsNotNone(printed, fleet.text("stderr"))
        self.assertTrue(printed.group(1).startswith(self.dir))
        self.assertEqual(sorted(os.listdir(printed.group(1))),
                         ["shard-0.stderr", "shard-0.stdout", "shard-1.stderr", "shard-1.stdout"])

    def test_signal_is_forwarded_and_the_launcher_waits_for_every_shard(self):
        for signum in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=signum.name):
                self.accounts(3)
                fleet = Fleet(self, env={"SHARD_COUNT": "3", "STUB_LINGER": "1"})
                pids = {r["index"]: r["pid"] for r in fleet.reports(3)}
                fleet.signal(signum)
                self.assertEqual(fleet.reports(1), [{"index": 1, "event": "signal", "signum": signum}])
                name = signum.name
                fleet.await_stderr(r"^fleet: shard 0 \(pid %d\) ended by %s$" % (pids[0], name))
                fleet.await_stderr(r"^fleet: shard 2 \(pid %d\) ended by %s$" % (pids[2], name))
                self.assertIsNone(fleet.proc.poll(), "the launcher ended while shard 1 was running")
                os.kill(pids[1], signal.SIGUSR1)
                self.assertEqual(fleet.finish(), 0)
                err = fleet.text("stderr")
                self.assertIn("fleet: shard 1 (pid %d) ended with status 0\n" % pids[1], err)
                self.assertTrue(err.endswith("fleet: all 3 shard(s) ended\n"), err)

    def test_exit_status_is_the_worst_shard_status_and_the_forwarded_signal_is_clean(self):
        # Worst first: a signal the launcher did not forward, any other exit
        # status, 3 (displays offline at the end of the run), then 0 or the
        # forwarded signal; within a class the larger status. Every case gives
        # the same status whichever shard ends first.
        cases = [  # stub endings by shard (exit status or signal), signal sent after they reported, launcher status
            ({"STUB_EXIT_0": "0", "STUB_EXIT_1": "0"}, None, 0),
            ({"STUB_EXIT_0": "0", "STUB_EXIT_1": "5"}, None, 5),
            ({"STUB_EXIT_1": "3"}, signal.SIGTERM, 3),
            ({"STUB_EXIT_1": "0"}, signal.SIGINT, 0),
            ({"STUB_EXIT_0": "4", "STUB_EXIT_1": "3"}, None, 4),
            ({"STUB_EXIT_0": "3", "STUB_EXIT_1": "1"}, None, 1),
            ({"STUB_EXIT_0": "5", "STUB_EXIT_1": "1"}, None, 5),
            ({"STUB_EXIT_0": "3", "STUB_EXIT_1": "3"}, None, 3),
            ({"STUB_EXIT_0": "3", "STUB_EXIT_1": "SIGKILL"}, None, 128 + signal.SIGKILL),
            ({"STUB_EXIT_0": "SIGUSR2", "STUB_EXIT_1": "SIGKILL"}, None, 128 + signal.SIGUSR2),
            # SIGTERM is clean only when it is the signal the launcher forwarded.
            ({"STUB_EXIT_0": "4", "STUB_EXIT_1": "SIGTERM"}, None, 128 + signal.SIGTERM),
            ({"STUB_EXIT_1": "SIGINT"}, signal.SIGTERM, 128 + signal.SIGINT),
        ]
        self.accounts(3)
        for exits, signum, status in cases:
            with self.subTest(exits=exits, signal=signum):
                fleet = Fleet(self, env={"SHARD_COUNT": "2", **exits})
                fleet.reports(2)
                if signum is not None:
                    for i in range(2):
                        if "STUB_EXIT_%d" % i in exits:
                            fleet.await_stderr(r"^fleet: shard %d .* ended (with status|by)" % i)
                    fleet.signal(signum)
                self.assertEqual(fleet.finish(), status, fleet.text("stderr"))

    def test_prefixed_output_keeps_every_line_whole(self):
        self.accounts(3)
        length, lines = 100_000, 20
        for how in ({"args": ["--prefix"]}, {"env": {"FLEET_PREFIX_OUTPUT": "1"}}):
            with self.subTest(**how):
                env = {"SHARD_COUNT": "3", "STUB_LONG_LINES": str(lines), "STUB_LINE_LENGTH": str(length),
                       **how.get("env", {})}
                fleet = Fleet(self, how.get("args", []), env=env)
                fleet.reports(3)
                fleet.signal(signal.SIGTERM)
                self.assertEqual(fleet.finish(), 0)
                out = fleet.text("stdout")
                self.assertTrue(out.endswith("\n"))
                seen = {i: [] for i in range(3)}
                for line in out[:-1].split("\n"):
                    m = re.fullmatch(r"\[shard (\d)\] (.*)", line)
                    self.assertIsNotNone(m, "unprefixed or mixed line: %r" % line[:80])
                    seen[int(m.group(1))].append(m.group(2))
                for i, got in seen.items():
                    self.assertEqual(got, ["stdout of shard %d" % i] + [chr(ord("a") + i) * length] * lines,
                                     "shard %d's lines arrived changed" % i)
                err = fleet.text("stderr").splitlines()
                for i in range(3):
                    self.assertIn("[shard %d] stderr of shard %d" % (i, i), err)
                self.assertTrue(all(l.startswith(("[shard ", "fleet: ")) for l in err), err)
                self.assertEqual(err[-1], "fleet: all 3 shard(s) ended")

    def test_bad_input_is_refused_before_any_shard_starts(self):
        self.accounts(2)
        self.credentials("{", "broken.json")
        self.credentials({"username": "x"}, "object.json")
        self.credentials("", "empty.json")
        taken = os.path.join(self.dir, "taken")
        os.mkdir(taken)
        with open(os.path.join(taken, "shard-0.stdout"), "w") as f:
            f.write("earlier run\n")
        cases = [  # arguments, environment, status, message on stderr
            (["--bogus"], {}, 2, "unknown option '--bogus'"),
            (["a.json", "b.json"], {}, 2, "expected at most one credentials file, got 2 arguments"),
            (["missing.json"], {}, 1, "cannot read credentials file missing.json: No such file or directory"),
            (["broken.json"], {}, 1, "credentials file broken.json is not valid JSON"),
            (["empty.json"], {}, 1, "credentials file empty.json is not valid JSON"),
            (["object.json"], {}, 1, "must hold a JSON array of accounts, not a JSON object"),
            ([], {"SHARD_COUNT": "0"}, 1, "SHARD_COUNT must be a whole number"),
            ([], {"SHARD_COUNT": "two"}, 1, "SHARD_COUNT must be a whole number"),
            ([], {"FLEETSIM_BINARY": "/nonexistent/fleetsim"}, 1,
             "fleetsim binary '/nonexistent/fleetsim' is missing or not executable"),
            ([], {"FLEET_PREFIX_OUTPUT": "yes"}, 2, "FLEET_PREFIX_OUTPUT must be 1, true, 0 or false"),
            ([], {"FLEET_OUTPUT_DIR": taken}, 1, "already holds shard-0.stdout"),
        ]
        # A refused METRICS_ADDRESS leaves no output directory behind either.
        unmade = os.path.join(self.dir, "unmade")
        form = "METRICS_ADDRESS must be HOST:PORT (an IPv6 address in brackets, as in [::1]:9464), not '%s'"
        port = "METRICS_ADDRESS %s: the port must be a whole number from 1 to 65535 without leading zeros"
        for address, message in [
            ("127.0.0.1", form), ("127.0.0.1:", form), (":9464", form), ("::1:9464", form),
            ("[::1]9464", form), ("[]:9464", form), ("[host]:9464", form), ("my host:9464", form),
            ("127.0.0.1:9464 ", form), ("127.0.0.1:+9464", form), ("127.0.0.1:-1", form),
            ("127.0.0.1:0", port), ("127.0.0.1:65536", port), ("127.0.0.1:09464", port),
            ("[::1]:99999999999999999999", port),
        ]:
            cases.append(([], {"METRICS_ADDRESS": address, "FLEET_OUTPUT_DIR": unmade}, 1, message % address))
        cases.append(([], {"METRICS_ADDRESS": "127.0.0.1:65534", "SHARD_COUNT": "3", "FLEET_OUTPUT_DIR": unmade}, 1,
                      "METRICS_ADDRESS 127.0.0.1:65534: 3 shards need the ports 65534 to 65536, above 65535; "
                      "choose a port of at most 65533"))
        for args, env, status, message in cases:
            with self.subTest(args=args, env=env):
                fleet = Fleet(self, args, env=env)
                self.assertEqual(fleet.finish(), status, fleet.text("stderr"))
                self.assertIn(message, fleet.text("stderr"))
                self.assertEqual(fleet.remaining_reports(), [])
        with open(os.path.join(taken, "shard-0.stdout")) as f:
            self.assertEqual(f.read(), "earlier run\n")
        self.assertFalse(os.path.exists(unmade))

    def test_metrics_address_gives_shard_i_port_plus_i_and_each_address_is_printed(self):
        self.accounts(3)
        cases = [  # METRICS_ADDRESS, shards, what each shard gets
            ("127.0.0.1:9464", 3, ["127.0.0.1:9464", "127.0.0.1:9465", "127.0.0.1:9466"]),
            ("[::1]:65533", 3, ["[::1]:65533", "[::1]:65534", "[::1]:65535"]),  # up to the last port
            ("[fe80::1%lo]:80", 2, ["[fe80::1%lo]:80", "[fe80::1%lo]:81"]),
            ("0.0.0.0:65535", 1, ["0.0.0.0:65535"]),
            ("localhost:1", 2, ["localhost:1", "localhost:2"]),
        ]
        for address, shards, expected in cases:
            for args in ([], ["--prefix"]):
                with self.subTest(address=address, args=args):
                    fleet = Fleet(self, args, env={"SHARD_COUNT": str(shards), "METRICS_ADDRESS": address})
                    got = {r["index"]: r["metrics"] for r in fleet.reports(shards)}
                    self.assertEqual([got[i] for i in range(shards)], expected)
                    fleet.signal(signal.SIGTERM)
                    self.assertEqual(fleet.finish(), 0)
                    printed = re.findall(r"^fleet: shard (\d+) metrics at (.*)$", fleet.text("stderr"), re.M)
                    self.assertEqual(printed, [(str(i), "http://%s/metrics" % a) for i, a in enumerate(expected)])
        # Unset or empty, the variable reaches the shards as it is and nothing is printed.
        for env in ({}, {"METRICS_ADDRESS": ""}):
            with self.subTest(env=env):
                fleet = Fleet(self, env={"SHARD_COUNT": "2", **env})
                self.assertEqual({r["metrics"] for r in fleet.reports(2)}, {env.get("METRICS_ADDRESS")})
                fleet.signal(signal.SIGTERM)
                self.assertEqual(fleet.finish(), 0)
                self.assertNotIn("metrics", fleet.text("stderr"))

    def summary_fleet(self, args, logs, ends, env=None):
        """A 3-shard run whose shards write `logs` and end as `ends` says (an
        exit status or None: by the forwarded SIGTERM); its status and stderr lines."""
        self.accounts(3)
        full_env = {"SHARD_COUNT": "3", **(env or {})}
        for i, log in enumerate(logs):
            if log is not None:
                full_env["STUB_LOG_%d" % i] = log
        for i, end in enumerate(ends):
            if end is not None:
                full_env["STUB_EXIT_%d" % i] = end
        fleet = Fleet(self, args, env=full_env)
        fleet.reports(3)
        if None in ends:
            for i, end in enumerate(ends):
                if end is not None:
                    fleet.await_stderr(r"^fleet: shard %d .* ended with status" % i)
            fleet.signal(signal.SIGTERM)
        return fleet.finish(), fleet.text("stderr").splitlines()

    def test_summary_adds_up_the_shards_last_summary_lines(self):
        summaries = [
            "displays=4 online=4 connecting=0 failed=0 lost=0 presences=8 presence_errors=0 commands=10 replies=10 "
            "reply_errors=0 reconnects=0 elapsed_s=30.0 login_p50_ms=12.5 login_p99_ms=40 later_field=1",
            "displays=3 online=1 connecting=1 failed=1 lost=1 presences=5 presence_errors=1 commands=7 replies=6 "
            "reply_errors=1 reconnects=2 elapsed_s=30.004 login_p50_ms=9.75 login_p99_ms=120.5 later_field=2",
            "displays=3 online=3 connecting=0 failed=0 lost=0 presences=6 presence_errors=0 commands=9 replies=9 "
            "reply_errors=0 reconnects=0 elapsed_s=29.9 login_p50_ms=15 login_p99_ms=99.9 later_field=4",
        ]
        # Only the time-stamped summary line counts: not the stats lines, not
        # a failure reason that happens to hold the word, not an unstamped line.
        logs = ["2026/12/21 05:00:00 stats: displays=100 online=100 commands=1000\n"
                "2026/12/21 05:00:00 display d%d@h failed at auth: summary: displays=1000\n"
                "summary: displays=1000\n"
                "2026/12/21 05:00:30 summary: %s\n" % (i, line) for i, line in enumerate(summaries)]
        expected = ("fleet: summary: shards=3 displays=10 online=8 connecting=1 failed=1 lost=1 presences=19 "
                    "presence_errors=1 commands=26 replies=25 reply_errors=1 reconnects=2 elapsed_s=30.004 "
                    "login_p50_ms=15 login_p99_ms=120.5 later_field=7")
        for args in ([], ["--prefix"]):
            with self.subTest(args=args):
                # Shard 1 ends with 3 (displays offline), shard 2 by the forwarded SIGTERM.
                status, err = self.summary_fleet(args, logs, ["0", "3", None], {"STATS_INTERVAL": "5"})
                self.assertEqual(status, 3, err)
                self.assertEqual(err[-2:], ["fleet: all 3 shard(s) ended", expected])
                self.assertFalse([l for l in err if "warning" in l], err)
                if args:
                    for i, line in enumerate(summaries):
                        self.assertIn("[shard %d] 2026/12/21 05:00:30 summary: %s" % (i, line), err)

    def test_shards_without_a_readable_summary_line_are_named(self):
        full = ("displays=%d online=%d connecting=0 failed=0 lost=0 presences=0 presence_errors=0 commands=0 "
                "replies=0 reply_errors=0 reconnects=%d elapsed_s=%s login_p50_ms=1 login_p99_ms=%s")
        def log(i, line=None):
            return "2026/12/21 05:00:30 summary: %s\n" % (line or full % (i + 1, i + 1, i, "1%d.5" % i, "%d" % (i + 1)))
        cases = [  # shard logs, environment, the launcher's last stderr lines
            ([log(0), None, log(2)], {"STATS_INTERVAL": "5"}, [
                "fleet: warning: no summary line from shard 1; the summary covers 2 of 3 shards",
                "fleet: summary: shards=2 displays=4 online=4 connecting=0 failed=0 lost=0 presences=0 "
                "presence_errors=0 commands=0 replies=0 reply_errors=0 reconnects=2 elapsed_s=12.5 "
                "login_p50_ms=1 login_p99_ms=3"]),
            ([None, log(1), None], {"RUN_SECONDS": "60"}, [
                "fleet: warning: no summary line from shards 0, 2; the summary covers 1 of 3 shards",
                "fleet: summary: shards=1 displays=2 online=2 connecting=0 failed=0 lost=0 presences=0 "
                "presence_errors=0 commands=0 replies=0 reply_errors=0 reconnects=1 elapsed_s=11.5 "
                "login_p50_ms=1 login_p99_ms=2"]),
            ([log(0), log(1, "displays=2 online=x"), log(2, "displays=3 displays=3")], {}, [
                "fleet: warning: the summary line of shard 1 cannot be read (at 'online=x'); it is left out",
                "fleet: warning: the summary line of shard 2 cannot be read (at 'displays=3'); it is left out",
                "fleet: warning: no summary line from shards 1, 2; the summary covers 1 of 3 shards",
                "fleet: summary: shards=1 " + full % (1, 1, 0, "10.5", "1")]),
            # A shard whose line lacks a field (an older program, say): that
            # total is over the others, and the warning says so.
            ([log(0), log(1, (full % (2, 2, 1, "3", "2")).replace("reconnects=1 ", "")), log(2)], {}, [
                "fleet: warning: the summary line of shard 1 has no reconnects; that total covers the other "
                "shards only",
                "fleet: summary: shards=3 displays=6 online=6 connecting=0 failed=0 lost=0 presences=0 "
                "presence_errors=0 commands=0 replies=0 reply_errors=0 reconnects=2 elapsed_s=12.5 "
                "login_p50_ms=1 login_p99_ms=3"]),
            ([None, None, None], {"STATS_INTERVAL": "5"}, [
                "fleet: all 3 shard(s) ended", "fleet: warning: no shard wrote a summary line"]),
            # Without the settings that make shards write one, nothing is added.
            ([None, None, None], {}, ["fleet: all 3 shard(s) ended"]),
        ]
        for logs, env, tail in cases:
            for args in ([], ["--prefix"]):
                with self.subTest(logs=logs, env=env, args=args):
                    status, err = self.summary_fleet(args, logs, ["0", "0", "0"], env)
                    self.assertEqual(status, 0, err)
                    self.assertEqual(err[-len(tail):], tail)
                    self.assertEqual(sum("summary" in l for l in err if l.startswith("fleet: ")),
                                     sum("summary" in l for l in tail), err)

    def test_help(self):
        fleet = Fleet(self, ["--help"])
        self.assertEqual(fleet.finish(), 0)
        self.assertTrue(fleet.text("stdout").startswith("Usage: scripts/fleet.sh"))
        self.assertEqual(fleet.remaining_reports(), [])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary")  # the launcher is tested with a stand-in
    _, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest)


if __name__ == "__main__":
    main()
