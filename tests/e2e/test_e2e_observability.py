# End to end: stats lines, per-display failure and loss lines, the summary, RUN_SECONDS and its exit status, the metrics endpoint under Prometheus, TRAFFIC_LOG=off.
#
# MixedFleet is one recorded run on a throwaway Prosody: three good displays,
# a wrong password, an empty password and an unreachable port, with
# STATS_INTERVAL and METRICS_ADDRESS set; a control client commands the good
# displays while bad HTTP requests hit the endpoint, a real Prometheus (when
# installed) scrapes it, and SIGTERM ends the run. RunLength ends runs by
# RUN_SECONDS; LostSessions stops the server under a running fleet.
import asyncio
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_common as e2e  # noqa: E402

REPLY_DELAY = 2
GOOD = ["good1", "good2", "good3"]
WRONG, NOPW, UNREACHABLE = "wrongpw", "nopw", "unreach"
COMMANDS_PER_DISPLAY = 2
FIELDS = ["displays", "online", "connecting", "failed", "lost", "presences", "presence_errors",
          "commands", "replies", "reply_errors", "reconnects"]
STATS = re.compile(r"^stats: " + " ".join(r"%s=(\d+)" % f for f in FIELDS) + r"$")
SUMMARY = re.compile(r"^summary: " + " ".join(r"%s=(\d+)" % f for f in FIELDS)
                     + r" elapsed_s=(\d+) login_p50_ms=(\d+) login_p99_ms=(\d+)$")
BAD_REQUEST = r"<presence [^>]*type='error'[^>]*>.*<bad-request "
PROMETHEUS = shutil.which("prometheus") or "/usr/bin/prometheus"
PROMTOOL = shutil.which("promtool") or "/usr/bin/promtool"
SLOW_REQUEST_LIMIT_S = 10


def stats_of(log):
    """Every stats line as a dict of its fields, in order."""
    out = []
    for m in log:
        s = STATS.match(m)
        if s:
            out.append(dict(zip(FIELDS, map(int, s.groups()))))
    return out


def summary_of(log):
    lines = [m for m in log if m.startswith("summary: ")]
    if len(lines) != 1:
        raise AssertionError("expected one summary line, got %r" % lines)
    m = SUMMARY.match(lines[0])
    if not m:
        raise AssertionError("summary line not in its format: %r" % lines[0])
    values = list(map(int, m.groups()))
    return dict(zip(FIELDS + ["elapsed_s", "login_p50_ms", "login_p99_ms"], values))


