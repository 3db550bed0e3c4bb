#!/usr/bin/python3
"""The control side of a fleet, on slixmpp: sends command messages to displays and records what comes back.

Library use (asyncio), as the end-to-end tests drive it:

    async with ControlClient("control@localhost", pw, host="127.0.0.1", port=port,
                             ca_file=ca) as c:
        sent = await c.send_command("display1@localhost", player_id="display1")
        reply = await c.wait_for_reply("display1@localhost", timeout=10)
        reply.json["player_id"], reply.t - sent.t

Every received message, presence and IQ is kept in c.records (Record, with a
time.monotonic() stamp taken when the stanza arrived), in arrival order.

Demo use (one readable line per reply on stdout):

    control_client.py --jid control@localhost --password-env CONTROL_PASSWORD \\
        --host 127.0.0.1 --port PORT --ca-file CA --credentials CREDENTIALS_FILE \\
        [--interval 5] [--duration SECONDS]

Run with /usr/bin/python3 (Debian's python3-slixmpp).
"""

import argparse
import asyncio
import json
import logging
import os
import signal
import sys
import time
import uuid
from collections import defaultdict, deque
from dataclasses import dataclass, field
from typing import Callable, Optional

import slixmpp
from slixmpp.exceptions import IqError, IqTimeout
from slixmpp.xmlstream import ET

log = logging.getLogger("control_client")


@dataclass
class Record:
    """One stanza the control client received."""
    kind: str            # "message", "presence" or "iq"
    t: float             # time.monotonic() at arrival
    from_jid: str        # full "from" as received ("" when absent)
    to: str
    type: str            # the "type" attribute ("" when absent)
    body: str            # message body text, presence status text
    xml: str             # the stanza as received, serialised
    json: Optional[object] = None  # body decoded as JSON, when it is JSON

    @property
    def from_bare(self):
        return self.from_jid.split("/", 1)[0]

    def is_reply(self):
        return self.kind == "message" and isinstance(self.json, dict) and "responses" in self.json


@dataclass
class SentCommand:
    to: str
    t: float             # time.monotonic() just before the stanza was handed to the stream
    body: str
    message_id: str = ""
    uuid: str = ""
    player_id: str = ""


def command_body(player_id, message="help", message_id=None, command_uuid=None,
                 name="demo_command"):
    """The JSON text of one command, as the control side of a fleet sends it."""
    message_id = message_id or str(uuid.uuid4())
    command_uuid = command_uuid or str(uuid.uuid4())
    return json.dumps({"api_version": 1, "message_id": message_id,
                       "commands": [{"params": {"message": message, "player_id": player_id},
                                     "uuid": command_uuid, "name": name}]},
                      separators=(",", ":")), message_id, command_uuid


class _Xmpp(slixmpp.ClientXMPP):
    """ClientXMPP that connects to exactly host:port, never to what DNS says about the domain."""

    def __init__(self, jid, password, host, port):
        super().__init__(jid, password)
        self._fixed = (host, port)

    async def get_dns_records(self, domain, port=None):
        return [(domain, self._fixed[0], self._fixed[1])]


