#!/usr/bin/python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/.

Hand-written stanzas, command bodies and credentials files, the edge cases of
the unit tests' fixtures, and, with --traffic, the bytes a real server sent in
a recorded session (fleetsim's standard output for one display: the RECV
blocks of its traffic log). Re-running it rewrites the seeds it names and
leaves other files alone.

  make_seeds.py [--traffic TRAFFIC_LOG]
"""

import argparse
import hashlib
import json
import os
import re

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "corpus")

HEADER = ("<?xml version='1.0'?><stream:stream version='1.0' from='localhost' xml:lang='en' "
          "xmlns:stream='http://etherx.jabber.org/streams' xmlns='jabber:client' id='s1'>")
TLS_FEATURES = ("<stream:features><starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'><required/>"
                "</starttls></stream:features>")
SASL_FEATURES = ("<stream:features><mechanisms xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>"
                 "<mechanism>SCRAM-SHA-1</mechanism><mechanism>PLAIN</mechanism></mechanisms>"
                 "</stream:features>")
BIND_FEATURES = ("<stream:features><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'/>"
                 "<session xmlns='urn:ietf:params:xml:ns:xmpp-session'><optional/></session>"
                 "</stream:features>")
BIND_RESULT = ("<iq type='result' id='bind_1'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'>"
               "<jid>display1@localhost/fleet</jid></bind></iq>")
SESSION_RESULT = "<iq type='result' id='sess_1' to='display1@localhost/fleet'/>"


def command_body(player="display1", commands=1):
    return json.dumps({
        "api_version": 1,
        "message_id": "c722c06b-9c5f-4ca6-8f60-fe76daaef8b6",
        "commands": [{"params": {"message": "help", "player_id": player},
                      "uuid": "340413b0-7f18-429c-b85a-80275c55185d", "name": "demo_command"}] * commands,
    }, separators=(",", ":"))


def xml_text(s):
    return s.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;").replace('"', "&quot;")


def message(body, frm="control@localhost/ctl", extra=""):
    return (f"<message id='m1' to='display1@localhost' xml:lang='en' from='{frm}' type='chat'>"
            f"<body>{xml_text(body)}</body>{extra}</message>")


PRESENCE = ("<presence from='control@localhost/ctl' to='display1@localhost'>"
            "<status>online</status></presence>")
CLOSE = "</stream:stream>"
ERROR = ("<stream:error><conflict xmlns='urn:ietf:params:xml:ns:xmpp-streams'/>"
         "<text xmlns='urn:ietf:params:xml:ns:xmpp-streams'>Replaced by new connection</text>"
         "</stream:error>")


def parser_input(segments, tail_bytewise=False):
    """One stream_parser input: the plan bytes cut the segments into chunks of
    at most 128 bytes and restart the stream at the start of each segment
    after the first; the last segment goes in whole after the plan."""
    plan = bytearray()
    data = b""
    for i, seg in enumerate(segments):
        seg = seg.encode()
        if i == len(segments) - 1:
            if i > 0:  # the restart needs a plan byte: cut the first chunk
                first = seg[:128]
                plan.append(0x80 | (len(first) - 1))
                data += first
                seg = seg[len(first):]
            data += seg
            break
        pos = 0
        while pos < len(seg):
            piece = seg[pos:pos + 128]
            plan.append((0x80 if i > 0 and pos == 0 else 0) | (len(piece) - 1))
            data += piece
            pos += len(piece)
    assert len(plan) < 32, "too many plan bytes"
    return bytes([len(plan) | (0x80 if tail_bytewise else 0)]) + bytes(plan) + data


def stanza_chunks(pieces):
    """One stream_parser input in which each of the given pieces starts a
    chunk (a piece longer than a chunk's 128 bytes takes several), so that
    every piece after the header starts between two stanzas, where the
    reader of plain stanzas takes over from expat."""
    plan = bytearray()
    data = b""
    for piece in pieces:
        piece = piece.encode()
        for pos in range(0, len(piece), 128):
            chunk = piece[pos:pos + 128]
            plan.append(len(chunk) - 1)
            data += chunk
    assert len(plan) < 32, "too many plan bytes"
    return bytes([len(plan)]) + bytes(plan) + data


def recorded_segments(traffic_path):
    """The RECV bytes of a one-display traffic log, cut into its streams: a
    new stream starts after <proceed/> and after <success/>."""
    text = open(traffic_path, encoding="utf-8").read()
    parts = re.split(r"(?m)^(SEND|RECV):\n", text)
    received = ""
    for kind, block in zip(parts[1::2], parts[2::2]):
        if kind == "RECV":
            received += block[:-2] if block.endswith("\n\n") else block
    cuts = [m.end() for m in re.finditer(r"<proceed [^>]*/>|<success [^>]*/>", received)]
    segments, start = [], 0
    for c in cuts:
        segments.append(received[start:c])
        start = c
    segments.append(received[start:])
    return segments


def write(target, name, content):
    d = os.path.join(CORPUS, target)
    os.makedirs(d, exist_ok=True)
    if isinstance(content, str):
        content = content.encode()
    with open(os.path.join(d, name), "wb") as f:
        f.write(content)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--traffic", help="fleetsim traffic log of one display's session")
    args = ap.parse_args()

    # stream_parser
    login = [HEADER + TLS_FEATURES + "<proceed xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>",
             HEADER + SASL_FEATURES + "<success xmlns='urn:ietf:params:xml:ns:xmpp-sasl'/>",
             HEADER + BIND_FEATURES + BIND_RESULT + SESSION_RESULT + PRESENCE +
             message(command_body()) + " " + CLOSE]
    write("stream_parser", "login_with_restarts", parser_input(login))
    write("stream_parser", "login_bytewise", parser_input(login[2:], tail_bytewise=True))
    write("stream_parser", "stream_error", parser_input([HEADER + ERROR + CLOSE]))
    write("stream_parser", "prefixed_stream", parser_input([
        "<s:stream xmlns:s='http://etherx.jabber.org/streams' xmlns='jabber:client'>"
        "<message xml:lang='de'><body>&lt;&amp;&gt;&apos;&quot;&#x263A;</body></message></s:stream>"]))
    write("stream_parser", "nested", parser_input([
        HEADER + "<iq type='get'><query xmlns='jabber:iq:roster'><item jid='a@b'><group>g</group>"
        "</item></query></iq><a><b><c><d><e><f><g/></f></e></d></c></b></a>"]))
    for i, bad in enumerate(["<!DOCTYPE x>", "<!-- c -->", "<?pi x?>", "&ent;",
                             "<!ENTITY x 'y'>", "<a x='1' x='2'/>"]):
        write("stream_parser", f"forbidden_{i}", parser_input([HEADER + bad]))
    write("stream_parser", "plain_stanzas", stanza_chunks([
        HEADER,
        "<message to='d@x' from='c@x/r' type='normal'><body>{\"a\":1}</body></message>",
        "<iq type='result' id='1'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'><jid>a@b/c</jid>"
        "</bind></iq>",
        " <presence xml:lang='en'><status>x &amp; &#x263A; \u00e9</status></presence>\n",
        "<a x = '1\t2' y=\"'\"><b xmlns=''/>t<c/></a><d/>",
        "<a><![CDATA[x]]></a><b>\r\n</b><x:y xmlns:x='u'/>",
        "<message><body>cut in", " two</body></message>",
        "<a>&#0;</a>",
        CLOSE]))
    if args.traffic:
        segs = recorded_segments(args.traffic)
        write("stream_parser", "recorded_prosody_session", parser_input(segs))
        for i, s in enumerate(segs):
            write("stream_parser", f"recorded_prosody_stream_{i}", parser_input([s]))

    # message_responder: whole stanzas (start with '<') and bare bodies
    body = command_body()
    write("message_responder", "stanza_command", message(body))
    write("message_responder", "stanza_two_commands", message(command_body("p<&>\u2028", 2)))
    write("message_responder", "stanza_no_from",
          "<message to='display1@localhost'><body>" + xml_text(body) + "</body></message>")
    write("message_responder", "stanza_empty_body", "<message from='c@l/r'><body/></message>")
    write("message_responder", "stanza_subject_thread",
          message(body, extra="<thread>t1</thread><subject>s</subject>"))
    write("message_responder", "stanza_from_escapes", message(body, frm="c&amp;&lt;&apos;@l/r&#9;\"x"))
    write("message_responder", "body_command", body)
    write("message_responder", "body_no_commands", '{"api_version":1,"message_id":"m7","commands":[]}')
    write("message_responder", "body_wrong_types",
          '{"api_version":"1","message_id":7,"commands":[{"params":{"player_id":5}},{"params":null}]}')
    write("message_responder", "body_not_json", "help")
    write("message_responder", "body_escapes", '{"commands":[{"params":{"player_id":"\\u0000\\ud83d\\ude00\\"<"}}]}')
    # Valid JSON that a stricter reader refuses: lone surrogates, numbers
    # beyond a double (under an unknown key and under an integer one).
    write("message_responder", "body_lone_surrogates",
          '{"commands":[{"params":{"player_id":"\\ud800\\udc00x\\udbff\\u0041\\ud800"}}]}')
    write("message_responder", "body_huge_numbers",
          '{"x":1e400,"api_version":-2E+999,"commands":[{"params":{"player_id":"H"}},{}]}')
    write("message_responder", "stanza_type_error",
          "<message from='c@l/r' to='display1@localhost' type='error'><body>" + xml_text(body) +
          "</body><error type='cancel'/></message>")
    if args.traffic:
        text = open(args.traffic, encoding="utf-8").read()
        for m in re.finditer(r"<message [^\n]*?</message>", text):
            write("message_responder", "recorded_" + hashlib.sha1(m.group(0).encode()).hexdigest()[:10],
                  m.group(0))
            break

    # credentials and json_binding share the credentials-file fixtures
    files = {
        "two_entries": '[{"username":"d1","password":"p1","host":"xmpp.example","port":5222,"ping":30},'
                       '{"username":"d2","password":"p2","host":"xmpp.example","port":5222,"ping":30}]',
        "keys_in_capitals": '[{"USERNAME":"u","PASSWORD":"p","HOST":"h","PORT":1,"PING":2}]',
        "kelvin_and_long_s": '[{"u\u017fername":"u","\u212aey":1,"Port":2}]',
        "unknown_keys_and_nulls": '[{"username":"u","resource":"r","host":null,"port":null}]',
        "duplicate_key": '[{"port":1,"Port":2}]',
        "port_as_string": '[{"username":"d1","port":"5222"}]',
        "fraction": '[{"port":5222.0,"ping":1e2}]',
        "out_of_range": '[{"port":9223372036854775808,"ping":-9223372036854775809}]',
        "top_level_object": '{"username":"d1"}',
        "entry_not_object": '[{"username":"d1"},"d2",[],null]',
        "truncated": '[{"username":"d1"',
        "empty": "",
        "deep": "[" * 200 + "]" * 200,
        "lone_surrogate": '[{"username":"d\\ud800","password":"\\udfff\\ud83d\\ude00","port":1}]',
        "huge_numbers": '[{"username":"d1","extra":[1e400,-1' + "0" * 400 + '],"port":2E+400}]',
        "first_of": '{"first":[{"params":{"message":"a"}},{"params":{"k":"x"}},null],"commands":[]}',
        "nested_record": '{"api_version":1,"commands":[{"params":{"message":"m","k":3},"items":[{},null]}],'
                         '"s":{"uuid":"x"}}',
    }
    for name, content in files.items():
        write("credentials", name, content)
        write("json_binding", name, content)

    # tls13_records: plan byte, content length (2 bytes), content; see the target
    def record(plan, content):
        return bytes([plan, len(content) >> 8, len(content) & 0xFF]) + content

    stanza = b"<message to='d1@localhost'><body>{}</body></message>"
    ticket = bytes([4, 0, 0, 8]) + b"ticket!!"
    records = {
        "one_stanza": record(0, stanza),
        "two_stanzas_cut": record(0x80, stanza) + record(0, stanza),
        "padded": record(0x1C, stanza),
        "ticket_then_data": record(1, ticket) + record(0, stanza),
        "two_tickets_one_record": record(1, ticket + ticket) + record(0, b"x"),
        "ticket_in_two_records": record(1, ticket[:6]) + record(1, ticket[6:]) + record(0, b"x"),
        "key_updates": record(0x20, stanza) + record(0x20, b"a") + record(0, b"b"),
        "key_update_asked": record(1, bytes([24, 0, 0, 1, 1])) + record(0, b"x"),
        "key_update_mid_record": record(1, bytes([24, 0, 0, 1, 0]) + ticket),
        "close_notify": record(0, b"bye") + record(2, bytes([1, 0])) + record(0, b"after"),
        "user_canceled": record(2, bytes([1, 90])) + record(0, b"x"),
        "fatal_alert": record(2, bytes([2, 40])),
        "spoiled_tag": record(0, b"a") + record(0x40, b"b"),
        "empty_record": record(0, b"") + record(0, b"x"),
        "ccs_inside": record(3, bytes([20, 1])),
        "no_content_type": record(3, bytes([0])),
        "full_record": record(0, b"z" * 16384),
    }
    for name, content in records.items():
        write("tls13_records", name, content)


if __name__ == "__main__":
    main()