def http_exchange(port, request, timeout=5.0):
    """Writes `request` raw, returns every byte the server sent until it closed."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(request)
        chunks = []
        while True:
            try:
                data = s.recv(65536)
            except ConnectionResetError:
                break
            if not data:
                break
            chunks.append(data)
        return b"".join(chunks)


def scrape(port):
    return http_exchange(port, b"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: */*\r\n\r\n")


def split_response(raw):
    head, _, body = raw.partition(b"\r\n\r\n")
    lines = head.decode().split("\r\n")
    headers = dict(l.split(": ", 1) for l in lines[1:])
    return lines[0], headers, body


def metric_values(body):
    """{'name{labels}': value} of every sample of an exposition text."""
    out = {}
    for line in body.decode().splitlines():
        if line and not line.startswith("#"):
            name, value = line.rsplit(" ", 1)
            out[name] = float(value)
    return out


class Prometheus:
    """A real Prometheus on 127.0.0.1 scraping one target every second, in a temporary directory."""

    def __init__(self, target_port, workdir):
        self.port = e2e.closed_port()
        self.dir = workdir
        config = os.path.join(workdir, "prometheus.yml")
        with open(config, "w") as f:
            f.write("global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                    "scrape_configs:\n  - job_name: fleetsim\n    static_configs:\n"
                    "      - targets: ['127.0.0.1:%d']\n" % target_port)
        self.log = open(os.path.join(workdir, "prometheus.log"), "w")
        self.proc = subprocess.Popen(
            [PROMETHEUS, "--config.file=" + config, "--storage.tsdb.path=" + os.path.join(workdir, "data"),
             "--web.listen-address=127.0.0.1:%d" % self.port, "--log.level=warn"],
            stdout=self.log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)

    async def query(self, expr):
        url = "http://127.0.0.1:%d/api/v1/query?query=%s" % (self.port, urllib.request.quote(expr))

        def get():
            with urllib.request.urlopen(url, timeout=5) as r:
                return json.load(r)
        return await asyncio.get_running_loop().run_in_executor(None, get)

    async def wait_for_value(self, expr, want, timeout):
        deadline = time.monotonic() + timeout
        last = None
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError("prometheus ended with status %s" % self.proc.returncode)
            try:
                last = await self.query(expr)
                result = last["data"]["result"]
                if result and float(result[0]["value"][1]) == want:
                    return result
            except OSError:
                pass  # not listening yet
            await asyncio.sleep(0.5)
        raise TimeoutError("prometheus never had %s == %s; last answer %r" % (expr, want, last))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()


class MixedFleet(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="fleetsim-e2e-obs-")
        cls.addClassCleanup(cls.tmp.cleanup)
        passwords = {u: "pw-%s-%s" % (u, os.urandom(6).hex()) for u in GOOD + [WRONG, NOPW, UNREACHABLE]}
        passwords["control"] = "ctl-" + os.urandom(6).hex()
        cls.unreachable_port = e2e.closed_port()
        cls.metrics_port = e2e.closed_port()
        with e2e.TestServer(accounts=list(passwords.items()), roster_owner="control") as srv:
            entries = [("good1", passwords["good1"], srv.port),
                       (WRONG, "not-the-password", srv.port),
                       ("good2", passwords["good2"], srv.port),
                       (NOPW, "", srv.port),
                       ("good3", passwords["good3"], srv.port),
                       (UNREACHABLE, passwords[UNREACHABLE], cls.unreachable_port)]
            creds = e2e.write_credentials(os.path.join(cls.tmp.name, "fleet.json"), entries)
            cls.prometheus = None
            if os.access(PROMETHEUS, os.X_OK):
                cls.prometheus = Prometheus(cls.metrics_port, cls.tmp.name)
            try:
                e2e.run(cls._scenario(srv, creds, passwords["control"]), timeout=180)
            finally:
                if cls.prometheus:
                    cls.prometheus.stop()

    @classmethod
    async def _scenario(cls, srv, creds, control_password):
        env = dict(e2e.CLEAN_ENV, COMMAND_REPLY_DELAY=REPLY_DELAY, PRESENCE_STATUS_DELAY=1,
                   STATS_INTERVAL=1, METRICS_ADDRESS="127.0.0.1:%d" % cls.metrics_port)
        loop = asyncio.get_running_loop()
        async with e2e.ControlClient("control@localhost", control_password, srv.host, srv.port,
                                     srv.ca_file) as control:
            async with e2e.FleetProcess(e2e.BINARY, creds, srv.ca_file, env=env) as fleet:
                cls.fleet = fleet
                await fleet.wait_for_stderr(r"^\S+ \S+ stats: ", timeout=10)
                # A request that never ends, opened first: it must be dropped
                # at its time limit while the fleet goes on.
                slow = socket.create_connection(("127.0.0.1", cls.metrics_port))
                slow.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\n")
                slow_opened = time.monotonic()
                slow_task = loop.run_in_executor(None, cls._read_until_closed, slow)

                await fleet.wait_for_stderr(r"stats: displays=6 online=3 connecting=0 failed=3 ", timeout=40)
                for u in GOOD:
                    await fleet.wait_for_stderr(r"<%s@localhost> sent online status" % u, timeout=30)
                await e2e.wait_for_count(fleet, "stdout", BAD_REQUEST, len(GOOD), timeout=30)

                # Commands, with bad requests to the endpoint in between.
                cls.sent = []
                cls.bad_answers = {}
                for i in range(COMMANDS_PER_DISPLAY):
                    for u in GOOD:
                        cls.sent.append(await control.send_command("%s@localhost" % u, player_id=u))
                    if i == 0:
                        cls.bad_answers = await loop.run_in_executor(None, cls._bad_requests)
                replies = []
                while len(replies) < len(cls.sent):
                    replies.append(await control.wait_for_reply(
                        timeout=REPLY_DELAY + 30,
                        since=control.records.index(replies[-1]) + 1 if replies else 0))
                cls.replies = replies
                await fleet.wait_for_stderr(
                    r"stats: .* commands=%d replies=%d " % (len(cls.sent), len(cls.sent)), timeout=10)

                cls.scraped = await loop.run_in_executor(None, scrape, cls.metrics_port)
                cls.prometheus_result = None
                cls.prometheus_error = None
                if cls.prometheus:
                    try:
                        cls.prometheus_result = await cls.prometheus.wait_for_value("fleetsim_online", 3, 60)
                        cls.prometheus_failures = await cls.prometheus.wait_for_value(
                            'fleetsim_login_failures_total{step="auth"}', 1, 10)
                    except (AssertionError, TimeoutError) as e:
                        cls.prometheus_error = str(e)

                cls.slow_reply, cls.slow_closed_at = await slow_task
                cls.slow_lasted = cls.slow_closed_at - slow_opened
                # A command after the slow request was dropped is still answered.
                since = len(control.records)
                cls.late_sent = await control.send_command("good1@localhost", player_id="late")
                cls.late_reply = await control.wait_for_reply("good1@localhost", timeout=REPLY_DELAY + 30,
                                                              since=since)
                n = len(cls.sent) + 1
                await fleet.wait_for_stderr(r"stats: .* commands=%d replies=%d " % (n, n), timeout=10)
                cls.control_presences = list(control.presences())
                cls.stats_before_stop = stats_of(e2e.messages(fleet.stderr_lines))[-1]
                await fleet.stop()
        cls.returncode = fleet.returncode
        cls.stdout = fleet.stdout_text()
        cls.log = e2e.messages(fleet.stderr_lines)
        cls.blocks, cls.notices, cls.other_output = e2e.split_traffic(cls.stdout)

    @staticmethod
    def _read_until_closed(sock):
        sock.settimeout(SLOW_REQUEST_LIMIT_S + 20)
        data = b""
        try:
            while True:
                chunk = sock.recv(4096)
                if not chunk:
                    break
                data += chunk
        except (ConnectionResetError, socket.timeout):
            pass
        finally:
            sock.close()
        return data, time.monotonic()

    @classmethod
    def _bad_requests(cls):
        port = cls.metrics_port
        return {
            "wrong_path": http_exchange(port, b"GET /other HTTP/1.1\r\nHost: x\r\n\r\n"),
            "wrong_method": http_exchange(port, b"POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"),
            "oversized": http_exchange(port, b"GET /metrics HTTP/1.1\r\nHost: x\r\nX-Fill: "
                                       + b"a" * 9000 + b"\r\n\r\n"),
            "not_http": http_exchange(port, b"hello\r\n\r\n"),
        }

    # ---------------------------------------------------------------- per-display lines

    def test_each_failed_display_has_one_line_with_its_step_and_the_notice_text(self):
        failed = sorted(m for m in self.log if m.startswith("display "))
        auth = "auth failure: not-authorized"
        unreachable = [n[len(e2e.NOTICE):] for n in self.notices if not n.endswith(auth)]
        self.assertEqual(len(unreachable), 1, self.notices)
        self.assertEqual(failed, sorted([
            "display nopw@localhost failed at create: empty password for nopw@localhost",
            "display unreach@localhost failed at tcp: " + unreachable[0],
            "display wrongpw@localhost failed at auth: " + auth,
        ]))
        self.assertEqual(unreachable[0], "connect to localhost:%d: Connection refused" % self.unreachable_port)

    # ---------------------------------------------------------------- stats

    def test_stats_lines_come_every_second_in_their_format(self):
        lines = [m for m in self.log if m.startswith("stats: ")]
        self.assertTrue(lines)
        for m in lines:
            self.assertRegex(m, STATS)
        stamps = [t for t, line in self.fleet.stderr_lines if " stats: " in line]
        span = stamps[-1] - stamps[0]
        # One a second against a fixed schedule; the pipe may bunch a few.
        self.assertGreaterEqual(len(stamps), int(span))
        self.assertLessEqual(len(stamps), int(span) + 3)

    def test_counts_match_what_the_server_and_the_control_side_saw(self):
        s = self.stats_before_stop
        logged_in = e2e.bound_accounts(self.blocks)
        available = {r.from_bare for r in self.control_presences
                     if r.type == "" and not r.from_bare.startswith("control@")}
        self.assertEqual(s["displays"], 6)
        self.assertEqual(s["online"], len(logged_in))
        self.assertEqual(sorted(available), sorted("%s@localhost" % u for u in GOOD))
        self.assertEqual(s["connecting"], 0)
        self.assertEqual(s["failed"], 3)
        self.assertEqual(s["lost"], 0)
        # The server answered every heartbeat presence with its bad-request error.
        bad_requests = [b for b in e2e.received(self.blocks) if re.search(BAD_REQUEST, b)]
        self.assertEqual(s["presences"], len(bad_requests))
        self.assertEqual(s["presences"], len(GOOD))
        self.assertEqual(s["presence_errors"], 0)
        commands = len(self.sent) + 1
        self.assertEqual(s["commands"], commands)
        self.assertEqual(s["replies"], len(self.replies) + 1)
        self.assertEqual(s["reply_errors"], 0)
        self.assertEqual(s["reconnects"], 0)  # RECONNECT is off

    def test_counts_only_grow_and_settle_once_start_up_is_over(self):
        stats = stats_of(self.log)
        for name in ("failed", "lost", "presences", "commands", "replies"):
            values = [s[name] for s in stats]
            self.assertEqual(values, sorted(values), name)
        for s in stats:
            self.assertEqual(s["displays"], 6)
        # Once start-up is over every display is online, failed or lost.
        last = stats[-1]
        self.assertEqual(last["online"] + last["failed"] + last["lost"], last["displays"])

    # ---------------------------------------------------------------- the end

    def test_sigterm_writes_the_summary_and_ends_by_the_signal(self):
        self.assertEqual(self.returncode, -signal.SIGTERM)
        summary = summary_of(self.log)
        self.assertEqual(self.log[-1], [m for m in self.log if m.startswith("summary: ")][0])
        for name in FIELDS:
            self.assertEqual(summary[name], self.stats_before_stop[name], name)
        self.assertGreaterEqual(summary["elapsed_s"], 1)
        self.assertGreater(summary["login_p99_ms"], 0)
        self.assertLessEqual(summary["login_p50_ms"], summary["login_p99_ms"])

    # ---------------------------------------------------------------- metrics

    def test_scrape_has_every_metric_with_the_fleet_counts(self):
        status, headers, body = split_response(self.scraped)
        self.assertEqual(status, "HTTP/1.1 200 OK")
        self.assertEqual(headers["Content-Type"], "text/plain; version=0.0.4")
        self.assertEqual(int(headers["Content-Length"]), len(body))
        v = metric_values(body)
        self.assertEqual(v["fleetsim_displays"], 6)
        self.assertEqual(v["fleetsim_online"], 3)
        self.assertEqual(v["fleetsim_connecting"], 0)
        for step, n in [("create", 1), ("tcp", 1), ("tls", 0), ("auth", 1), ("bind", 0), ("session", 0),
                        ("timeout", 0)]:
            self.assertEqual(v['fleetsim_login_failures_total{step="%s"}' % step], n, step)
        self.assertEqual(v["fleetsim_sessions_lost_total"], 0)
        self.assertEqual(v["fleetsim_presences_sent_total"], 3)
        self.assertEqual(v["fleetsim_presence_errors_total"], 0)
        self.assertEqual(v["fleetsim_commands_received_total"], len(self.sent))
        self.assertEqual(v["fleetsim_replies_sent_total"], len(self.sent))
        self.assertEqual(v["fleetsim_reply_errors_total"], 0)
        self.assertEqual(v["fleetsim_reconnects_total"], 0)
        self.assertEqual(v['fleetsim_login_duration_seconds_bucket{le="+Inf"}'], 3)
        self.assertEqual(v["fleetsim_login_duration_seconds_count"], 3)
        self.assertGreater(v["fleetsim_login_duration_seconds_sum"], 0)
        build = [k for k in v if k.startswith("fleetsim_build_info{")]
        self.assertEqual(len(build), 1, build)
        self.assertRegex(build[0], r'^fleetsim_build_info\{version="\d+\.\d+\.\d+"(,revision="[0-9a-f]+")?\}$')
        self.assertEqual(v[build[0]], 1)
        for name in ["fleetsim_displays", "fleetsim_online", "fleetsim_connecting",
                     "fleetsim_login_failures_total", "fleetsim_sessions_lost_total",
                     "fleetsim_presences_sent_total", "fleetsim_presence_errors_total",
                     "fleetsim_commands_received_total", "fleetsim_replies_sent_total",
                     "fleetsim_reply_errors_total", "fleetsim_reconnects_total",
                     "fleetsim_login_duration_seconds", "fleetsim_build_info"]:
            self.assertIn(b"# HELP " + name.encode() + b" ", body, name)
            self.assertIn(b"# TYPE " + name.encode() + b" ", body, name)

    def test_promtool_accepts_the_exposition(self):
        if not os.access(PROMTOOL, os.X_OK):
            self.skipTest("promtool is not installed (Debian package prometheus)")
        _, _, body = split_response(self.scraped)
        out = subprocess.run([PROMTOOL, "check", "metrics"], input=body, capture_output=True, timeout=30)
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        self.assertEqual(out.stdout + out.stderr, b"")  # no lint remark either

    def test_prometheus_scrapes_the_fleet(self):
        if self.prometheus is None:
            self.skipTest("prometheus is not installed (Debian package prometheus)")
        self.assertIsNone(self.prometheus_error)
        self.assertEqual(self.prometheus_result[0]["metric"]["job"], "fleetsim")
        self.assertEqual(float(self.prometheus_result[0]["value"][1]), 3)

    def test_bad_requests_are_answered_or_dropped(self):
        status, headers, _ = split_response(self.bad_answers["wrong_path"])
        self.assertEqual(status, "HTTP/1.1 404 Not Found")
        status, headers, _ = split_response(self.bad_answers["wrong_method"])
        self.assertEqual(status, "HTTP/1.1 405 Method Not Allowed")
        self.assertEqual(headers["Allow"], "GET, HEAD")
        self.assertEqual(self.bad_answers["oversized"], b"")
        self.assertTrue(self.bad_answers["not_http"].startswith(b"HTTP/1.1 400 Bad Request\r\n"))

    def test_an_unfinished_request_is_dropped_at_its_limit_and_commands_go_on(self):
        self.assertEqual(self.slow_reply, b"")
        self.assertGreaterEqual(self.slow_lasted, SLOW_REQUEST_LIMIT_S - 0.5)
        self.assertLess(self.slow_lasted, SLOW_REQUEST_LIMIT_S + 5)
        self.assertEqual(self.late_reply.json["player_id"], "late")
        self.assertGreater(self.late_reply.t, self.slow_closed_at)
        for s, r in zip(self.sent, self.replies):
            self.assertTrue(r.is_reply())


class RunLength(unittest.TestCase):
    """RUN_SECONDS: the sessions end cleanly, the summary is written, the status says whether all were online."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="fleetsim-e2e-run-")
        cls.addClassCleanup(cls.tmp.cleanup)
        accounts = [(u, "pw-" + os.urandom(6).hex()) for u in ["r1", "r2", "r3"]]
        with e2e.TestServer(accounts=accounts) as srv:
            good = e2e.write_credentials(os.path.join(cls.tmp.name, "good.json"),
                                         [(u, p, srv.port) for u, p in accounts])
            mixed = e2e.write_credentials(os.path.join(cls.tmp.name, "mixed.json"),
                                          [(u, p, srv.port) for u, p in accounts[:2]]
                                          + [("r3", "wrong", srv.port)])
            cls.all_online = e2e.run(cls._run(srv, good, {}), timeout=60)
            cls.one_failed = e2e.run(cls._run(srv, mixed, {"TRAFFIC_LOG": "off"}), timeout=60)

    @classmethod
    async def _run(cls, srv, creds, extra):
        env = dict(e2e.CLEAN_ENV, COMMAND_REPLY_DELAY=1, RUN_SECONDS=4, **extra)
        fleet = e2e.FleetProcess(e2e.BINARY, creds, srv.ca_file, env=env)
        async with fleet:
            status = await fleet.wait_exit(timeout=30)
        return {"status": status, "log": e2e.messages(fleet.stderr_lines), "stdout": fleet.stdout_text(),
                "stderr_lines": fleet.stderr_lines}

    def test_all_online_exits_0_with_the_summary_and_no_stats(self):
        r = self.all_online
        self.assertEqual(r["status"], 0)
        summary = summary_of(r["log"])
        self.assertEqual((summary["displays"], summary["online"], summary["failed"], summary["lost"]),
                         (3, 3, 0, 0))
        self.assertIn(summary["elapsed_s"], (4, 5))
        self.assertEqual(r["log"][-1][:9], "summary: ")
        # Without STATS_INTERVAL: no stats lines and no per-display lines.
        self.assertFalse([m for m in r["log"] if m.startswith(("stats: ", "display "))])

    def test_every_session_ends_with_the_closing_tag_and_no_error(self):
        r = self.all_online
        blocks, notices, other = e2e.split_traffic(r["stdout"])
        self.assertEqual(notices, [])
        self.assertEqual(other, "")  # the error callback was not called
        closes = [b for b in e2e.sent(blocks) if b == "</stream:stream>"]
        self.assertEqual(len(closes), 3)
        # Each display's last write is its closing tag.
        self.assertTrue(all(b == "</stream:stream>" for b in e2e.sent(blocks)[-3:]), e2e.sent(blocks)[-6:])

    def test_a_display_not_online_exits_3_and_traffic_off_keeps_only_the_notice(self):
        r = self.one_failed
        self.assertEqual(r["status"], 3)
        summary = summary_of(r["log"])
        self.assertEqual((summary["displays"], summary["online"], summary["failed"]), (3, 2, 1))
        self.assertEqual(r["stdout"], e2e.NOTICE + "auth failure: not-authorized")
        self.assertNotIn("SEND:", r["stdout"])


