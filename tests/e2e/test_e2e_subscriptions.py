# End to end: a control account that subscribes to a display receives its heartbeat only when the display accepts subscriptions.
#
# One recorded run (setUpClass) on a throwaway Prosody with no rosters: two
# fleet processes side by side, both PRESENCE_MODE=show, one display each.
# "open" runs with ACCEPT_SUBSCRIPTIONS=true, "closed" without the setting.
# Once each display has sent its first heartbeat the control account sends
# it a subscription request; the run then lasts into the second presence
# cycle (60 s, the shortest interval), so that a heartbeat sent after the
# subscription is seen, or seen to be missing.
import os
import re
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_common as e2e  # noqa: E402

OPEN, CLOSED = "open1", "closed1"
SENT_STATUS = "<%s@localhost> sent online status"
APPROVAL = '<presence type="subscribed" to="control@localhost"/>'


class Subscriptions(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="fleetsim-e2e-subscriptions-")
        cls.addClassCleanup(cls.tmp.cleanup)
        accounts = [(u, "pw-" + os.urandom(6).hex()) for u in (OPEN, CLOSED, "control")]
        with e2e.TestServer(accounts=accounts) as srv:
            pw = dict(accounts)
            cls.creds = {u: e2e.write_credentials(os.path.join(cls.tmp.name, u + ".json"),
                                                  [(u, pw[u], srv.port)])
                         for u in (OPEN, CLOSED)}
            e2e.run(cls._scenario(srv, pw["control"]), timeout=200)

    @classmethod
    async def _scenario(cls, srv, control_password):
        base = dict(e2e.CLEAN_ENV, COMMAND_REPLY_DELAY=1, PRESENCE_STATUS_DELAY=1,
                    PRESENCE_MODE="show")
        async with e2e.ControlClient("control@localhost", control_password, srv.host, srv.port,
                                     srv.ca_file) as control:
            async with e2e.FleetProcess(e2e.BINARY, cls.creds[OPEN], srv.ca_file,
                                        env=dict(base, ACCEPT_SUBSCRIPTIONS="true")) as open_fleet, \
                    e2e.FleetProcess(e2e.BINARY, cls.creds[CLOSED], srv.ca_file,
                                     env=base) as closed_fleet:
                fleets = {OPEN: open_fleet, CLOSED: closed_fleet}
                for u, fleet in fleets.items():
                    await fleet.wait_for_stderr(re.escape(SENT_STATUS % u), timeout=40)
                cls.subscribed_at = len(control.records)
                for u in fleets:
                    control.send_raw("<presence to='%s@localhost' type='subscribe'/>" % u)
                # Both displays have the request in their traffic log.
                for fleet in fleets.values():
                    await fleet.wait_for_stdout(r"type=['\"]subscribe['\"]", timeout=20)
                # The approval brings the open display's current presence at once.
                cls.first_open = await control.wait_for_presence(
                    "%s@localhost" % OPEN, lambda r: r.body == e2e.STATUS_TEXT, timeout=20,
                    since=cls.subscribed_at)
                # The second cycle: a heartbeat broadcast after the subscription.
                cls.second_cycle_at = {}
                for u, fleet in fleets.items():
                    cls.second_cycle_at[u] = len(control.records)
                    await e2e.wait_for_count(fleet, "stderr", re.escape(SENT_STATUS % u), 2,
                                             timeout=90)
                cls.second_open = await control.wait_for_presence(
                    "%s@localhost" % OPEN, lambda r: r.body == e2e.STATUS_TEXT, timeout=20,
                    since=cls.second_cycle_at[OPEN])
                # The closed display's second heartbeat went to the server as
                # well; anything routed from it would have arrived by now, as
                # the open one's did.
                await control.send_command("%s@localhost" % CLOSED, player_id=CLOSED)
                await control.wait_for_reply("%s@localhost" % CLOSED, timeout=10)
            cls.traffic = {u: e2e.split_traffic(f.stdout_text())[0] for u, f in fleets.items()}
            cls.records = list(control.records)

    def test_the_accepting_display_sends_exactly_the_approval(self):
        sent = e2e.sent(self.traffic[OPEN])
        # One block of its own, like any stanza it sends.
        self.assertEqual(sent.count(APPROVAL), 1, sent)

    def test_the_control_account_receives_every_heartbeat_after_subscribing(self):
        for r in (self.first_open, self.second_open):
            self.assertEqual(r.from_bare, "%s@localhost" % OPEN)
            self.assertEqual(r.type, "")
            self.assertEqual(r.body, e2e.STATUS_TEXT)

    def test_without_the_setting_nothing_comes_from_the_display_and_nothing_is_sent(self):
        from_closed = [r for r in self.records
                       if r.kind == "presence" and r.from_bare == "%s@localhost" % CLOSED]
        # Prosody acknowledges a request it holds for the contact with an
        # unavailable presence of its own (RFC 6121 section 3.1.3); nothing
        # of the display's follows: no approval, no status.
        self.assertTrue(all(r.type == "unavailable" and r.body == "" for r in from_closed),
                        [r.xml for r in from_closed])
        sent = e2e.sent(self.traffic[CLOSED])
        self.assertFalse([b for b in sent if "subscribed" in b], sent)
        # The request did reach it.
        self.assertTrue([b for b in e2e.received(self.traffic[CLOSED]) if "subscribe" in b])
        # After the log-in, only heartbeats and the one reply left the display.
        after_login = sent[sent.index("<presence/>") + 1:]
        kinds = [re.match(r"<(\w+)", b).group(1) for b in after_login]
        self.assertEqual(sorted(kinds), ["message", "presence", "presence"], after_login)


if __name__ == "__main__":
    e2e.main()
