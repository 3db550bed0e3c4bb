# End to end: LOGIN_RATE spaces the logins; with RECONNECT a restarted server gets every display back once, a display whose server was down at start joins later, a wrong password and a conflict are not retried.
#
# One recorded run (setUpClass). Server A (Prosody) sits behind a small TCP
# relay that notes when each connection is accepted; on it are six good
# displays, one with a wrong password, one that a second session of its own
# account throws out (stream error conflict), and the control account,
# subscribed to all of them. Server B holds one display and starts only after
# the fleet has started. The fleet runs with LOGIN_RATE=5 (logins 200 ms
# apart), RECONNECT=true and RECONNECT_MAX_DELAY=2. A is restarted once every
# display is up; the run ends after the second presence cycle, which every
# display must send through the session it has then.
import asyncio
import os
import re
import signal
import socket
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_common as e2e  # noqa: E402

RATE = 5
SLOT_NS = 1_000_000_000 // RATE
MAX_DELAY = 2
GOOD = ["d1", "d2", "d3", "d4", "d5", "d6"]
WRONG = "wrongpw"
KICKED = "kicked"
LATE = "late1"
# File order: the paced first attempts follow it.
FILE_ORDER = ["d1", "d2", WRONG, "d3", KICKED, "d4", "d5", "d6", LATE]
SEND_ERROR = "There was an error while sending online presence stanza "
RECONNECTING = re.compile(r"^<([^@]+)@localhost> reconnecting in (\d+) \(attempt (\d+)\)$")
FULL_BIND = re.compile(r"<jid>([^<@/]+)@localhost/([^<]+)</jid>")


