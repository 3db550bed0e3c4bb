# End to end: a small fleet with a wrong password, an empty password and an unreachable port logs in, heartbeats, keeps its secrets.
#
# One recorded run (setUpClass) on a throwaway Prosody: three good displays,
# three bad entries and a control account subscribed to every display. The
# run waits for the first presence cycle and the server's bad-request answers
# to it, then commands every good display; the tests read what it recorded.
import asyncio
import base64
import os
import re
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_common as e2e  # noqa: E402

REPLY_DELAY = 3
GOOD = ["good1", "good2", "good3"]
WRONG, NOPW, UNREACHABLE = "wrongpw", "nopw", "unreach"
# Prosody's answer to type="chat"; it orders attributes as its Lua table happens to.
BAD_REQUEST = r"<presence [^>]*type='error'[^>]*>.*<bad-request "


class FleetLogin(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="fleetsim-e2e-login-")
        cls.addClassCleanup(cls.tmp.cleanup)
        passwords = {u: "pw-%s-%s" % (u, os.urandom(6).hex()) for u in GOOD + [WRONG, NOPW, UNREACHABLE]}
        passwords["control"] = "ctl-" + os.urandom(6).hex()
        cls.wrong_password = "not-the-password-" + os.urandom(6).hex()
        cls.passwords = dict(passwords)
        with e2e.TestServer(accounts=list(passwords.items()), roster_owner="control") as srv:
            cls.port = srv.port
            # File order: good, wrong password, good, empty password, good, unreachable.
            cls.entries = [("good1", passwords["good1"], srv.port),
                           (WRONG, cls.wrong_password, srv.port),
                           ("good2", passwords["good2"], srv.port),
                           (NOPW, "", srv.port),
                           ("good3", passwords["good3"], srv.port),
                           (UNREACHABLE, passwords[UNREACHABLE], e2e.closed_port())]
            creds = e2e.write_credentials(os.path.join(cls.tmp.name, "fleet.json"), cls.entries)
            e2e.run(cls._scenario(srv, creds, passwords["control"]), timeout=150)

    @classmethod
    async def _scenario(cls, srv, creds, control_password):
        env = dict(e2e.CLEAN_ENV, COMMAND_REPLY_DELAY=REPLY_DELAY, PRESENCE_STATUS_DELAY=1)
        async with e2e.ControlClient("control@localhost", control_password, srv.host, srv.port,
                                     srv.ca_file) as control:
            async with e2e.FleetProcess(e2e.BINARY, creds, srv.ca_file, env=env) as fleet:
                cls.fleet = fleet
                # Connects: at most 2 s of delay plus the login; the first cycle
                # follows once every connect task has ended.
                for u in GOOD:
                    await fleet.wait_for_stderr(r"<%s@localhost> sent online status" % u, timeout=40)
                await e2e.wait_for_count(fleet, "stdout", BAD_REQUEST,
                                         len(GOOD), timeout=30)
                # Commands after the server's errors: the streams must still be up.
                cls.sent = [await control.send_command("%s@localhost" % u, player_id=u) for u in GOOD]
                cls.replies = {}
                for u in GOOD:
                    r = await control.wait_for_reply("%s@localhost" % u, timeout=REPLY_DELAY + 30)
                    cls.replies[u] = r
                cls.alive_before_stop = fleet.running()
                cls.control_presences = list(control.presences())
        cls.stdout = fleet.stdout_text()
        cls.log = e2e.messages(fleet.stderr_lines)
        cls.blocks, cls.notices, cls.other_output = e2e.split_traffic(cls.stdout)

    # ---------------------------------------------------------------- start-up log

    def test_entries_are_logged_in_file_order_with_masked_credentials(self):
        self.assertEqual(self.log[0], "Client credentials length 6")
        entry_lines = [m for m in self.log if re.match(r"(Host|Jid|Port|Credential) ", m)]
        self.assertEqual(len(entry_lines), 4 * len(self.entries), entry_lines)
        for i, (user, password, port) in enumerate(self.entries):
            host, jid, port_line, credential = entry_lines[4 * i:4 * i + 4]
            self.assertEqual(host, "Host localhost:%d" % port)
            self.assertEqual(jid, "Jid %s@localhost" % user)
            self.assertEqual(port_line, "Port %d" % port)
            self.assertRegex(credential, r"^Credential \*+$" if password else r"^Credential \**$")

    def test_delays_are_whole_seconds_below_the_bound(self):
        delays = [int(m.split(": ", 1)[1]) for m in self.log if m.startswith("DELAYING FOR: ")]
        # One draw per entry (the bad ones too) and one per good display in the first cycle.
        self.assertEqual(len(delays), len(self.entries) + len(GOOD), delays)
        waits = [int(m.split(": ", 1)[1]) for m in self.log if m.startswith("Waiting FOR: ")]
        self.assertEqual(len(waits), len(GOOD), waits)
        for ns in delays + waits:
            self.assertEqual(ns % 1_000_000_000, 0, ns)
            self.assertTrue(0 <= ns < REPLY_DELAY * 1_000_000_000, ns)

    def test_empty_password_is_refused_before_any_network_activity(self):
        self.assertEqual([m for m in self.log if m.startswith("Unable to initialise client for ")],
                         ["Unable to initialise client for nopw@localhost"])
        # Four SASL exchanges (three good, one wrong password): none for nopw,
        # none for the unreachable port.
        self.assertEqual(len(e2e.SASL_AUTH.findall(self.stdout)), 4)

    def test_failed_connections_leave_a_notice_without_line_end(self):
        self.assertEqual(len(self.notices), 2, self.notices)
        auth = e2e.NOTICE + "auth failure: not-authorized"
        self.assertIn(auth, self.notices)
        unreachable = [n for n in self.notices if n != auth]
        self.assertEqual(len(unreachable), 1, self.notices)
        self.assertNotEqual(unreachable[0], e2e.NOTICE)  # says why
        for n in self.notices:
            self.assertNotIn("\n", n)
        i = self.stdout.index(auth) + len(auth)
        self.assertFalse(self.stdout[i:i + 1] == "\n", "line end after the auth-failure notice")

    def test_only_the_good_displays_are_logged_in(self):
        self.assertEqual(sorted(e2e.bound_accounts(self.blocks)), ["%s@localhost" % u for u in GOOD])

    # ---------------------------------------------------------------- heartbeat

    def test_every_good_display_sends_the_status_presence_on_the_wire(self):
        for u in GOOD:
            stanza = '<presence type="chat" from="%s@localhost"><status>%s</status></presence>' \
                % (u, e2e.STATUS_TEXT)
            self.assertEqual(e2e.sent(self.blocks).count(stanza), 1, u)
            self.assertEqual(self.log.count("<%s@localhost> sent online status" % u), 1)
        for u in (WRONG, NOPW, UNREACHABLE):
            self.assertNotIn("<%s@localhost> sent online status" % u, self.log)
        self.assertEqual(sum(1 for b in e2e.sent(self.blocks) if b.startswith("<presence type=")),
                         len(GOOD))

    def test_bad_request_errors_change_nothing(self):
        errors = [b for b in e2e.received(self.blocks)
                  if re.search(BAD_REQUEST, b)]
        self.assertEqual(len(errors), len(GOOD))
        # Every good display answered a command sent after the errors had come back.
        for s, u in zip(self.sent, GOOD):
            self.assertEqual(self.replies[u].json["player_id"], u)
            self.assertGreater(self.replies[u].t, s.t)
        self.assertTrue(self.alive_before_stop)
        # Nothing from the error callback: all output is traffic or a notice.
        self.assertEqual(self.other_output, "")
        self.assertFalse([m for m in self.log if "error" in m.lower()], self.log)

    def test_control_side_sees_only_the_initial_presence(self):
        # Prosody answers type="chat" with bad-request and routes nothing, so
        # the first cycle already shows what every cycle would: each stanza is
        # byte for byte the same.
        available = {}
        for r in self.control_presences:
            user = r.from_bare.split("@")[0]
            if user == "control":
                continue  # its own presence, reflected by the server
            if r.type == "unavailable":
                # The server's answer to the control side's probe of an account
                # not logged in yet; a good display must never go away later.
                self.assertNotIn(user, available, r.xml)
                continue
            available.setdefault(user, []).append(r)
        self.assertEqual(sorted(available), GOOD)
        for u in GOOD:
            for r in available[u]:
                self.assertEqual((r.type, r.body), ("", ""), r.xml)
                self.assertNotIn("<status", r.xml)

    # ---------------------------------------------------------------- secrets

    def test_passwords_appear_nowhere(self):
        stderr = "\n".join(self.log)
        secrets = list(self.passwords.values()) + [self.wrong_password]
        for user, password, _ in self.entries:
            if password:
                plain = ("\0%s\0%s" % (user, password)).encode()
                secrets.append(base64.b64encode(plain).decode())
        for secret in secrets:
            self.assertNotIn(secret, self.stdout)
            self.assertNotIn(secret, stderr)

    def test_sasl_element_is_masked(self):
        auths = e2e.SASL_AUTH.findall(self.stdout)
        self.assertTrue(auths)
        for text in auths:
            self.assertRegex(text, r"^\*+$")
        self.assertEqual(self.stdout.count('mechanism="PLAIN"'), len(auths))


if __name__ == "__main__":
    e2e.main()
