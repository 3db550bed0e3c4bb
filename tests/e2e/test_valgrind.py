# End to end under valgrind memcheck: a small fleet logs in, heartbeats, answers, and is ended by SIGTERM with no definite leak.
#
# The program has no orderly stop: it ends by a signal with its sessions
# still open, so memory still held by live sessions shows as "still
# reachable" or "possibly lost" (pointers into the middle of blocks, e.g.
# coroutine frames). What must not appear is a block nothing points to any
# more ("definitely lost") or any memory error (invalid read or write, use of
# uninitialised values, mismatched free) on the whole path: start-up, TLS
# set-up, SASL (one login refused), presence cycles, commands and replies,
# and every session failing when the server stops, with presence cycles
# going on over the dead sessions.
#
# Skipped when valgrind is not installed (FLEETSIM_DEPS_EXTRA=valgrind
# scripts/install-deps.sh installs it).
import os
import re
import shutil
import signal
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_common as e2e  # noqa: E402

VALGRIND = shutil.which("valgrind")
DISPLAYS = ["vg1", "vg2", "vg3"]
WRONG = "vgwrong"  # a login the server refuses: the failed set-up path is checked too
# What a display writes on standard output when its session fails.
ERROR_LINE = r"^(stream error: |NextStart |connection closed|unexpected EOF)"
# Under valgrind everything runs some 20-50 times slower; these bound each wait.
LOGIN_TIMEOUT_S = 180
REPLY_TIMEOUT_S = 60
EXIT_TIMEOUT_S = 180
PRESENCE_CYCLE_S = 60  # PRESENCE_STATUS_DELAY=1 is one minute


@unittest.skipUnless(VALGRIND, "valgrind is not installed")
class FleetUnderValgrind(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="fleetsim-e2e-valgrind-")
        cls.addClassCleanup(cls.tmp.cleanup)
        cls.log_path = os.path.join(cls.tmp.name, "memcheck.log")
        wrapper = os.path.join(cls.tmp.name, "fleetsim-under-valgrind")
        with open(wrapper, "w") as f:
            # exec: the signal sent to this pid reaches valgrind itself.
            f.write("#!/bin/sh\nexec %s --tool=memcheck --leak-check=full --show-leak-kinds=definite "
                    "--errors-for-leak-kinds=definite --track-origins=no --num-callers=30 "
                    "--log-file=%s %s\n" % (VALGRIND, cls.log_path, e2e.BINARY))
        os.chmod(wrapper, 0o755)
        passwords = {u: "pw-%s-%s" % (u, os.urandom(6).hex()) for u in DISPLAYS}
        passwords["control"] = "ctl-" + os.urandom(6).hex()
        passwords[WRONG] = "right-" + os.urandom(6).hex()
        with e2e.TestServer(accounts=list(passwords.items()), roster_owner="control") as srv:
            creds = e2e.write_credentials(os.path.join(cls.tmp.name, "fleet.json"),
                                          [(u, passwords[u], srv.port) for u in DISPLAYS]
                                          + [(WRONG, "wrong-" + os.urandom(6).hex(), srv.port)])
            e2e.run(cls._scenario(srv, creds, wrapper, passwords["control"]),
                    timeout=LOGIN_TIMEOUT_S + PRESENCE_CYCLE_S + 3 * REPLY_TIMEOUT_S + EXIT_TIMEOUT_S)
        with open(cls.log_path, encoding="utf-8", errors="replace") as f:
            cls.memcheck = f.read()

    @classmethod
    async def _scenario(cls, srv, creds, wrapper, control_password):
        env = dict(e2e.CLEAN_ENV, COMMAND_REPLY_DELAY=1, PRESENCE_STATUS_DELAY=1)
        async with e2e.ControlClient("control@localhost", control_password, srv.host, srv.port,
                                     srv.ca_file) as control:
            async with e2e.FleetProcess(wrapper, creds, srv.ca_file, env=env) as fleet:
                for u in DISPLAYS:
                    await fleet.wait_for_stderr(r"<%s@localhost> sent online status" % u,
                                                timeout=LOGIN_TIMEOUT_S)
                for u in DISPLAYS:
                    await control.send_command("%s@localhost" % u, player_id=u)
                cls.replies = {}
                for u in DISPLAYS:
                    r = await control.wait_for_reply("%s@localhost" % u, timeout=REPLY_TIMEOUT_S)
                    cls.replies[u] = r.json
                # Then every session fails at once: each display reports it,
                # and the presence cycles go on over dead sessions.
                srv.stop()
                await e2e.wait_for_count(fleet, "stdout", ERROR_LINE, len(DISPLAYS), timeout=REPLY_TIMEOUT_S)
                # One presence cycle (a minute apart) over the dead sessions.
                await e2e.wait_for_count(fleet, "stderr", r"error while sending online presence",
                                         len(DISPLAYS), timeout=PRESENCE_CYCLE_S + REPLY_TIMEOUT_S)
                cls.error_lines = e2e.count_matches(fleet.stdout_lines, ERROR_LINE)
                # The abrupt end the program is made for; valgrind writes its
                # report as the process dies, which takes a while.
                os.kill(fleet.pid, signal.SIGTERM)
                cls.status = await fleet.wait_exit(timeout=EXIT_TIMEOUT_S)

    def test_replies_came_back_under_valgrind(self):
        for u in DISPLAYS:
            self.assertEqual(self.replies[u]["player_id"], u)

    def test_each_failed_session_reported_once(self):
        self.assertEqual(self.error_lines, len(DISPLAYS))

    def test_ended_by_the_signal_with_a_leak_report(self):
        self.assertEqual(self.status, -signal.SIGTERM)
        self.assertIn("Process terminating with default action of signal 15", self.memcheck)
        self.assertIn("LEAK SUMMARY", self.memcheck)

    def test_no_definite_leak(self):
        m = re.search(r"definitely lost: ([\d,]+) bytes in ([\d,]+) blocks", self.memcheck)
        self.assertIsNotNone(m, self.memcheck[-3000:])
        self.assertEqual(m.group(1), "0", self.memcheck[-6000:])

    def test_no_memory_errors(self):
        m = re.search(r"ERROR SUMMARY: ([\d,]+) errors", self.memcheck)
        self.assertIsNotNone(m, self.memcheck[-3000:])
        self.assertEqual(m.group(1), "0", self.memcheck[-6000:])


if __name__ == "__main__":
    e2e.main()