class Relay:
    """A TCP relay on loopback in front of a server: the accept time of every
    connection, and the connections cut when the server goes away."""

    def __init__(self, upstream_port):
        self.upstream_port = upstream_port
        self.accepts = []
        self._tasks = set()
        self._server = None
        self.port = None

    async def start(self):
        self._server = await asyncio.start_server(self._serve, "127.0.0.1", 0)
        self.port = self._server.sockets[0].getsockname()[1]
        return self

    async def _serve(self, reader, writer):
        self.accepts.append(time.monotonic())
        self._tasks.add(asyncio.current_task())
        try:
            try:
                up_reader, up_writer = await asyncio.open_connection("127.0.0.1", self.upstream_port)
            except OSError:
                return  # the server is down: the display sees its connection closed
            try:
                await asyncio.wait([asyncio.ensure_future(self._pipe(reader, up_writer)),
                                    asyncio.ensure_future(self._pipe(up_reader, writer))],
                                   return_when=asyncio.FIRST_COMPLETED)
            finally:
                up_writer.close()
        finally:
            writer.close()
            self._tasks.discard(asyncio.current_task())

    @staticmethod
    async def _pipe(reader, writer):
        try:
            while True:
                data = await reader.read(65536)
                if not data:
                    return
                writer.write(data)
                await writer.drain()
        except (OSError, asyncio.CancelledError):
            return

    async def close(self):
        self._server.close()
        for t in list(self._tasks):
            t.cancel()
        await asyncio.gather(*self._tasks, return_exceptions=True)
        await self._server.wait_closed()


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class ReconnectFleet(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="fleetsim-e2e-reconnect-")
        cls.addClassCleanup(cls.tmp.cleanup)
        pw = {u: "pw-%s-%s" % (u, os.urandom(6).hex()) for u in FILE_ORDER + ["control"]}
        accounts_a = [(u, pw[u]) for u in GOOD + [WRONG, KICKED, "control"]]
        cls.pw = pw
        with e2e.TestServer(accounts=accounts_a, roster_owner="control") as srv_a, \
                e2e.TestServer(accounts=[(LATE, pw[LATE]), ("control", pw["control"])]) as srv_b:
            # B runs only for its certificate and accounts until the fleet is up.
            srv_b.stop()
            bundle = os.path.join(cls.tmp.name, "cas.pem")
            with open(bundle, "w") as out:
                for ca in (srv_a.ca_file, srv_b.ca_file):
                    with open(ca) as f:
                        out.write(f.read())
            e2e.run(cls._scenario(srv_a, srv_b, bundle), timeout=200)

    @classmethod
    async def _scenario(cls, srv_a, srv_b, ca_bundle):
        relay = await Relay(srv_a.port).start()
        port_b = free_port()
        entries = []
        for u in FILE_ORDER:
            password = "not-the-password" if u == WRONG else cls.pw[u]
            entries.append((u, password, port_b if u == LATE else relay.port))
        creds = e2e.write_credentials(os.path.join(cls.tmp.name, "fleet.json"), entries)
        env = dict(e2e.CLEAN_ENV, COMMAND_REPLY_DELAY=1, PRESENCE_STATUS_DELAY=1,
                   LOGIN_RATE=RATE, RECONNECT="true", RECONNECT_MAX_DELAY=MAX_DELAY, STATS_INTERVAL=1)
        up = GOOD + [KICKED]
        try:
            cls.started = time.monotonic()
            async with e2e.FleetProcess(e2e.BINARY, creds, ca_bundle, env=env) as fleet:
                cls.fleet = fleet
                # ---- paced first logins
                await e2e.wait_for_stdout_until(
                    fleet, lambda text: cls._binds(text, up) == {u: 1 for u in up}, timeout=40)
                await fleet.wait_for_stderr(r"<%s@localhost> not reconnecting: " % WRONG, timeout=20)
                cls.first_accepts = list(relay.accepts)
                # ---- a second session of KICKED's account, with the display's own resource,
                # once the display has sent its presence of the first cycle (drawn up to
                # COMMAND_REPLY_DELAY after the cycle begins)
                await fleet.wait_for_stderr(r"<%s@localhost> sent online status$" % KICKED, timeout=20)
                resource = cls._resources(fleet.stdout_text())[KICKED][0]
                async with e2e.ControlClient("%s@localhost/%s" % (KICKED, resource), cls.pw[KICKED],
                                             srv_a.host, relay.port, srv_a.ca_file):
                    await fleet.wait_for_stderr(r"<%s@localhost> not reconnecting: " % KICKED, timeout=20)
                # ---- B comes up: its display, down at start, logs in
                await asyncio.to_thread(srv_b.start, port_b)
                await e2e.wait_for_stdout_until(
                    fleet, lambda text: cls._binds(text, [LATE]) == {LATE: 1}, timeout=30)
                # ---- A restarts
                cls.stdout_before_restart = len(fleet.stdout_text())
                cls.stderr_before_restart = len(fleet.stderr_lines)
                await asyncio.to_thread(srv_a.restart)
                await e2e.wait_for_stdout_until(
                    fleet, lambda text: cls._binds(text, GOOD) == {u: 2 for u in GOOD}, timeout=60)
                cls.back_at = time.monotonic()
                # ---- the server's view and the commands, through the sessions now live
                async with e2e.ControlClient("control@localhost", cls.pw["control"], srv_a.host,
                                             srv_a.port, srv_a.ca_file) as control:
                    await asyncio.sleep(2)  # the answers to the control's presence probes
                    cls.presences_after = control.presences()
                    since = len(control.records)
                    for u in GOOD:
                        await control.send_command("%s@localhost" % u, player_id=u)
                    cls.replies = {}
                    for u in GOOD:
                        cls.replies[u] = await control.wait_for_reply("%s@localhost" % u, timeout=20,
                                                                      since=since)
                async with e2e.ControlClient("control@localhost", cls.pw["control"], srv_b.host,
                                             port_b, srv_b.ca_file) as control_b:
                    await control_b.send_command("%s@localhost" % LATE, player_id=LATE)
                    cls.replies[LATE] = await control_b.wait_for_reply("%s@localhost" % LATE, timeout=20)
                # ---- the second presence cycle, 60 s after the first
                for u in GOOD + [LATE]:
                    await fleet.wait_for_stderr(r"^.* <%s@localhost> sent online status$" % u, timeout=90,
                                                since=cls.stderr_before_restart)
                await e2e.wait_for_count(fleet, "stderr", re.escape(SEND_ERROR), 2, timeout=30)
                await asyncio.sleep(1)
                cls.alive = fleet.running()
        finally:
            await relay.close()
        cls.returncode = fleet.returncode
        cls.stdout = fleet.stdout_text()
        cls.log = e2e.messages(fleet.stderr_lines)
        cls.blocks, cls.notices, cls.other_output = e2e.split_traffic(cls.stdout)

    @staticmethod
    def _resources(stdout):
        """Account -> the resources the server bound for it, in order."""
        out = {}
        for b in e2e.received(e2e.split_traffic(stdout)[0]):
            for m in FULL_BIND.finditer(b):
                out.setdefault(m.group(1), []).append(m.group(2))
        return out

    @classmethod
    def _binds(cls, stdout, users):
        res = cls._resources(stdout)
        return {u: len(res.get(u, [])) for u in users}

    # ---------------------------------------------------------------- LOGIN_RATE

    def test_first_attempts_wait_their_slot_in_file_order(self):
        delays = [int(m[len("DELAYING FOR: "):]) for m in self.log if m.startswith("DELAYING FOR: ")]
        # The first len(FILE_ORDER) are the connect tasks' (the presence tasks
        # start only once every first attempt has ended).
        self.assertEqual(sorted(delays[:len(FILE_ORDER)]), [i * SLOT_NS for i in range(len(FILE_ORDER))])

    def test_server_sees_the_logins_spaced(self):
        # Seven first attempts reach A (LATE's goes to B, which is down).
        accepts = sorted(self.first_accepts)[:len(FILE_ORDER) - 1]
        self.assertEqual(len(accepts), len(FILE_ORDER) - 1)
        slot_s = SLOT_NS / 1e9
        for i, t in enumerate(accepts):
            # Never before its slot (file index i: LATE is the last entry, so
            # the first seven are 0..6); a timer fires late, never early.
            self.assertGreaterEqual(t - self.started, i * slot_s, "connection %d came too early" % i)

    # ---------------------------------------------------------------- restart

    def test_every_display_came_back_once(self):
        res = self._resources(self.stdout)
        for u in GOOD:
            self.assertEqual(len(res[u]), 2, u)  # before and after the restart, never more
        self.assertEqual(len(res[KICKED]), 1)
        self.assertEqual(len(res[LATE]), 1)
        self.assertNotIn(WRONG, res)

    def test_server_holds_one_session_per_account(self):
        res = self._resources(self.stdout)
        available = {}
        for r in self.presences_after:
            user = r.from_bare.split("@")[0]
            if r.type == "" and user in GOOD + [KICKED, WRONG]:
                available.setdefault(user, set()).add(r.from_jid.split("/", 1)[1])
        # Exactly the session of the second login, and nothing of KICKED's.
        self.assertEqual(available, {u: {res[u][1]} for u in GOOD})

    def test_commands_after_the_restart_are_answered_by_every_display(self):
        res = self._resources(self.stdout)
        for u in GOOD + [LATE]:
            r = self.replies[u]
            self.assertEqual(r.json["player_id"], u)
            self.assertEqual(r.from_jid, "%s@localhost/%s" % (u, res[u][-1]))

    def test_reconnecting_lines(self):
        by_user = {}
        for m in self.log:
            hit = RECONNECTING.match(m)
            if hit:
                by_user.setdefault(hit.group(1), []).append((int(hit.group(2)), int(hit.group(3))))
        self.assertEqual(set(by_user), set(GOOD + [LATE]))
        for u, lines in by_user.items():
            # Attempts count up from 2 (the first login is attempt 1), one line each.
            self.assertEqual([k for _, k in lines], list(range(2, 2 + len(lines))), u)
            for wait, _ in lines:
                self.assertLess(wait, MAX_DELAY * 1_000_000_000, u)
        # One reconnection per GOOD display logged in (the second bind), after
        # as many attempts as it took.
        for u in GOOD:
            self.assertGreaterEqual(len(by_user[u]), 1)

    def test_presence_goes_through_the_live_session(self):
        stanza = '<presence type="chat" from="%s@localhost"><status>'
        sent_after = e2e.sent(e2e.split_traffic(self.stdout[self.stdout_before_restart:])[0])
        for u in GOOD:
            self.assertEqual(sum(1 for b in sent_after if b.startswith(stanza % u)), 1, u)
            self.assertEqual(self.log.count("<%s@localhost> sent online status" % u), 2, u)
        self.assertEqual(self.log.count("<%s@localhost> sent online status" % LATE), 1)
        self.assertEqual(self.log.count("<%s@localhost> sent online status" % KICKED), 1)
        # LATE had no session in the first cycle, KICKED none in the second.
        self.assertEqual(sorted(m for m in self.log if m.startswith(SEND_ERROR)),
                         [SEND_ERROR + "connection closed", SEND_ERROR + "not connected"])

    def test_summary_counts_the_reconnections(self):
        summaries = [m for m in self.log if m.startswith("summary: ")]
        self.assertEqual(len(summaries), 1, summaries)
        fields = dict(f.split("=", 1) for f in summaries[0][len("summary: "):].split(" "))
        reconnecting = sum(1 for m in self.log if RECONNECTING.match(m))
        self.assertEqual(int(fields["reconnects"]), reconnecting)
        self.assertEqual(int(fields["displays"]), len(FILE_ORDER))
        self.assertEqual(int(fields["online"]), len(GOOD) + 1)  # and LATE; not KICKED, not WRONG
        # The restart ended GOOD's sessions, the conflict KICKED's.
        self.assertEqual(int(fields["lost"]), len(GOOD) + 1)
        self.assertEqual(int(fields["connecting"]), 0)
        self.assertEqual(sorted(m for m in self.log if m.startswith("display %s@localhost " % KICKED)),
                         ["display %s@localhost lost: stream error: conflict" % KICKED])

    # ---------------------------------------------------------------- not retried

    def test_wrong_password_tried_once(self):
        self.assertEqual(self.stdout.count("XMPP connection failed: auth failure: not-authorized"), 1)
        self.assertEqual(self.log.count("<%s@localhost> not reconnecting: auth failure: not-authorized" % WRONG),
                         1)
        self.assertFalse(any(m.startswith("<%s@localhost> reconnecting" % WRONG) for m in self.log))

    def test_conflict_not_retried(self):
        self.assertEqual(self.log.count("<%s@localhost> not reconnecting: stream error: conflict" % KICKED), 1)
        self.assertFalse(any(m.startswith("<%s@localhost> reconnecting" % KICKED) for m in self.log))
        self.assertIn("stream error: conflict\n", self.other_output)

    def test_process_kept_running(self):
        self.assertTrue(self.alive)
        self.assertEqual(self.returncode, -signal.SIGTERM)


if __name__ == "__main__":
    e2e.main()
