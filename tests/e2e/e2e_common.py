# Shared pieces of the end-to-end tests: the binary argument, the fixed status text, traffic-log parsing, bounded runs.
#
# Not a test file itself (CTest runs only tests/e2e/test_*.py); each test file
# imports it. Servers, accounts, the control client and the fleet process come
# from tests/support, which the demo shares.
import argparse
import asyncio
import os
import re
import socket
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))

from control_client import ControlClient  # noqa: E402,F401  (re-exported for the tests)
from fleet_files import write_json_private  # noqa: E402
from fleet_process import FleetProcess  # noqa: E402,F401
from testserver import TestServer  # noqa: E402,F401

BINARY = None  # set by main() from --binary

# Settings a developer's shell may hold that would change what a test run means.
CLEAN_ENV = {"PRESENCE_MODE": None, "SHARD_COUNT": None, "SHARD_INDEX": None,
             "JOB_COMPLETION_INDEX": None, "ALLOW_UNENCRYPTED_LOGIN": None,
             "ACCEPT_SUBSCRIPTIONS": None, "STATS_INTERVAL": None, "RUN_SECONDS": None,
             "METRICS_ADDRESS": None, "TRAFFIC_LOG": None, "LOGIN_RATE": None, "RECONNECT": None,
             "RECONNECT_MAX_DELAY": None}


def _status_text():
    members = [("serial", "79101X02Y0029450001CJ2000"), ("model", "VEN032FSNWM00"),
               ("displayOrientation", "left"), ("macAddress", "1c:c0:e1:42:5a:c4"),
               ("node", "v8.16.2"), ("nodeJS", "v8.16.2"), ("fbi", "2.10-2ubuntu1"),
               ("libgif7", "5.1.4-2ubuntu0.1"), ("bsEdgeServer", "13.3.9-1"),
               ("initvexoVersion", "0.4~24"), ("bspInstallVersion", "1.0~36"),
               ("awsConfigsVersion", "2021.21.26-e7c5738"),
               ("zorGuard", "2021.36.23-dev-028972a"), ("val", "1.1.11~129"),
               ("broadSignPlayer", "13.3.9-1"),
               ("displayUnitExternalID",
                "L-0141-M7-7281-Right-3SM-G02-02-79101X02Y0020040003EJ2001"),
               ("privateIPaddress", "10.1.1.94")]
    lines = ["DEDORID IVARI PRESENCE MESSAGE", "{"]
    lines += ['\t"%s": "%s",' % kv for kv in members]
    lines += ['\t"linux": {',
              '\t  "os": "Ubuntu 18.04.2 LTS",',
              '\t  "kernel": "4.18.20+10+vexo",',
              '\t  "architecture": "x86-64"',
              '\t},',
              '\t"digiID": "digi-00000000-00000000-0040FFFF-FF801D30"',
              "}"]
    text = "\n".join(lines)
    # Written out from the device's own table, not copied from the program: a
    # slip here would make every presence check meaningless, so guard it.
    assert len(lines) == 26 and len(text.encode("ascii")) == 777, len(text)
    return text


STATUS_TEXT = _status_text()

UUID4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
LOG_LINE = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)$")
NOTICE = "Failed to connect to server. Exiting... XMPP connection failed: "
# Bind results as the server sends them (RFC 6120 section 7.6.1): one per successful login.
BOUND_JID = re.compile(r"<jid>([^<@/]+@[^</]+)/[^<]+</jid>")
SASL_AUTH = re.compile(r"<auth\b[^>]*>(.*?)</auth>", re.S)


def messages(stderr_lines):
    """The log lines without their time stamps; fails on a line without one."""
    out = []
    for _, line in stderr_lines:
        m = LOG_LINE.match(line)
        if not m:
            raise AssertionError("log line without the time stamp: %r" % line)
        out.append(m.group(1))
    return out


