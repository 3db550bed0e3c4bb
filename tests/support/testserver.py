#!/usr/bin/python3
"""Throwaway Prosody on loopback for the tests and the demo: config, certificates, accounts, start/stop.

Everything lives in one directory (config, data, certificates, log, state), and
the server listens only on 127.0.0.1, for client-to-server streams, on a port
picked for the run. Use it as a library (TestServer) or from the command line:

  testserver.py start --dir DIR --accounts FILE_OR_LIST [--cert-name N] [--no-tls]
                      [--untrusted-ca] [--roster-owner USER] [--watch-pid PID]
                      [--registration open|throttled|disabled]
  testserver.py stop --dir DIR
  testserver.py restart --dir DIR

`start` and `restart` print one JSON line:
  {"port": ..., "domain": "localhost", "host": "127.0.0.1", "ca_file": ..., "pid": ..., "dir": ...}

FILE_OR_LIST is a JSON file holding an array of {"username": ..., "password": ...}
objects (a fleetsim credentials file will do; other keys are ignored), or an
inline list "user:password,user2:password2".

Standard library only; run with /usr/bin/python3.
"""

import argparse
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

DOMAIN = "localhost"
HOST = "127.0.0.1"
PROSODY = "/usr/bin/prosody"
STATE_FILE = "server.json"
START_TIMEOUT_S = 15.0
STOP_GRACE_S = 5.0
PORT_ATTEMPTS = 8

# Characters RFC 7622 section 3.3.1 forbids in a localpart, plus the space and
# controls, which nodeprep maps or rejects.
_BAD_LOCALPART = re.compile(r"[\"&'/:<>@\s\x00-\x1f\x7f]")


class ServerError(Exception):
    """The throwaway server could not be set up, started or stopped."""


# ---------------------------------------------------------------- accounts

def parse_accounts(source):
    """Accounts from a JSON file path or an inline "user:pw,user2:pw2" list -> [(user, password)]."""
    if source is None:
        return []
    if isinstance(source, (list, tuple)):
        return _check_accounts([(str(u), str(p)) for u, p in source], "account list")
    if os.path.exists(source):
        try:
            with open(source, encoding="utf-8") as f:
                data = json.load(f)
        except (OSError, ValueError) as e:
            raise ServerError(f"accounts file {source}: {e}") from None
        if not isinstance(data, list):
            raise ServerError(f"accounts file {source}: expected a JSON array of objects")
        accounts = []
        for i, entry in enumerate(data):
            if not isinstance(entry, dict) or not isinstance(entry.get("username"), str) \
                    or not isinstance(entry.get("password", ""), str):
                raise ServerError(f"accounts file {source}: entry {i} needs a string "
                                  f"\"username\" and a string \"password\"")
            accounts.append((entry["username"], entry.get("password", "")))
        return _check_accounts(accounts, f"accounts file {source}")
    accounts = []
    for i, item in enumerate(x for x in source.split(",") if x):
        user, sep, password = item.partition(":")
        if not sep:
            raise ServerError(f"account list item {i} ({user!r}): expected user:password "
                              f"(or a path to a JSON file, which does not exist)")
        accounts.append((user, password))
    return _check_accounts(accounts, "account list")


def _check_accounts(accounts, where):
    seen = set()
    for user, _ in accounts:
        if not user or _BAD_LOCALPART.search(user) or not user.isascii():
            raise ServerError(f"{where}: user name {user!r} is not a plain ASCII XMPP localpart")
        if user.lower() in seen:
            raise ServerError(f"{where}: user name {user!r} appears twice")
        seen.add(user.lower())
    return accounts


def _lua_string(s):
    # Every byte outside printable ASCII (and the quote and backslash) as a
    # three-digit decimal escape, which Lua reads back byte for byte.
    out = []
    for b in s.encode("utf-8"):
        if 0x20 <= b < 0x7F and b not in (0x22, 0x5C):
            out.append(chr(b))
        else:
            out.append("\\%03d" % b)
    return '"' + "".join(out) + '"'


def _encode_path_part(s):
    # Prosody's datamanager file-name encoding: every non-alphanumeric byte as %xx.
    return "".join(chr(b) if chr(b).isalnum() and b < 0x80 else "%%%02x" % b
                   for b in s.encode("utf-8"))


