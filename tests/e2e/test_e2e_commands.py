# End to end: commands from a real control client are answered with the exact response JSON, to the sender, within the delay bound; IQs get 501.
#
# One recorded run (setUpClass): two displays on a throwaway Prosody; the
# control client sends the table of bodies below at once, an empty body among
# them, waits for every answer and for the longest possible delay after the
# empty one, then sends an IQ get and an IQ set to a display's full JID.
import asyncio
import json
import os
import re
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_common as e2e  # noqa: E402

REPLY_DELAY = 3
DISPLAYS = ["d1", "d2"]
TEMPLATE_MESSAGE_ID = "766318f3-d1d3-4359-bf2d-e69d508733f4-1632410186320"
TEMPLATE_UUID = "5a041416-4184-4529-a7d3-7bfdd9fc1739"
MESSAGE = "Unsupported command. Type help for the list of supported commands"


def command(*player_ids):
    return json.dumps({"api_version": 1, "message_id": "m-" + "-".join(player_ids),
                       "commands": [{"params": {"message": "reboot", "player_id": p},
                                     "uuid": "c-" + p, "name": "reboot"} for p in player_ids]})


# (name, display, message type, body, player_id text expected in the answer as
# it stands in the JSON, or None for the template's values)
CASES = [
    ("plain", "d1", "chat", command("alpha"), '"alpha"'),
    ("second_to_same_display", "d1", "chat", command("beta"), '"beta"'),
    ("other_display", "d2", "chat", command("gamma"), '"gamma"'),
    ("type_normal", "d2", "normal", command("delta"), '"delta"'),
    ("two_commands", "d1", "chat", command("first", "second"), '"first"'),
    ("escaped_player_id", "d2", "chat", command("a<b&c>d"), '"a\\u003cb\\u0026c\\u003ed"'),
    ("no_params", "d1", "chat",
     json.dumps({"api_version": 1, "message_id": "m", "commands": [{"uuid": "u", "name": "n"}]}), '""'),
    ("not_json", "d2", "chat", "reboot now", None),
    ("no_commands", "d1", "chat", json.dumps({"api_version": 1, "message_id": "m7", "commands": []}), None),
]


# The body of the message of type "error" sent last.
BOUNCED = command("bounced")


def response_json(message_id, uuid, player_id_json):
    """The response as the display must write it: compact, members in the template's order."""
    return ('{"api_version":1,"message_id":"%s","responses":[{"params":{"message":"%s",'
            '"response_code":"SUCCESS"},"uuid":"%s","name":"demo_command"}],"player_id":%s}'
            % (message_id, MESSAGE, uuid, player_id_json))


