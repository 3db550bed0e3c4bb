# End to end: fleetsim-accounts registers a fleet on a real Prosody, fleetsim logs it in from the file written, it is found existing, then removed; refusing servers and bad command lines.
#
# The program is taken from beside the fleetsim binary given with --binary.
import json
import os
import re
import stat
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_common as e2e  # noqa: E402

COUNT = 30
TOOL_TIMEOUT_S = 120
PROGRESS = re.compile(r"^(un)?registered \d+/\d+, \d+\.\d/s, failed \d+$")
README_POINTER = 'see the section "Preparing your server" in README.md'


def tool():
    return os.path.join(os.path.dirname(e2e.BINARY), "fleetsim-accounts")


def run_tool(args, ca_file=None, env=None, cwd=None):
    """Runs fleetsim-accounts to its end: (exit status, stderr lines, stdout)."""
    e = {k: v for k, v in os.environ.items()
         if k not in ("ALLOW_UNENCRYPTED_LOGIN", "SSL_CERT_FILE", "SSL_CERT_DIR")}
    if ca_file:
        e["SSL_CERT_FILE"] = ca_file
    e.update(env or {})
    r = subprocess.run([tool()] + [str(a) for a in args], stdin=subprocess.DEVNULL,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=e, cwd=cwd,
                       timeout=TOOL_TIMEOUT_S)
    return r.returncode, r.stderr.splitlines(), r.stdout


def passwords(path):
    with open(path) as f:
        return [entry["password"] for entry in json.load(f)]


async def fleet_outcome(creds, ca_file, count, pattern, timeout=60):
    """Runs fleetsim on creds until `count` lines of its standard output match
    pattern; returns the traffic blocks and notices."""
    env = dict(e2e.CLEAN_ENV, COMMAND_REPLY_DELAY=1, PRESENCE_STATUS_DELAY=1)
    async with e2e.FleetProcess(e2e.BINARY, creds, ca_file, env=env) as fleet:
        await e2e.wait_for_stdout_until(fleet, lambda text: len(re.findall(pattern, text)) >= count,
                                        timeout=timeout)
    blocks, notices, _ = e2e.split_traffic(fleet.stdout_text())
    return blocks, notices