class ControlClient:
    def __init__(self, jid, password, host="127.0.0.1", port=5222, ca_file=None,
                 require_tls=True, send_presence=True, connect_timeout=15.0):
        self.jid = jid
        self.records = []
        self._changed = asyncio.Event()
        self._host, self._port = host, port
        self._connect_timeout = connect_timeout
        self._send_presence = send_presence
        x = _Xmpp(jid, password, host, port)
        x.auto_reconnect = False
        if ca_file:
            x.ca_certs = ca_file
        # PLAIN is what a fleet's displays use; allow it in the clear only when
        # the server offers no TLS at all.
        x["feature_mechanisms"].unencrypted_plain = not require_tls
        self._require_tls = require_tls
        x.register_plugin("xep_0030")
        x.register_plugin("xep_0199")
        x.add_event_handler("message", lambda s: self._record("message", s))
        x.add_event_handler("presence", lambda s: self._record("presence", s))
        self._xmpp = x
        self._session = None
        self._failed = None

    # -- lifetime

    async def start(self):
        loop = asyncio.get_running_loop()
        self._session = loop.create_future()
        x = self._xmpp

        def ok(_event):
            if not self._session.done():
                self._session.set_result(True)

        def bad(reason):
            if not self._session.done():
                self._session.set_exception(ConnectionError(f"{self.jid}: {reason}"))

        x.add_event_handler("session_start", ok)
        x.add_event_handler("failed_auth", lambda _e: bad("authentication failed"))
        x.add_event_handler("connection_failed", lambda e: bad(f"connection failed: {e}"))
        x.add_event_handler("ssl_invalid_chain", lambda _e: bad("certificate not trusted"))
        x.add_event_handler("disconnected", lambda _e: bad("disconnected during set-up"))
        x.connect((self._host, self._port), force_starttls=self._require_tls,
                  disable_starttls=not self._require_tls)
        # slixmpp takes the TLS server name from the connect address, and for an
        # IP address it leaves it empty, which switches host-name verification
        # off; the certificate must name the XMPP domain (RFC 6120 section 13.7.2.1).
        x.default_domain = x.boundjid.domain
        try:
            await asyncio.wait_for(self._session, self._connect_timeout)
        except asyncio.TimeoutError:
            self._abort()
            raise ConnectionError(f"{self.jid}: no session within {self._connect_timeout} s") from None
        except ConnectionError:
            self._abort()
            raise
        if self._send_presence:
            x.send_presence()
        return self

    def _abort(self):
        self._xmpp.abort()
        # slixmpp leaves its outgoing-filter task running after a disconnect.
        filters = getattr(self._xmpp, "_run_out_filters", None)
        if filters is not None:
            filters.cancel()

    async def close(self):
        x = self._xmpp
        if x.transport is not None:
            x.disconnect(wait=1.0)
            try:
                await asyncio.wait_for(x.disconnected, 3.0)
            except asyncio.TimeoutError:
                pass
        self._abort()

    async def __aenter__(self):
        return await self.start()

    async def __aexit__(self, *exc):
        await self.close()

    @property
    def full_jid(self):
        return str(self._xmpp.boundjid)

    # -- sending

    def send_body(self, to, body, mtype="chat"):
        """A message stanza with the given body text (any text, even empty or not JSON)."""
        t = time.monotonic()
        self._xmpp.send_message(mto=to, mbody=body, mtype=mtype)
        return SentCommand(to=to, t=t, body=body)

    async def send_command(self, to, player_id, message="help", mtype="chat", **kw):
        """A command to a display's bare or full JID; returns what was sent and when."""
        body, message_id, command_uuid = command_body(player_id, message, **kw)
        sent = self.send_body(to, body, mtype)
        sent.message_id, sent.uuid, sent.player_id = message_id, command_uuid, player_id
        return sent

    def send_raw(self, xml):
        """Any XML text, written on the stream as it stands."""
        self._xmpp.send_raw(xml)

    async def iq(self, to, payload_xml, itype="get", timeout=10.0):
        """An IQ with one child; returns the answer as a Record (a result or an error)."""
        # make_iq's default id is 0 for every IQ; answers are matched by id.
        iq = self._xmpp.make_iq(id=self._xmpp.new_id(), ito=to, itype=itype)
        iq.append(ET.fromstring(payload_xml))
        try:
            answer = await iq.send(timeout=timeout)
        except IqError as e:
            answer = e.iq
        except IqTimeout:
            raise TimeoutError(f"no answer to the IQ to {to} within {timeout} s") from None
        return self._make_record("iq", answer)

    # -- receiving

    def _make_record(self, kind, stanza):
        t = time.monotonic()
        body = stanza["body"] if kind == "message" else (stanza["status"] if kind == "presence" else "")
        decoded = None
        if kind == "message" and body:
            try:
                decoded = json.loads(body)
            except ValueError:
                decoded = None
        return Record(kind=kind, t=t, from_jid=str(stanza["from"]) if stanza.xml.get("from") else "",
                      to=stanza.xml.get("to", ""), type=stanza.xml.get("type", ""), body=body,
                      xml=str(stanza), json=decoded)

    def _record(self, kind, stanza):
        self.records.append(self._make_record(kind, stanza))
        self._changed.set()

    async def wait_for(self, predicate: Callable[[Record], bool], timeout=10.0, since=0):
        """The first record at index >= since that satisfies predicate; TimeoutError after timeout s."""
        deadline = time.monotonic() + timeout
        i = since
        while True:
            while i < len(self.records):
                r = self.records[i]
                i += 1
                if predicate(r):
                    return r
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError(f"{self.jid}: nothing matching within {timeout} s "
                                   f"({len(self.records)} records)")
            self._changed.clear()
            try:
                await asyncio.wait_for(self._changed.wait(), left)
            except asyncio.TimeoutError:
                pass

    async def wait_for_reply(self, from_jid=None, timeout=10.0, since=0):
        """A message with a JSON response body, from from_jid (bare or full) if given."""
        return await self.wait_for(
            lambda r: r.is_reply() and _jid_matches(r.from_jid, from_jid), timeout, since)

    async def wait_for_presence(self, from_jid=None, predicate=None, timeout=10.0, since=0):
        return await self.wait_for(
            lambda r: r.kind == "presence" and _jid_matches(r.from_jid, from_jid)
            and (predicate is None or predicate(r)), timeout, since)

    def messages(self, from_jid=None):
        return [r for r in self.records if r.kind == "message" and _jid_matches(r.from_jid, from_jid)]

    def presences(self, from_jid=None):
        return [r for r in self.records if r.kind == "presence" and _jid_matches(r.from_jid, from_jid)]


def _jid_matches(got, want):
    if not want:
        return True
    return got == want or ("/" not in want and got.split("/", 1)[0] == want)


# ---------------------------------------------------------------- demo mode