class LostSessions(unittest.TestCase):
    """A server stopped under a running fleet: each display reported lost once, with the callback's text."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="fleetsim-e2e-lost-")
        cls.addClassCleanup(cls.tmp.cleanup)
        accounts = [(u, "pw-" + os.urandom(6).hex()) for u in ["l1", "l2"]]
        with e2e.TestServer(accounts=accounts) as srv:
            creds = e2e.write_credentials(os.path.join(cls.tmp.name, "fleet.json"),
                                          [(u, p, srv.port) for u, p in accounts])
            e2e.run(cls._scenario(srv, creds), timeout=90)

    @classmethod
    async def _scenario(cls, srv, creds):
        env = dict(e2e.CLEAN_ENV, COMMAND_REPLY_DELAY=1, STATS_INTERVAL=1)
        async with e2e.FleetProcess(e2e.BINARY, creds, srv.ca_file, env=env) as fleet:
            await fleet.wait_for_stderr(r"stats: displays=2 online=2 connecting=0 ", timeout=30)
            srv.stop()
            await e2e.wait_for_count(fleet, "stderr", r" lost: ", 2, timeout=30)
            await fleet.wait_for_stderr(r"stats: displays=2 online=0 connecting=0 failed=0 lost=2 ", timeout=10)
            await fleet.stop()
        cls.returncode = fleet.returncode
        cls.log = e2e.messages(fleet.stderr_lines)
        _, _, cls.other_output = e2e.split_traffic(fleet.stdout_text())

    def test_each_display_is_lost_once_with_the_error_callback_text(self):
        lost = sorted(m for m in self.log if " lost: " in m)
        errors = sorted(line for line in self.other_output.split("\n") if line)
        self.assertEqual(len(errors), 2, errors)
        self.assertEqual([m.split(":", 1)[0] for m in lost], ["display l1@localhost lost", "display l2@localhost lost"])
        self.assertEqual(sorted(m.split(" lost: ", 1)[1] for m in lost), errors)

    def test_the_summary_counts_them_at_sigterm(self):
        self.assertEqual(self.returncode, -signal.SIGTERM)
        summary = summary_of(self.log)
        self.assertEqual((summary["online"], summary["lost"], summary["failed"]), (0, 2, 0))


if __name__ == "__main__":
    e2e.main()