class RegisterRunUnregister(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="fleetsim-e2e-accounts-")
        cls.addClassCleanup(cls.tmp.cleanup)
        d = cls.tmp.name
        cls.creds = os.path.join(d, "fleet.json")
        with e2e.TestServer(registration="open") as srv:
            cls.port = srv.port
            common = ["--host", "localhost", "--port", srv.port, "--count", COUNT]
            cls.first = run_tool(common + ["--register", "--concurrency", 8, "--out", cls.creds],
                                 srv.ca_file)
            cls.mode = stat.S_IMODE(os.stat(cls.creds).st_mode)
            cls.blocks, cls.login_notices = e2e.run(
                fleet_outcome(cls.creds, srv.ca_file, COUNT, e2e.BOUND_JID.pattern), timeout=90)
            cls.again = run_tool(common + ["--register", "--out", cls.creds], srv.ca_file)
            # The same accounts with one password changed.
            wrong = os.path.join(d, "wrong.json")
            with open(cls.creds) as f:
                entries = json.load(f)
            entries[3]["password"] = "not-" + entries[3]["password"]
            e2e.write_json_private(wrong, entries)
            cls.wrong_user = entries[3]["username"]
            cls.wrong = run_tool(common + ["--register", "--out", wrong], srv.ca_file)
            cls.removed = run_tool(common + ["--unregister", "--out", cls.creds], srv.ca_file)
            _, cls.after_removal = e2e.run(
                fleet_outcome(cls.creds, srv.ca_file, COUNT, re.escape(e2e.NOTICE)), timeout=90)
            # Long enough for progress lines: ~1 s or more at four at a time.
            many = os.path.join(d, "many.json")
            more = ["--host", "localhost", "--port", srv.port, "--count", 300, "--prefix", "p",
                    "--concurrency", 4, "--out", many]
            cls.many = run_tool(more + ["--register"], srv.ca_file)
            cls.many_removed = run_tool(more + ["--unregister"], srv.ca_file)
            cls.secrets = passwords(cls.creds) + passwords(many)

    def test_registers_every_account_into_a_private_file(self):
        status, lines, _ = self.first
        self.assertEqual(status, 0, lines)
        self.assertEqual(lines[0], "wrote %d accounts to %s" % (COUNT, self.creds))
        self.assertRegex(lines[-1], r"^registered %d/%d in \d+\.\d s, \d+\.\d/s, failed 0, existing 0$"
                         % (COUNT, COUNT))
        self.assertEqual(self.mode, 0o600)
        with open(self.creds) as f:
            entries = json.load(f)
        self.assertEqual([e["username"] for e in entries], ["display%05d" % i for i in range(1, COUNT + 1)])
        for e in entries:
            self.assertRegex(e["password"], r"^[A-Za-z0-9_-]{24}$")
            self.assertEqual((e["host"], e["port"], e["ping"]), ("localhost", self.port, 0))

    def test_fleetsim_logs_every_account_in_from_the_file(self):
        self.assertEqual(self.login_notices, [])
        self.assertEqual(sorted(e2e.bound_accounts(self.blocks)),
                         ["display%05d@localhost" % i for i in range(1, COUNT + 1)])

    def test_a_second_registration_finds_them_existing(self):
        status, lines, _ = self.again
        self.assertEqual(status, 0, lines)
        self.assertEqual(lines[0], "using the %d accounts of %s" % (COUNT, self.creds))
        self.assertRegex(lines[-1], r"^registered %d/%d in .*, failed 0, existing %d$" % (COUNT, COUNT, COUNT))

    def test_an_existing_account_whose_password_fails_counts_as_failed(self):
        status, lines, _ = self.wrong
        self.assertEqual(status, 1)
        self.assertIn("failed %s@localhost: exists already, and the password does not log in "
                      "(auth failure: not-authorized)" % self.wrong_user, lines)
        self.assertRegex(lines[-1], r"^registered %d/%d in .*, failed 1, existing %d$"
                         % (COUNT - 1, COUNT, COUNT - 1))

    def test_unregister_removes_them_and_their_logins_fail(self):
        status, lines, _ = self.removed
        self.assertEqual(status, 0, lines)
        self.assertRegex(lines[-1], r"^unregistered %d/%d in \d+\.\d s, \d+\.\d/s, failed 0$" % (COUNT, COUNT))
        self.assertEqual(len(self.after_removal), COUNT)
        for n in self.after_removal:
            self.assertEqual(n, e2e.NOTICE + "auth failure: not-authorized")

    def test_progress_lines_about_once_a_second(self):
        for status, lines, _ in (self.many, self.many_removed):
            self.assertEqual(status, 0, lines)
            progress = [line for line in lines if PROGRESS.match(line)]
            self.assertTrue(progress, lines)
            # They count up, and only the last line carries the totals.
            done = [int(re.search(r"(\d+)/", line).group(1)) for line in progress]
            self.assertEqual(done, sorted(done))
            self.assertRegex(lines[-1], r"^(un)?registered 300/300 in ")
        self.assertTrue(all(line.startswith("registered") for line in self.many[1]
                            if PROGRESS.match(line)))
        self.assertTrue(all(line.startswith("unregistered") for line in self.many_removed[1]
                            if PROGRESS.match(line)))

    def test_no_password_is_ever_printed(self):
        runs = [self.first, self.again, self.wrong, self.removed, self.many, self.many_removed]
        out = "\n".join("\n".join(lines) + stdout for _, lines, stdout in runs)
        for secret in self.secrets:
            self.assertNotIn(secret, out)


# (name, server's registration setting, the failure reason on the first account's line, notice)
REFUSALS = [
    ("no_register_module", None,
     "the server does not offer in-band registration (service-unavailable)",
     "the server does not allow in-band registration; %s for enabling it. "
     "No further account is attempted." % README_POINTER),
    ("registration_disabled", "disabled",
     "the server does not offer in-band registration (service-unavailable)",
     "the server does not allow in-band registration; %s for enabling it. "
     "No further account is attempted." % README_POINTER),
    ("throttled", "throttled",
     "registration throttled by the server (policy-violation: "
     "Too many registrations from this IP address recently)",
     "the server throttles in-band registration; %s for lifting its limits. "
     "No further account is attempted." % README_POINTER),
]


