# End to end: three shard processes over one credentials file log in every account exactly once between them.
#
# Seven accounts (so the shards are uneven: 3, 2 and 2 entries) on one
# throwaway Prosody; SHARD_COUNT=3 and SHARD_INDEX 0, 1, 2 for three fleetsim
# processes started together on the same file.
import asyncio
import collections
import os
import re
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_common as e2e  # noqa: E402

SHARDS = 3
USERS = ["s%d" % i for i in range(7)]


def owned(index):
    """Entry i of the file belongs to shard i mod SHARD_COUNT."""
    return [u for i, u in enumerate(USERS) if i % SHARDS == index]


class Shards(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="fleetsim-e2e-shards-")
        cls.addClassCleanup(cls.tmp.cleanup)
        accounts = [(u, "pw-" + os.urandom(6).hex()) for u in USERS]
        with e2e.TestServer(accounts=accounts) as srv:
            creds = e2e.write_credentials(os.path.join(cls.tmp.name, "fleet.json"),
                                          [(u, p, srv.port) for u, p in accounts])
            e2e.run(cls._scenario(srv, creds), timeout=150)

    @classmethod
    async def _scenario(cls, srv, creds):
        fleets = [e2e.FleetProcess(e2e.BINARY, creds, srv.ca_file,
                                   env=dict(e2e.CLEAN_ENV, COMMAND_REPLY_DELAY=2,
                                            PRESENCE_STATUS_DELAY=1, SHARD_COUNT=SHARDS,
                                            SHARD_INDEX=i))
                  for i in range(SHARDS)]
        try:
            for f in fleets:
                await f.start()
            # Each shard's first cycle begins once all its connect tasks ended,
            # so its last "sent online status" comes after its last login.
            await asyncio.gather(*(
                f.wait_for_stderr(r"<%s@localhost> sent online status" % u, timeout=40)
                for i, f in enumerate(fleets) for u in owned(i)))
        finally:
            for f in fleets:
                await f.stop()
        cls.logs = [e2e.messages(f.stderr_lines) for f in fleets]
        cls.blocks = [e2e.split_traffic(f.stdout_text())[0] for f in fleets]

    def test_each_shard_reports_its_share(self):
        for i, log in enumerate(self.logs):
            self.assertEqual(log[0], "Client credentials length %d" % len(USERS))
            self.assertEqual(log[1], "Shard %d of %d: %d of %d entries"
                             % (i, SHARDS, len(owned(i)), len(USERS)))
            self.assertEqual([m[4:] for m in log if m.startswith("Jid ")],
                             ["%s@localhost" % u for u in owned(i)])

    def test_every_account_logs_in_exactly_once_across_the_shards(self):
        logins = collections.Counter()
        for i, blocks in enumerate(self.blocks):
            bound = e2e.bound_accounts(blocks)
            self.assertEqual(sorted(bound), ["%s@localhost" % u for u in owned(i)], "shard %d" % i)
            logins.update(bound)
            # Only its own accounts even tried: one SASL exchange per owned entry.
            self.assertEqual(sum(len(e2e.SASL_AUTH.findall(b)) for b in e2e.sent(blocks)),
                             len(owned(i)))
        self.assertEqual(logins, collections.Counter("%s@localhost" % u for u in USERS))

    def test_each_display_heartbeats_from_its_own_shard_only(self):
        for i, log in enumerate(self.logs):
            sent = sorted(re.match(r"<(\w+)@localhost> sent online status$", m).group(1)
                          for m in log if m.endswith("> sent online status"))
            self.assertEqual(sent, owned(i))


if __name__ == "__main__":
    e2e.main()
