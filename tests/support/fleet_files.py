#!/usr/bin/python3
"""Accounts and credentials files for a test or demo fleet, shared by scripts/demo.sh and the end-to-end tests.

  fleet_files.py accounts --displays N --out FILE [--prefix display] [--control control]
      writes [{"username", "password"}, ...]: N display accounts and one control
      account, each with a fresh random password (file mode 0600)
  fleet_files.py credentials --accounts FILE --port P --out FILE [--host localhost] [--exclude control]
      writes the fleetsim credentials file for those accounts (file mode 0600)
  fleet_files.py get --accounts FILE --user NAME
      prints that account's password (for handing it on through the environment)
"""

import argparse
import json
import os
import secrets
import sys


def make_accounts(displays, prefix="display", control="control"):
    """[(user, password)]: displays display accounts, then the control account (if control)."""
    accounts = [(f"{prefix}{i}", secrets.token_urlsafe(12)) for i in range(1, displays + 1)]
    if control:
        accounts.append((control, secrets.token_urlsafe(12)))
    return accounts


def credentials_entries(accounts, port, host="localhost", exclude=()):
    """The entries of a fleetsim credentials file, in the order of accounts."""
    return [{"username": u, "password": p, "host": host, "port": port, "ping": 0}
            for u, p in accounts if u not in exclude]


def write_json_private(path, data):
    # 0600 from the start: the file holds passwords.
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w", encoding="utf-8") as f:
        json.dump(data, f, indent=1)
        f.write("\n")


def read_accounts(path):
    with open(path, encoding="utf-8") as f:
        return [(e["username"], e["password"]) for e in json.load(f)]


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = ap.add_subparsers(dest="cmd", required=True)
    a = sub.add_parser("accounts")
    a.add_argument("--displays", type=int, required=True)
    a.add_argument("--prefix", default="display")
    a.add_argument("--control", default="control")
    a.add_argument("--out", required=True)
    c = sub.add_parser("credentials")
    c.add_argument("--accounts", required=True)
    c.add_argument("--port", type=int, required=True)
    c.add_argument("--host", default="localhost")
    c.add_argument("--exclude", action="append", default=[])
    c.add_argument("--out", required=True)
    g = sub.add_parser("get")
    g.add_argument("--accounts", required=True)
    g.add_argument("--user", required=True)
    args = ap.parse_args(argv)

    if args.cmd == "accounts":
        if args.displays < 0:
            ap.error("--displays must be 0 or more")
        write_json_private(args.out, [{"username": u, "password": p}
                                      for u, p in make_accounts(args.displays, args.prefix,
                                                                args.control)])
    elif args.cmd == "credentials":
        write_json_private(args.out, credentials_entries(read_accounts(args.accounts), args.port,
                                                         args.host, set(args.exclude)))
    elif args.cmd == "get":
        for u, p in read_accounts(args.accounts):
            if u == args.user:
                print(p)
                return 0
        print(f"fleet_files: no account {args.user!r} in {args.accounts}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