def write_account_data(data_dir, accounts, roster_owner=None):
    """Writes Prosody's internal storage files directly (hundreds of accounts in milliseconds).

    accounts/<user>.dat holds the plain password (authentication = "internal_plain");
    with roster_owner, that account and every other one hold each other in their
    rosters with subscription "both", so each sees the other's presence.
    """
    host_dir = os.path.join(data_dir, _encode_path_part(DOMAIN))
    accounts_dir = os.path.join(host_dir, "accounts")
    roster_dir = os.path.join(host_dir, "roster")
    os.makedirs(accounts_dir, exist_ok=True)
    os.makedirs(roster_dir, exist_ok=True)
    for user, password in accounts:
        node = user.lower()  # nodeprep of an ASCII localpart
        with open(os.path.join(accounts_dir, _encode_path_part(node) + ".dat"), "w") as f:
            f.write("return {\n\t[\"password\"] = %s;\n};\n" % _lua_string(password))
    if roster_owner is None:
        return
    owner = roster_owner.lower()
    nodes = [u.lower() for u, _ in accounts]
    if owner not in nodes:
        raise ServerError(f"roster owner {roster_owner!r} is not among the accounts")

    def write_roster(node, contacts):
        lines = ["return {", "\t[false] = { [\"version\"] = 1; [\"pending\"] = {}; };"]
        for c in contacts:
            lines.append("\t[%s] = { [\"subscription\"] = \"both\"; [\"groups\"] = {}; };"
                         % _lua_string(f"{c}@{DOMAIN}"))
        lines.append("};\n")
        with open(os.path.join(roster_dir, _encode_path_part(node) + ".dat"), "w") as f:
            f.write("\n".join(lines))

    others = [n for n in nodes if n != owner]
    write_roster(owner, others)
    for n in others:
        write_roster(n, [owner])


# ---------------------------------------------------------------- certificates

def _openssl(*args, cwd):
    r = subprocess.run(["openssl", *args], cwd=cwd, stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, text=True)
    if r.returncode != 0:
        raise ServerError("openssl %s failed:\n%s" % (" ".join(args[:2]), r.stdout[-2000:]))


def _make_ca(cert_dir, name, subject):
    _openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
             "-nodes", "-keyout", f"{name}.key", "-out", f"{name}.pem", "-days", "3650",
             "-subj", subject,
             "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=cert_dir)


def make_certificates(cert_dir, cert_name=DOMAIN, untrusted_ca=False):
    """A CA (ca.pem, the file clients trust) and a server certificate for cert_name.

    The server certificate names cert_name as DNS SAN, plus IP 127.0.0.1 when it is
    for "localhost". With untrusted_ca, the server certificate is signed by a
    second CA that clients are not given, so verification must fail.
    """
    os.makedirs(cert_dir, exist_ok=True)
    _make_ca(cert_dir, "ca", "/CN=fleetsim test CA")
    signer = "ca"
    if untrusted_ca:
        _make_ca(cert_dir, "rogue-ca", "/CN=fleetsim untrusted CA")
        signer = "rogue-ca"
    san = f"DNS:{cert_name}" + (",IP:127.0.0.1" if cert_name == DOMAIN else "")
    with open(os.path.join(cert_dir, "server.ext"), "w") as f:
        f.write("basicConstraints=critical,CA:FALSE\n"
                "keyUsage=critical,digitalSignature,keyEncipherment\n"
                "extendedKeyUsage=serverAuth\n"
                f"subjectAltName={san}\n")
    _openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", "server.key", "-out", "server.csr", "-subj", f"/CN={cert_name}",
             cwd=cert_dir)
    _openssl("x509", "-req", "-in", "server.csr", "-CA", f"{signer}.pem",
             "-CAkey", f"{signer}.key", "-CAcreateserial", "-days", "825",
             "-out", "server.pem", "-extfile", "server.ext", cwd=cert_dir)
    return os.path.join(cert_dir, "ca.pem")


# ---------------------------------------------------------------- config

def _free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind((HOST, 0))
        return s.getsockname()[1]