class RefusingServers(unittest.TestCase):
    def test_a_refusal_is_named_and_points_at_the_readme(self):
        for name, mode, reason, notice in REFUSALS:
            with self.subTest(name), tempfile.TemporaryDirectory(prefix="fleetsim-e2e-refused-") as d, \
                    e2e.TestServer(registration=mode) as srv:
                out = os.path.join(d, "fleet.json")
                status, lines, _ = run_tool(["--host", "localhost", "--port", srv.port, "--count", 5,
                                             "--concurrency", 1, "--register", "--out", out],
                                            srv.ca_file)
                self.assertEqual(status, 1, lines)
                failures = [line for line in lines if line.startswith("failed ")]
                self.assertEqual(len(failures), 1, lines)
                self.assertRegex(failures[0], r"^failed display0000\d@localhost: " + re.escape(reason) + "$")
                self.assertEqual(lines.count(notice), 1, lines)
                # Throttled after two: the rest are not tried.
                registered = 2 if mode == "throttled" else 0
                self.assertEqual(lines[-1][:lines[-1].index(" in ")], "registered %d/5" % registered)
                self.assertTrue(lines[-1].endswith(", failed 1, existing 0, not attempted %d"
                                                   % (4 - registered)), lines[-1])


def _ejabberd():
    """bench/ejabberd.py as a module, or None when ejabberd is not installed."""
    import glob
    # The same import the bench scripts make: bench/ on the module path.
    bench_dir = os.path.join(e2e.ROOT, "bench")
    if bench_dir not in sys.path:
        sys.path.insert(0, bench_dir)
    import ejabberd as module
    if not os.access(module.ERL, os.X_OK) or not glob.glob(os.path.join(module.EJABBERD_LIBS, "ejabberd-*")):
        return None
    return module


class Ejabberd(unittest.TestCase):
    """Where ejabberd answers otherwise than Prosody: it throttles by default
    (resource-constraint), and without mod_register it ends the stream."""

    @classmethod
    def setUpClass(cls):
        cls.ejd = _ejabberd()
        if cls.ejd is None:
            raise unittest.SkipTest("ejabberd is not installed (FLEETSIM_DEPS_EXTRA=bench scripts/install-deps.sh)")

    def _with_server(self, mode, runs):
        with tempfile.TemporaryDirectory(prefix="fleetsim-e2e-ejabberd-") as d:
            info = self.ejd.start(os.path.join(d, "server"), 1, e2e.closed_port(), "localhost",
                                  registration=mode)
            try:
                port = info["instances"][0]["port"]
                out = os.path.join(d, "fleet.json")
                return [run_tool(["--host", "localhost", "--port", port, "--count", 10,
                                  "--concurrency", 1, "--out", out] + args, info["ca_file"])
                        for args in runs]
            finally:
                self.ejd.stop(os.path.join(d, "server"))

    def test_open_registration_registers_finds_existing_and_removes(self):
        first, again, removed, gone = self._with_server(
            "open", [["--register"], ["--register"], ["--unregister"], ["--unregister"]])
        self.assertEqual(first[0], 0, first[1])
        self.assertRegex(first[1][-1], r"^registered 10/10 in .*, failed 0, existing 0$")
        self.assertEqual(again[0], 0, again[1])
        self.assertRegex(again[1][-1], r"^registered 10/10 in .*, failed 0, existing 10$")
        self.assertEqual(removed[0], 0, removed[1])
        self.assertRegex(removed[1][-1], r"^unregistered 10/10 in .*, failed 0$")
        # Removed for good: their passwords no longer log in.
        self.assertEqual(gone[0], 1)
        self.assertEqual(len([line for line in gone[1]
                              if line.endswith(": auth failure: not-authorized")]), 10, gone[1])

    def test_default_registration_timeout_throttles_after_one(self):
        (status, lines, _), = self._with_server("throttled", [["--register"]])
        self.assertEqual(status, 1)
        self.assertIn("failed display00002@localhost: registration throttled by the server "
                      "(resource-constraint: Users are not allowed to register accounts so quickly)", lines)
        self.assertIn("the server throttles in-band registration; %s for lifting its limits. "
                      "No further account is attempted." % README_POINTER, lines)
        self.assertRegex(lines[-1], r"^registered 1/10 in .*, failed 1, existing 0, not attempted 8$")

    def test_no_mod_register_ends_the_stream_and_is_named(self):
        (status, lines, _), = self._with_server("closed", [["--register"]])
        self.assertEqual(status, 1)
        self.assertIn("failed display00001@localhost: the server does not offer in-band registration "
                      "(stream error: not-authorized)", lines)
        self.assertIn("the server does not allow in-band registration; %s for enabling it. "
                      "No further account is attempted." % README_POINTER, lines)