def _display_jids(credentials_path, control_jid):
    with open(credentials_path, encoding="utf-8") as f:
        entries = json.load(f) or []
    jids = []
    for e in entries:
        jid = f"{e['username']}@{e['host']}"
        if jid != control_jid:
            jids.append((jid, e["username"]))
    return jids


async def run_demo(args):
    password = os.environ.get(args.password_env)
    if password is None:
        raise SystemExit(f"control_client: environment variable {args.password_env} is not set")
    displays = _display_jids(args.credentials, args.jid)
    if args.displays:
        displays = [(j, j.split("@", 1)[0]) for j in args.displays.split(",") if j]
    if not displays:
        raise SystemExit("control_client: no displays to send commands to")

    client = ControlClient(args.jid, password, host=args.host, port=args.port,
                           ca_file=args.ca_file, require_tls=not args.no_tls)
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGINT, signal.SIGTERM):
        loop.add_signal_handler(sig, stop.set)

    pending = defaultdict(deque)   # bare display JID -> send times not answered yet
    online = set()                 # bare display JIDs whose available presence was seen
    wanted = {jid for jid, _ in displays}
    started = time.monotonic()
    out = sys.stdout

    def say(line):
        out.write(f"[control] {line}\n")
        out.flush()

    def on_record(r):
        if r.kind == "presence":
            if r.from_bare not in wanted:
                return
            if r.type in ("", "chat") and r.from_bare not in online:
                online.add(r.from_bare)
                say(f"{r.from_bare} is online")
            elif r.type == "unavailable" and r.from_bare in online:
                online.discard(r.from_bare)
                say(f"{r.from_bare} went offline")
            return
        if r.kind != "message":
            return
        sent_at = pending[r.from_bare].popleft() if pending[r.from_bare] else None
        after = f"{r.t - sent_at:.2f} s" if sent_at is not None else "? s"
        if r.is_reply():
            responses = r.json.get("responses") or [{}]
            message = (responses[0].get("params") or {}).get("message", "")
            say(f"reply from {r.from_jid} after {after}: "
                f"player_id={r.json.get('player_id')!r} message={message!r}")
        else:
            kind = "error" if r.type == "error" else "message"
            say(f"{kind} from {r.from_jid or '(server)'}: {r.body or r.xml}")

    await client.start()
    say(f"logged in as {client.full_jid}; a command to each of {len(displays)} display(s) "
        f"every {args.interval:g} s" + (" once it is online" if args.only_online else ""))
    seen = 0
    try:
        while not stop.is_set():
            for jid, player_id in displays:
                if args.only_online and jid not in online:
                    continue
                pending[jid].append(time.monotonic())
                await client.send_command(jid, player_id=player_id)
            round_end = time.monotonic() + args.interval
            if args.duration:
                round_end = min(round_end, started + args.duration)
            while not stop.is_set() and time.monotonic() < round_end:
                for r in client.records[seen:]:
                    on_record(r)
                seen = len(client.records)
                client._changed.clear()
                await _wait_either(stop, client._changed, max(0.0, round_end - time.monotonic()))
            if args.duration and time.monotonic() - started >= args.duration:
                stop.set()
    finally:
        await client.close()


async def _wait_either(a, b, timeout):
    """Returns when either event is set or timeout seconds have passed."""
    tasks = [asyncio.ensure_future(a.wait()), asyncio.ensure_future(b.wait())]
    try:
        await asyncio.wait(tasks, timeout=timeout, return_when=asyncio.FIRST_COMPLETED)
    finally:
        for t in tasks:
            t.cancel()


def main(argv=None):
    ap = argparse.ArgumentParser(description="Control side of a fleet: commands out, replies shown.")
    ap.add_argument("--jid", required=True, help="control account, user@domain")
    ap.add_argument("--password-env", default="CONTROL_PASSWORD",
                    help="environment variable holding the password (kept off the command line)")
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=5222)
    ap.add_argument("--ca-file", help="PEM of the CA to trust for the server certificate")
    ap.add_argument("--no-tls", action="store_true", help="the server offers no TLS")
    ap.add_argument("--credentials", help="fleetsim credentials file: the displays to command")
    ap.add_argument("--displays", help="comma-separated display JIDs (instead of --credentials)")
    ap.add_argument("--interval", type=float, default=5.0, help="seconds between command rounds")
    ap.add_argument("--duration", type=float, default=0, help="stop after this many seconds (0: never)")
    ap.add_argument("--only-online", action="store_true",
                    help="command a display only after its available presence was seen "
                         "(needs the control account subscribed to the displays)")
    ap.add_argument("--verbose", action="store_true")
    args = ap.parse_args(argv)
    if not args.credentials and not args.displays:
        ap.error("give --credentials or --displays")
    logging.basicConfig(level=logging.DEBUG if args.verbose else logging.ERROR,
                        format="[control] %(levelname)s %(message)s")
    try:
        asyncio.run(run_demo(args))
    except ConnectionError as e:
        print(f"control_client: {e}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