# In-band registration (XEP-0077): None leaves the register module out, as
# before; "disabled" loads it with registration off (accounts can still be
# removed), as a production server often runs; "open" allows it from
# loopback without a throttle; "throttled" lets two registrations through
# per hour and turns the rest away (policy-violation).
REGISTRATION_MODES = (None, "disabled", "open", "throttled")


def _registration_config(mode):
    if mode is None:
        return ""
    if mode == "disabled":
        return "allow_registration = false\n"
    if mode == "open":
        return ('allow_registration = true\n'
                'registration_allowlist = { "127.0.0.1" }\n'
                'registration_throttle_max = nil\n')
    if mode == "throttled":
        return ("allow_registration = true\n"
                "registration_allowlist = { }\n"
                "registration_throttle_max = 2\n"
                "registration_throttle_period = 3600\n")
    raise ServerError(f"unknown registration mode {mode!r}")


def write_config(path, d, port, require_tls, debug_log=False, registration=None):
    run_as_root = "run_as_root = true\n" if os.geteuid() == 0 else ""
    tls = ""
    if require_tls:
        tls = ('\tssl = { certificate = %s; key = %s; }\n'
               % (_lua_string(os.path.join(d, "certs", "server.pem")),
                  _lua_string(os.path.join(d, "certs", "server.key"))))
    level = "debug" if debug_log else "info"
    cfg = f"""-- Throwaway Prosody for fleetsim tests: loopback, c2s only, data in {d}.
{run_as_root}daemonize = false
pidfile = {_lua_string(os.path.join(d, "prosody.pid"))}
data_path = {_lua_string(os.path.join(d, "data"))}
certificates = {_lua_string(os.path.join(d, "certs"))}
log = {{ {level} = {_lua_string(os.path.join(d, "prosody.log"))} }}

-- One listener: c2s on loopback. s2s is not loaded; no other network module is.
interfaces = {{ "127.0.0.1" }}
local_interfaces = {{ "127.0.0.1" }}
c2s_interfaces = {{ "127.0.0.1" }}
c2s_ports = {{ {port} }}
c2s_direct_tls_ports = {{ }}
legacy_ssl_ports = {{ }}
s2s_ports = {{ }}
component_ports = {{ }}

-- Only what a display and a control client need: no mod_limits, so nothing
-- throttles the tests.
modules_enabled = {{ "roster", "saslauth", {'"tls", ' if require_tls else ''}"disco", "ping", "presence", "message", "iq"{', "register"' if registration else ''} }}
modules_disabled = {{ "s2s", "s2s_auth_certs", "dialback" }}
{_registration_config(registration)}
authentication = "internal_plain"
storage = "internal"
c2s_require_encryption = {"true" if require_tls else "false"}
allow_unencrypted_plain_auth = {"false" if require_tls else "true"}
c2s_stanza_size_limit = 1048576

VirtualHost "{DOMAIN}"
{tls}"""
    with open(path, "w") as f:
        f.write(cfg)


# ---------------------------------------------------------------- processes