def split_traffic(stdout):
    """Splits the standard output into ([(kind, bytes)], [notice texts], other text).

    A traffic block is "SEND:" or "RECV:", a line end, the bytes, and an empty
    line; no stanza in these tests holds an empty line, so the first blank line
    ends a block. A connect-failure notice has no line end, so it runs until the
    next block, notice or the end. Whatever is left is other output, which is
    where the error callback's lines go.
    """
    blocks, notices, other = [], [], []
    starts = re.compile(r"SEND:\n|RECV:\n|" + re.escape(NOTICE))
    i = 0
    while i < len(stdout):
        m = starts.search(stdout, i)
        if m is None:
            other.append(stdout[i:])
            break
        if m.start() > i:
            other.append(stdout[i:m.start()])
        if m.group(0) == NOTICE:
            nxt = starts.search(stdout, m.end())
            end = nxt.start() if nxt else len(stdout)
            notices.append(stdout[m.start():end])
            i = end
            continue
        end = stdout.find("\n\n", m.end())
        if end < 0:
            blocks.append((m.group(0)[:4], stdout[m.end():]))
            break
        blocks.append((m.group(0)[:4], stdout[m.end():end]))
        i = end + 2
    return blocks, notices, "".join(other)


def sent(blocks):
    return [b for kind, b in blocks if kind == "SEND"]


def received(blocks):
    return [b for kind, b in blocks if kind == "RECV"]


def bound_accounts(blocks):
    """Bare JIDs of every resource bind the server granted, once per login."""
    return [m.group(1) for b in received(blocks) for m in BOUND_JID.finditer(b)]


def closed_port():
    """A loopback port with nothing listening on it (picked, then released)."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def write_credentials(path, entries):
    """entries: [(username, password, port)] -> a credentials file on host localhost."""
    write_json_private(path, [{"username": u, "password": p, "host": "localhost",
                               "port": port, "ping": 0} for u, p, port in entries])
    return path


def count_matches(lines, pattern):
    rx = re.compile(pattern)
    return sum(1 for _, line in lines if rx.search(line))


async def wait_for_count(fleet, stream, pattern, n, timeout):
    """Waits until n lines of fleet's stream ("stdout"/"stderr") match pattern."""
    lines = fleet.stdout_lines if stream == "stdout" else fleet.stderr_lines
    wait = fleet.wait_for_stdout if stream == "stdout" else fleet.wait_for_stderr
    loop = asyncio.get_running_loop()
    deadline = loop.time() + timeout
    while count_matches(lines, pattern) < n:
        left = deadline - loop.time()
        if left <= 0:
            raise TimeoutError("%d of %d lines matching %r within %s s"
                               % (count_matches(lines, pattern), n, pattern, timeout))
        # No await between the count and this call, so no line slips past.
        await wait(pattern, timeout=left, since=len(lines))


def run(coro, timeout):
    """Runs one scenario under a hard time limit."""
    async def bounded():
        return await asyncio.wait_for(coro, timeout)
    return asyncio.run(bounded())


def main():
    global BINARY
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--binary", default=os.path.join(ROOT, "build", "fleetsim"))
    args, rest = parser.parse_known_args()
    BINARY = os.path.abspath(args.binary)
    if not os.access(BINARY, os.X_OK):
        sys.exit("--binary %s is not an executable file" % BINARY)
    unittest.main(module="__main__", argv=[sys.argv[0]] + rest)


async def wait_for_stdout_until(fleet, predicate, timeout):
    """Waits until predicate(the whole standard output so far) holds."""
    loop = asyncio.get_running_loop()
    deadline = loop.time() + timeout
    while not predicate(fleet.stdout_text()):
        left = deadline - loop.time()
        if left <= 0:
            raise TimeoutError("standard output did not reach the awaited state within %s s; "
                               "its end:\n%s" % (timeout, fleet.stdout_text()[-2000:]))
        try:
            await fleet.wait_for_stdout(r"", timeout=left, since=len(fleet.stdout_lines))
        except TimeoutError:
            pass