# (name, arguments, the message line)
BAD_COMMAND_LINES = [
    ("no_arguments", [], "--host is required"),
    ("no_out", ["--host", "h", "--count", "2"], "--out is required"),
    ("unknown", ["--host", "h", "--count", "2", "--out", "f", "--verbose"], 'unknown option "--verbose"'),
    ("count_range", ["--host", "h", "--count", "0", "--out", "f"],
     '--count must be a whole number between 1 and 1000000, not "0"'),
    ("both_actions", ["--host", "h", "--count", "2", "--out", "f", "--register", "--unregister"],
     "--register and --unregister exclude each other"),
    ("same_password_for_all", ["--host", "h", "--count", "2", "--out", "f", "--password", "pattern:x"],
     "--password pattern:TEXT must contain {user}, or every account would get the same password"),
]


class CommandLine(unittest.TestCase):
    def test_bad_command_lines_exit_2_and_write_nothing(self):
        with tempfile.TemporaryDirectory(prefix="fleetsim-e2e-badargs-") as d:
            for name, args, message in BAD_COMMAND_LINES:
                with self.subTest(name):
                    status, lines, stdout = run_tool(args, cwd=d)
                    self.assertEqual(status, 2)
                    self.assertEqual(lines, ["fleetsim-accounts: " + message,
                                             "Try 'fleetsim-accounts --help'."])
                    self.assertEqual(stdout, "")
            status, lines, _ = run_tool(["--host", "h", "--count", "2", "--out", "f"], cwd=d,
                                        env={"ALLOW_UNENCRYPTED_LOGIN": "yes"})
            self.assertEqual(status, 2)
            self.assertEqual(lines[0], "fleetsim-accounts: variable `ALLOW_UNENCRYPTED_LOGIN` "
                                       "cannot be parsed to BOOLEAN")
            self.assertEqual(os.listdir(d), [])

    def test_help(self):
        status, lines, stdout = run_tool(["--help"])
        self.assertEqual(status, 0)
        self.assertEqual(lines, [])
        self.assertTrue(stdout.startswith("Usage: fleetsim-accounts --host HOST"), stdout)
        for option in ("--port", "--count", "--prefix", "--first", "--width", "--password",
                       "--register", "--unregister", "--concurrency", "--force", "--out"):
            self.assertIn("  " + option, stdout)

    def test_an_existing_file_is_kept_unless_forced(self):
        with tempfile.TemporaryDirectory(prefix="fleetsim-e2e-file-") as d:
            out = os.path.join(d, "fleet.json")
            args = ["--host", "localhost", "--count", 3, "--out", out]
            status, lines, _ = run_tool(args)
            self.assertEqual((status, lines), (0, ["wrote 3 accounts to " + out]))
            with open(out) as f:
                first = f.read()
            status, lines, _ = run_tool(args)
            self.assertEqual(status, 1)
            self.assertEqual(lines, ["fleetsim-accounts: %s exists already; give --force to replace it, "
                                     "or --register or --unregister to use its accounts" % out])
            with open(out) as f:
                self.assertEqual(f.read(), first)
            status, _, _ = run_tool(args + ["--force"])
            self.assertEqual(status, 0)
            with open(out) as f:
                self.assertNotEqual(f.read(), first)  # fresh passwords
            self.assertEqual(stat.S_IMODE(os.stat(out).st_mode), 0o600)
            self.assertEqual(os.listdir(d), ["fleet.json"])
            # Nothing to remove without a file, and none is made.
            missing = os.path.join(d, "missing.json")
            status, lines, _ = run_tool(["--host", "localhost", "--count", 3, "--unregister",
                                         "--out", missing])
            self.assertEqual(status, 1)
            self.assertEqual(lines, ["fleetsim-accounts: %s does not exist: there are no accounts "
                                     "to unregister" % missing])
            self.assertFalse(os.path.exists(missing))


if __name__ == "__main__":
    e2e.main()