def _pid_alive(pid):
    """True while pid exists and is not a zombie (a zombie has let go of its sockets)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            stat = f.read()
    except OSError:
        return False
    return stat[stat.rfind(")") + 2:][:1] not in ("Z", "X", "")


def _cmdline(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read().split(b"\0")
    except OSError:
        return []


def _listening_inodes(port):
    # /proc/net/tcp lists every socket of the namespace: with a large fleet (or
    # a benchmark) running beside the tests it holds 10^5 lines and takes
    # tens of seconds to read. ss asks the kernel for listeners only (netlink).
    try:
        out = subprocess.run(["ss", "-Hltne"], stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, text=True, timeout=10)
        if out.returncode == 0:
            want = f"{HOST}:{port}"
            return {m.group(1) for line in out.stdout.splitlines()
                    if len(line.split()) > 3 and line.split()[3] == want
                    for m in [re.search(r"\bino:(\d+)", line)] if m}
    except (OSError, subprocess.TimeoutExpired):
        pass
    inodes = set()
    want = "0100007F:%04X" % port
    try:
        with open("/proc/net/tcp") as f:
            next(f)
            for line in f:
                parts = line.split()
                if parts[1] == want and parts[3] == "0A":  # 0A: LISTEN
                    inodes.add(parts[9])
    except OSError:
        pass
    return inodes


def _pid_listens_on(pid, port):
    inodes = _listening_inodes(port)
    if not inodes:
        return False
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                target = os.readlink(f"/proc/{pid}/fd/{fd}")
            except OSError:
                continue
            if target.startswith("socket:[") and target[8:-1] in inodes:
                return True
    except OSError:
        pass
    return False


def _tail(path, lines=30):
    try:
        with open(path, errors="replace") as f:
            return "".join(f.readlines()[-lines:])
    except OSError:
        return "(no log)\n"


def _kill_group(pid, sig):
    try:
        os.killpg(pid, sig)
    except (ProcessLookupError, PermissionError):
        try:
            os.kill(pid, sig)
        except (ProcessLookupError, PermissionError):
            pass


def _terminate(pid, is_ours, popen=None):
    """SIGTERM to the process group, SIGKILL after STOP_GRACE_S; returns once the process is gone."""
    if not is_ours(pid):
        return
    _kill_group(pid, signal.SIGTERM)
    deadline = time.monotonic() + STOP_GRACE_S
    while time.monotonic() < deadline:
        if popen is not None and popen.poll() is not None:
            return
        if not _pid_alive(pid):
            _reap(popen)
            return
        time.sleep(0.02)
    _kill_group(pid, signal.SIGKILL)
    deadline = time.monotonic() + STOP_GRACE_S
    while time.monotonic() < deadline and _pid_alive(pid):
        time.sleep(0.02)
    _reap(popen)
    if _pid_alive(pid):
        raise ServerError(f"process {pid} survived SIGKILL")


def _reap(popen):
    if popen is not None:
        try:
            popen.wait(timeout=STOP_GRACE_S)
        except subprocess.TimeoutExpired:
            pass


# ---------------------------------------------------------------- the server

class TestServer:
    """A throwaway Prosody. Library use:

        with TestServer(accounts=[("display1", "pw1"), ("control", "pw")],
                        roster_owner="control") as srv:
            srv.port, srv.ca_file, srv.domain, srv.host
            srv.restart()   # same port, same data
    """

    __test__ = False  # not a pytest test class

    def __init__(self, dir=None, accounts=(), cert_name=DOMAIN, require_tls=True,
                 untrusted_ca=False, roster_owner=None, debug_log=False, registration=None):
        self._own_dir = dir is None
        self.dir = os.path.abspath(dir) if dir else tempfile.mkdtemp(prefix="fleetsim-prosody-")
        self.accounts = parse_accounts(accounts if isinstance(accounts, str) else list(accounts))
        self.cert_name = cert_name
        self.require_tls = require_tls
        self.untrusted_ca = untrusted_ca
        self.roster_owner = roster_owner
        self.debug_log = debug_log
        if registration not in REGISTRATION_MODES:
            raise ServerError(f"unknown registration mode {registration!r}")
        self.registration = registration
        self.domain = DOMAIN
        self.host = HOST
        self.port = None
        self.pid = None
        self.ca_file = None
        self._popen = None
        self._prepared = False
        self._watchdog = None  # pid of the helper started by --watch-pid

    # -- setup

    @property
    def config_path(self):
        return os.path.join(self.dir, "prosody.cfg.lua")

    @property
    def log_path(self):
        return os.path.join(self.dir, "prosody.log")

    def prepare(self):
        """Certificates and account data; idempotent."""
        if self._prepared:
            return
        os.makedirs(self.dir, exist_ok=True)
        self.ca_file = make_certificates(os.path.join(self.dir, "certs"), self.cert_name,
                                         self.untrusted_ca)
        write_account_data(os.path.join(self.dir, "data"), self.accounts, self.roster_owner)
        self._prepared = True

    def info(self):
        return {"port": self.port, "domain": self.domain, "host": self.host,
                "ca_file": self.ca_file, "pid": self.pid, "dir": self.dir}

    def _save_state(self):
        state = self.info()
        state["watchdog"] = self._watchdog
        state.update({"require_tls": self.require_tls, "debug_log": self.debug_log,
                      "registration": self.registration})
        tmp = os.path.join(self.dir, STATE_FILE + ".tmp")
        with open(tmp, "w") as f:
            json.dump(state, f)
        os.replace(tmp, os.path.join(self.dir, STATE_FILE))

    # -- run

    def start(self, port=None, timeout=START_TIMEOUT_S, detach=False):
        """Starts Prosody and waits until it listens; a fixed port is used as given,
        otherwise a free one is picked (and picked again if another process grabs it)."""
        if self.pid is not None and _pid_alive(self.pid):
            raise ServerError(f"server already running (pid {self.pid})")
        self.prepare()
        attempts = 1 if port else PORT_ATTEMPTS
        last_error = None
        for _ in range(attempts):
            p = port or _free_port()
            ok, last_error = self._start_on(p, timeout, detach)
            if ok:
                self._save_state()
                return self.info()
            if last_error != "port in use":
                break
            last_error = f"port {p} in use"
        raise ServerError(f"Prosody did not start: {last_error}\n--- tail of {self.log_path}:\n"
                          + _tail(self.log_path))

    def _start_on(self, port, timeout, detach):
        write_config(self.config_path, self.dir, port, self.require_tls, self.debug_log,
                     self.registration)
        log_offset = os.path.getsize(self.log_path) if os.path.exists(self.log_path) else 0
        out = open(os.path.join(self.dir, "prosody.out"), "ab")
        try:
            popen = subprocess.Popen([PROSODY, "-F", "--config", self.config_path],
                                     cwd=self.dir, stdin=subprocess.DEVNULL, stdout=out,
                                     stderr=subprocess.STDOUT, start_new_session=True,
                                     close_fds=True)
        except OSError as e:
            return False, f"cannot run {PROSODY}: {e}"
        finally:
            out.close()
        self._popen = None if detach else popen
        pid = popen.pid
        deadline = time.monotonic() + timeout
        while True:
            if popen.poll() is not None:
                return False, self._failure_reason(log_offset, f"exited with status {popen.returncode}")
            if _pid_listens_on(pid, port):
                self.port, self.pid = port, pid
                return True, None
            reason = self._failure_reason(log_offset, None)
            if reason is not None or time.monotonic() > deadline:
                _terminate(pid, lambda _p: True, popen)
                return False, reason or f"not listening on {HOST}:{port} after {timeout:.0f} s"
            time.sleep(0.02)

    def _failure_reason(self, log_offset, default):
        try:
            with open(self.log_path, errors="replace") as f:
                f.seek(log_offset)
                text = f.read()
        except OSError:
            return default
        if "Failed to open server port" in text:
            # Prosody does not say why; on loopback it is another listener on
            # the port, which a fresh pick avoids.
            return "port in use"
        if re.search(r"\berror\b.*(config|certificate|Couldn't)", text, re.I):
            return "error in log"
        return default

    def _is_ours(self, pid):
        return self.config_path.encode() in _cmdline(pid)

    def stop(self):
        """SIGTERM, then SIGKILL after a few seconds; no process is left behind."""
        if self.pid is not None:
            _terminate(self.pid, self._is_ours, self._popen)
        self.pid = None
        self._popen = None
        if os.path.isdir(self.dir):
            self._save_state()

    def restart(self, timeout=START_TIMEOUT_S, detach=False):
        """Stops and starts again on the same port with the same data."""
        port = self.port
        if port is None:
            raise ServerError("restart: the server was never started")
        self.stop()
        # The listener socket of the old process is gone with it; Prosody binds
        # with SO_REUSEADDR, so connections in TIME_WAIT do not block the port.
        return self.start(port=port, timeout=timeout, detach=detach)

    def cleanup(self):
        self.stop()
        if self._own_dir:
            shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        try:
            self.start()
        except BaseException:
            # __exit__ does not run when __enter__ fails: remove the directory here.
            self.cleanup()
            raise
        return self

    def __exit__(self, *exc):
        self.cleanup()

    @classmethod
    def load(cls, d):
        """The server whose state is in directory d (for stop/restart from another process)."""
        d = os.path.abspath(d)
        try:
            with open(os.path.join(d, STATE_FILE)) as f:
                state = json.load(f)
        except (OSError, ValueError) as e:
            raise ServerError(f"no server state in {d}: {e}") from None
        srv = cls(dir=d, require_tls=state.get("require_tls", True),
                  debug_log=state.get("debug_log", False),
                  registration=state.get("registration"))
        srv._own_dir = False
        srv._prepared = True
        srv.port, srv.pid, srv.ca_file = state.get("port"), state.get("pid"), state.get("ca_file")
        srv._watchdog = state.get("watchdog")
        return srv


# ---------------------------------------------------------------- watchdog

def _start_watchdog(d, owner_pid):
    """A detached helper that, should owner_pid end while the server still runs,
    stops it and removes d, so a crashed or killed test leaves nothing running."""
    p = subprocess.Popen([sys.executable, os.path.abspath(__file__), "_watch", "--dir", d,
                          "--owner", str(owner_pid)],
                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL, start_new_session=True, close_fds=True)
    return p.pid


def _watch(d, owner_pid):
    # Ends by itself once d is gone (the owner cleaned up). "stop" does not end
    # it, so that a later "restart" keeps the guard.
    while _pid_alive(owner_pid):
        if not os.path.isdir(d):
            return
        time.sleep(0.25)
    try:
        srv = TestServer.load(d)
    except ServerError:
        return
    if srv.pid is None or not _pid_alive(srv.pid):
        return  # stopped by its owner, who keeps or removes d as it sees fit
    srv.stop()
    shutil.rmtree(d, ignore_errors=True)


# ---------------------------------------------------------------- CLI

def main(argv=None):
    ap = argparse.ArgumentParser(description="Throwaway Prosody on loopback for fleetsim tests.")
    sub = ap.add_subparsers(dest="cmd", required=True)
    st = sub.add_parser("start", help="set up DIR and start the server (runs in the background)")
    st.add_argument("--dir", required=True)
    st.add_argument("--accounts", default="", help="JSON file or user:pw,user2:pw2")
    st.add_argument("--cert-name", default=DOMAIN, help="name in the server certificate")
    st.add_argument("--untrusted-ca", action="store_true",
                    help="sign the server certificate with a CA other than ca_file")
    st.add_argument("--no-tls", action="store_true", help="no STARTTLS at all; PLAIN in the clear")
    st.add_argument("--roster-owner", help="account subscribed both ways to every other account")
    st.add_argument("--port", type=int, help="fixed port (default: a free one)")
    st.add_argument("--watch-pid", type=int,
                    help="should this process end with the server still running, "
                         "stop the server and remove DIR")
    st.add_argument("--debug-log", action="store_true", help="Prosody logs at debug level")
    st.add_argument("--registration", choices=[m for m in REGISTRATION_MODES if m],
                    help="in-band registration: open (from loopback, no throttle), "
                         "throttled (two per hour), disabled (module loaded, registration off)")
    for name in ("stop", "restart"):
        p = sub.add_parser(name)
        p.add_argument("--dir", required=True)
    w = sub.add_parser("_watch")
    w.add_argument("--dir", required=True)
    w.add_argument("--owner", type=int, required=True)
    args = ap.parse_args(argv)

    try:
        if args.cmd == "start":
            d = os.path.abspath(args.dir)
            if os.path.exists(os.path.join(d, STATE_FILE)):
                old = TestServer.load(d)
                if old.pid and _pid_alive(old.pid) and old._is_ours(old.pid):
                    raise ServerError(f"a server is already running from {d} (pid {old.pid})")
            srv = TestServer(dir=d, accounts=args.accounts, cert_name=args.cert_name,
                             require_tls=not args.no_tls, untrusted_ca=args.untrusted_ca,
                             roster_owner=args.roster_owner, debug_log=args.debug_log,
                             registration=args.registration)
            info = srv.start(port=args.port, detach=True)
            if args.watch_pid:
                srv._watchdog = _start_watchdog(d, args.watch_pid)
                srv._save_state()
            print(json.dumps(info), flush=True)
        elif args.cmd == "stop":
            TestServer.load(args.dir).stop()
        elif args.cmd == "restart":
            info = TestServer.load(args.dir).restart(detach=True)
            print(json.dumps(info), flush=True)
        elif args.cmd == "_watch":
            _watch(os.path.abspath(args.dir), args.owner)
    except ServerError as e:
        print(f"testserver: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