class Commands(unittest.TestCase):
    # Settings of the fleet beyond the scenario's own.
    FLEET_ENV = {}

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="fleetsim-e2e-commands-")
        cls.addClassCleanup(cls.tmp.cleanup)
        accounts = [(u, "pw-" + os.urandom(6).hex()) for u in DISPLAYS + ["control"]]
        with e2e.TestServer(accounts=accounts) as srv:
            creds = e2e.write_credentials(os.path.join(cls.tmp.name, "fleet.json"),
                                          [(u, p, srv.port) for u, p in accounts if u != "control"])
            e2e.run(cls._scenario(srv, creds, dict(accounts)["control"]), timeout=150)

    @classmethod
    async def _scenario(cls, srv, creds, control_password):
        env = dict(e2e.CLEAN_ENV, COMMAND_REPLY_DELAY=REPLY_DELAY, PRESENCE_STATUS_DELAY=1,
                   **cls.FLEET_ENV)
        async with e2e.ControlClient("control@localhost", control_password, srv.host, srv.port,
                                     srv.ca_file) as control:
            cls.control_jid = control.full_jid
            async with e2e.FleetProcess(e2e.BINARY, creds, srv.ca_file, env=env) as fleet:
                # A message to a bare JID is delivered once the display has sent
                # its initial presence, which comes before its first cycle.
                for u in DISPLAYS:
                    await fleet.wait_for_stderr(r"<%s@localhost> sent online status" % u, timeout=40)
                cls.empty_sent = control.send_body("d1@localhost", "")
                cls.sent = {}
                for name, display, mtype, body, _ in CASES:
                    cls.sent[name] = control.send_body("%s@localhost" % display, body, mtype=mtype)
                replies = []
                while len(replies) < len(CASES):
                    replies.append(await control.wait_for(
                        lambda r: r.kind == "message" and r.from_jid, timeout=REPLY_DELAY + 30,
                        since=control.records.index(replies[-1]) + 1 if replies else 0))
                # An answer to the empty body could come up to REPLY_DELAY - 1 s
                # after the display logged it; wait that out (an absence has no event).
                t_empty, _ = await fleet.wait_for_stderr(r"received empty message", timeout=10)
                await asyncio.sleep(max(0.0, t_empty + REPLY_DELAY + 0.5 - asyncio.get_running_loop().time()))
                cls.messages = [r for r in control.records if r.kind == "message"]
                full = cls.messages[0].from_jid
                cls.iq_target = full
                cls.iq_answers = {}
                for itype in ("get", "set"):
                    cls.iq_answers[itype] = await control.iq(
                        full, "<query xmlns='jabber:iq:version'/>" if itype == "get"
                        else "<query xmlns='jabber:iq:private'><x xmlns='urn:example:x'/></query>",
                        itype=itype, timeout=30)
                # The traffic log holds the display's error reply by the time the
                # control side has it; give the pipe a moment to deliver it.
                await e2e.wait_for_count(fleet, "stdout", r'<iq [^>]*type="error"', 2, timeout=10)
                # A bounced reply (type "error", to the full JID: to a bare JID
                # the server drops it) is logged as received and never
                # answered; wait out the longest delay an answer could take.
                control.send_body(full, BOUNCED, mtype="error")
                t_bounced, _ = await fleet.wait_for_stderr(
                    r"received following message: " + re.escape(BOUNCED), timeout=10)
                await asyncio.sleep(max(0.0, t_bounced + REPLY_DELAY + 0.5 - asyncio.get_running_loop().time()))
                cls.messages_after_bounce = [r for r in control.records if r.kind == "message"]
        cls.stdout = fleet.stdout_text()
        cls.log = e2e.messages(fleet.stderr_lines)
        cls.blocks, _, cls.other_output = e2e.split_traffic(cls.stdout)
        cls.replies = {}
        for r in cls.messages:
            for name, display, _, _, player in CASES:
                if player is not None and r.body.endswith('"player_id":%s}' % player):
                    cls.replies.setdefault(name, []).append(r)
            if r.json and r.json.get("player_id") == "3":
                cls.replies.setdefault("template", []).append(r)

    def test_every_non_empty_body_is_answered_once_and_the_empty_one_never(self):
        self.assertEqual(len(self.messages), len(CASES), [m.body for m in self.messages])
        for name, _, _, _, player in CASES:
            if player is not None:
                self.assertEqual(len(self.replies.get(name, [])), 1, name)
        # The non-JSON and the no-commands bodies; an answer to the empty one would be a third.
        self.assertEqual(len(self.replies.get("template", [])), 2)
        self.assertEqual(sum(1 for m in self.log if m.endswith("received empty message, and will not respond")), 1)
        self.assertIn("<d1@localhost> received empty message, and will not respond", self.log)

    def test_answers_are_the_exact_response_json(self):
        ids = []
        for name, display, _, _, player in CASES:
            if player is None:
                continue
            (r,) = self.replies[name]
            self.assertEqual(r.from_bare, "%s@localhost" % display, name)
            message_id, uuid = r.json["message_id"], r.json["responses"][0]["uuid"]
            self.assertRegex(message_id, e2e.UUID4)
            self.assertRegex(uuid, e2e.UUID4)
            self.assertEqual(r.body, response_json(message_id, uuid, player), name)
            ids += [message_id, uuid]
        self.assertEqual(len(set(ids)), len(ids), "identifiers repeat across answers")

    def test_body_without_commands_gets_the_template_values(self):
        for r in self.replies["template"]:
            self.assertEqual(r.body, response_json(TEMPLATE_MESSAGE_ID, TEMPLATE_UUID, '"3"'))
        self.assertEqual(sorted(r.from_bare for r in self.replies["template"]),
                         ["d1@localhost", "d2@localhost"])
        # The log lines of the non-JSON body, in order, from the one handler.
        start = self.log.index("<d2@localhost> unable to unmarshal Command Meassage: reboot now")
        self.assertEqual(self.log[start + 1:start + 3],
                         ["<d2@localhost> There are no commands inside command message : {0  []}",
                          "<d2@localhost> received following message: reboot now"])
        self.assertIn("<d1@localhost> There are no commands inside command message : {1 m7 []}", self.log)

    def test_answers_go_to_the_sender_with_nothing_else_on_the_stanza(self):
        for r in self.messages:
            self.assertEqual(r.to, self.control_jid)
            self.assertEqual(r.type, "", r.xml)
        sent_messages = [b for b in e2e.sent(self.blocks) if b.startswith("<message")]
        self.assertEqual(len(sent_messages), len(CASES))
        for r in self.messages:
            # The JSON holds no "<", ">" or "&", so the body is the JSON as it stands.
            stanza = '<message to="%s"><body>%s</body></message>' % (self.control_jid, r.body)
            self.assertIn(stanza, sent_messages)

    def test_each_answer_waits_its_drawn_delay_below_the_bound(self):
        measured = sorted(self.messages[i].t - s.t for i, s in enumerate(
            self._sent_in_answer_order()))
        drawn = sorted(int(m.split(": ", 1)[1]) / 1e9 for m in self.log if m.startswith("Waiting FOR: "))
        self.assertEqual(len(drawn), len(CASES))
        for d in drawn:
            self.assertIn(d, (0.0, 1.0, 2.0))
        # Whatever pairs the answers with the draws, an answer that waited its
        # draw makes the i-th shortest measured delay at least the i-th draw.
        for m, d in zip(measured, drawn):
            self.assertGreaterEqual(m, d - 0.01)
        # The upper bound is exclusive: the longest draw is REPLY_DELAY - 1 s,
        # which leaves the transit up to a second on loopback.
        for m in measured:
            self.assertLess(m, REPLY_DELAY)

    def _sent_in_answer_order(self):
        by_reply = []
        for r in self.messages:
            for name, _, _, _, player in CASES:
                if r in self.replies.get(name, []):
                    by_reply.append(self.sent[name])
                    break
            else:
                # A template answer: the one from d2 is the non-JSON body's.
                by_reply.append(self.sent["not_json" if r.from_bare == "d2@localhost" else "no_commands"])
        return by_reply

    def test_iq_requests_are_answered_with_feature_not_implemented(self):
        error = ('<error code="501" type="cancel"><feature-not-implemented '
                 'xmlns="urn:ietf:params:xml:ns:xmpp-stanzas"/></error>')
        errors = [b for b in e2e.sent(self.blocks) if b.startswith("<iq") and 'type="error"' in b]
        self.assertEqual(len(errors), 2, errors)
        for itype, child in (("get", "{jabber:iq:version}query"), ("set", "{jabber:iq:private}query")):
            answer = self.iq_answers[itype]
            self.assertEqual(answer.type, "error", answer.xml)
            self.assertEqual(answer.from_jid, self.iq_target)
            self.assertEqual(answer.to, self.control_jid)
            request_id = ET.fromstring(answer.xml).get("id")
            wires = [b for b in errors if re.search(r'\bid="%s"' % re.escape(request_id), b)]
            self.assertEqual(len(wires), 1, (request_id, errors))
            wire = wires[0]
            self.assertIn(error, wire)
            stanza = ET.fromstring(wire)
            self.assertEqual(stanza.get("from"), self.iq_target)
            self.assertEqual(stanza.get("to"), self.control_jid)
            self.assertEqual(stanza.get("type"), "error")
            # The request's child comes back as it was, then the error.
            self.assertEqual([c.tag for c in stanza], [child, "error"])
            if itype == "set":
                self.assertEqual([c.tag for c in stanza[0]], ["{urn:example:x}x"])

    def test_error_message_is_logged_and_not_answered(self):
        self.assertEqual(len(self.messages_after_bounce), len(self.messages))
        (line,) = [m for m in self.log if m.endswith("received following message: " + BOUNCED)]
        self.assertRegex(line, r"^<d[12]@localhost/[^>]+> received following message: ")
        # No delay drawn for it: one "Waiting FOR" line per answered body.
        self.assertEqual(sum(1 for m in self.log if m.startswith("Waiting FOR: ")), len(CASES))
        self.assertFalse([b for b in e2e.sent(self.blocks) if "bounced" in b])

    def test_no_error_callback_output(self):
        self.assertEqual(self.other_output, "")


class CommandsWithEventBatch(Commands):
    """The same scenario with the event loop gathering its events for 20 ms:
    the same bytes to the same parties, within the same bounds."""
    FLEET_ENV = {"EVENT_BATCH_MS": "20"}


if __name__ == "__main__":
    e2e.main()
