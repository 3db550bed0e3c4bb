# End to end over two presence cycles: show mode reaches the control side every cycle; a server lost mid-run ends only its own displays, for good.
#
# The suite's one run that waits for a second cycle (60 s, the shortest
# interval), so both checks that need one share it: a single fleet process,
# PRESENCE_MODE=show, with three displays on server A (whose control account
# is subscribed to them) and two on server B. After the first cycle B is
# stopped, then started again; the second cycle must reach the control side
# from every A display and fail, logged, for both B displays.
import os
import re
import signal
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_common as e2e  # noqa: E402

REPLY_DELAY = 2
ON_A = ["a1", "a2", "a3"]
ON_B = ["b1", "b2"]
SEND_ERROR = "There was an error while sending online presence stanza "
STREAM_OPEN = re.compile(r"<stream:stream\b")


class TwoCycles(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="fleetsim-e2e-cycles-")
        cls.addClassCleanup(cls.tmp.cleanup)
        accounts_a = [(u, "pw-" + os.urandom(6).hex()) for u in ON_A + ["control"]]
        accounts_b = [(u, "pw-" + os.urandom(6).hex()) for u in ON_B]
        with e2e.TestServer(accounts=accounts_a, roster_owner="control") as srv_a, \
                e2e.TestServer(accounts=accounts_b) as srv_b:
            entries = [(u, p, srv_a.port) for u, p in accounts_a if u != "control"] \
                + [(u, p, srv_b.port) for u, p in accounts_b]
            creds = e2e.write_credentials(os.path.join(cls.tmp.name, "fleet.json"), entries)
            # SSL_CERT_FILE takes one file: trust both runs' CAs.
            bundle = os.path.join(cls.tmp.name, "cas.pem")
            with open(bundle, "w") as out:
                for ca in (srv_a.ca_file, srv_b.ca_file):
                    with open(ca) as f:
                        out.write(f.read())
            e2e.run(cls._scenario(srv_a, srv_b, creds, bundle, dict(accounts_a)["control"]),
                    timeout=240)

    @classmethod
    async def _scenario(cls, srv_a, srv_b, creds, ca_bundle, control_password):
        env = dict(e2e.CLEAN_ENV, COMMAND_REPLY_DELAY=REPLY_DELAY, PRESENCE_STATUS_DELAY=1,
                   PRESENCE_MODE="show")
        async with e2e.ControlClient("control@localhost", control_password, srv_a.host,
                                     srv_a.port, srv_a.ca_file) as control:
            async with e2e.FleetProcess(e2e.BINARY, creds, ca_bundle, env=env) as fleet:
                # ---- first cycle
                for u in ON_A + ON_B:
                    await fleet.wait_for_stderr(r"<%s@localhost> sent online status" % u, timeout=40)
                cls.first = {}
                for u in ON_A:
                    cls.first[u] = await control.wait_for_presence(
                        "%s@localhost" % u, lambda r: r.body != "", timeout=30)
                # ---- server B lost
                srv_b.stop()
                await e2e.wait_for_stdout_until(
                    fleet, lambda text: len(cls._error_lines(text)) >= len(ON_B), timeout=30)
                sent = await control.send_command("a1@localhost", player_id="a1")
                cls.reply_after_loss = await control.wait_for_reply(
                    "a1@localhost", timeout=REPLY_DELAY + 30, since=len(control.records))
                cls.reply_sent = sent
                streams_before_restart = cls._stream_opens(fleet.stdout_text())
                log_offset = os.path.getsize(srv_b.log_path)
                srv_b.restart()
                # ---- second cycle, 60 s after the first began
                since = len(control.records)
                cls.second = {}
                for u in ON_A:
                    cls.second[u] = await control.wait_for_presence(
                        "%s@localhost" % u, lambda r: r.body != "", timeout=90, since=since)
                await e2e.wait_for_count(fleet, "stderr", re.escape(SEND_ERROR), len(ON_B),
                                         timeout=30)
                cls.alive = fleet.running()
                cls.streams_before_restart = streams_before_restart
                with open(srv_b.log_path, errors="replace") as f:
                    f.seek(log_offset)
                    cls.server_b_log_after_restart = f.read()
                cls.final_control_presences = control.presences()
        cls.returncode = fleet.returncode
        cls.stdout = fleet.stdout_text()
        cls.log = e2e.messages(fleet.stderr_lines)
        cls.blocks, cls.notices, cls.other_output = e2e.split_traffic(cls.stdout)

    @staticmethod
    def _error_lines(stdout):
        return [line for line in e2e.split_traffic(stdout)[2].split("\n") if line]

    @staticmethod
    def _stream_opens(stdout):
        return sum(len(STREAM_OPEN.findall(b)) for b in e2e.sent(e2e.split_traffic(stdout)[0]))

    # ---------------------------------------------------------------- show mode

    def test_show_mode_stanza_on_the_wire(self):
        for u in ON_A + ON_B:
            stanza = '<presence from="%s@localhost"><show>chat</show><status>%s</status></presence>' \
                % (u, e2e.STATUS_TEXT)
            # One per cycle for the A displays; B's second one never left.
            count = e2e.sent(self.blocks).count(stanza)
            self.assertEqual(count, 2 if u in ON_A else 1, u)
        self.assertNotIn("bad-request", self.stdout)

    def test_control_side_receives_the_status_text_every_cycle(self):
        for u in ON_A:
            for cycle in (self.first, self.second):
                r = cycle[u]
                self.assertEqual(r.body, e2e.STATUS_TEXT)
                self.assertEqual(len(r.body.encode()), 777)
                self.assertEqual(r.type, "")
                self.assertIn("<show>chat</show>", r.xml)
            # Cycles are PRESENCE_STATUS_DELAY (60 s) apart; each stanza comes
            # after its own draw of 0 or 1 s.
            gap = self.second[u].t - self.first[u].t
            self.assertGreater(gap, 60 - REPLY_DELAY)

    # ---------------------------------------------------------------- server lost

    def test_each_lost_display_reports_its_error_once(self):
        errors = self._error_lines(self.stdout)
        self.assertEqual(len(errors), len(ON_B), errors)
        # Prosody ends each stream with a stream error when it shuts down
        # (RFC 6120 section 4.9.3.19); the display reports that condition.
        conditions = [m.group(1) for b in e2e.received(self.blocks)
                      for m in re.finditer(r"<stream:error><([a-z-]+)", b)]
        if conditions:
            self.assertEqual(sorted(errors), sorted("stream error: " + c for c in conditions))
        else:
            for e in errors:
                self.assertRegex(e, r"^NextStart .+$")

    def test_lost_displays_log_their_failed_presence_and_the_others_go_on(self):
        sends = [m for m in self.log if m.startswith(SEND_ERROR)]
        self.assertEqual(len(sends), len(ON_B), sends)
        for m in sends:
            self.assertGreater(len(m), len(SEND_ERROR), "no error text")
        for u in ON_B:
            self.assertEqual(self.log.count("<%s@localhost> sent online status" % u), 1)
        for u in ON_A:
            self.assertEqual(self.log.count("<%s@localhost> sent online status" % u), 2)
        self.assertEqual(self.reply_after_loss.json["player_id"], "a1")
        # No A display went away when B did (an "unavailable" before its first
        # available presence is the server's answer to the control's probe).
        seen = set()
        for r in self.final_control_presences:
            user = r.from_bare.split("@")[0]
            if user in ON_A:
                if r.type == "unavailable":
                    self.assertNotIn(user, seen, r.xml)
                seen.add(user) if r.type == "" else None
        self.assertEqual(seen, set(ON_A))

    def test_nothing_reconnects_after_the_server_is_back(self):
        # Three streams per login (start, after STARTTLS, after SASL).
        self.assertEqual(self.streams_before_restart, 3 * len(ON_A + ON_B))
        self.assertEqual(self._stream_opens(self.stdout), self.streams_before_restart)
        self.assertEqual(sorted(e2e.bound_accounts(self.blocks)),
                         sorted("%s@localhost" % u for u in ON_A + ON_B))
        self.assertNotRegex(self.server_b_log_after_restart, r"(?i)client connected|authenticated")

    def test_process_kept_running_and_ended_by_our_signal(self):
        self.assertTrue(self.alive)
        self.assertEqual(self.returncode, -signal.SIGTERM)
        self.assertEqual(self.notices, [])


if __name__ == "__main__":
    e2e.main()
