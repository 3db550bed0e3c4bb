#!/usr/bin/python3
"""The fleetsim binary as a black box for the end-to-end tests: started with its settings, output captured with arrival times.

    async with FleetProcess(binary, credentials_path, ca_file=srv.ca_file,
                            env={"COMMAND_REPLY_DELAY": "3", "PRESENCE_STATUS_DELAY": "1"}) as fleet:
        await fleet.wait_for_stderr(r"<display1@localhost> sent online status", timeout=10)
        fleet.stdout_text()      # the traffic log and notices, as written
        fleet.stderr_lines       # [(time.monotonic(), line)], line ends removed

The process runs in a session of its own and is ended with its process group
(SIGTERM, then SIGKILL after a few seconds).
"""

import asyncio
import os
import re
import signal
import time

STOP_GRACE_S = 3.0


class FleetProcess:
    def __init__(self, binary, credentials_path, ca_file=None, env=None, cwd=None):
        self.binary = binary
        self.stdout_lines = []   # [(t, line)]
        self.stderr_lines = []
        self._stdout_chunks = []
        self._proc = None
        self._readers = []
        self._changed = asyncio.Event()
        self.returncode = None
        e = {k: v for k, v in os.environ.items()
             if k not in ("CREDENTIALS_FILE_LOCATION", "PRESENCE_STATUS_DELAY",
                          "COMMAND_REPLY_DELAY", "PRESENCE_MODE", "SSL_CERT_FILE", "SSL_CERT_DIR")}
        e["CREDENTIALS_FILE_LOCATION"] = str(credentials_path)
        if ca_file:
            e["SSL_CERT_FILE"] = str(ca_file)
        for k, v in (env or {}).items():
            if v is None:
                e.pop(k, None)
            else:
                e[k] = str(v)
        self._env = e
        self._cwd = cwd

    @property
    def pid(self):
        return self._proc.pid if self._proc else None

    async def start(self):
        self._proc = await asyncio.create_subprocess_exec(
            self.binary, stdin=asyncio.subprocess.DEVNULL, stdout=asyncio.subprocess.PIPE,
            stderr=asyncio.subprocess.PIPE, env=self._env, cwd=self._cwd,
            start_new_session=True)
        self._readers = [asyncio.ensure_future(self._read(self._proc.stdout, self.stdout_lines, True)),
                         asyncio.ensure_future(self._read(self._proc.stderr, self.stderr_lines, False))]
        return self

    async def _read(self, stream, lines, keep_raw):
        pending = b""
        while True:
            chunk = await stream.read(65536)
            if not chunk:
                break
            t = time.monotonic()
            if keep_raw:
                self._stdout_chunks.append(chunk)
            pending += chunk
            *complete, pending = pending.split(b"\n")
            for line in complete:
                lines.append((t, line.decode("utf-8", "replace")))
            self._changed.set()
        if pending:
            lines.append((time.monotonic(), pending.decode("utf-8", "replace")))
        self._changed.set()

    def stdout_text(self):
        return b"".join(self._stdout_chunks).decode("utf-8", "replace")

    def stderr_text(self):
        return "\n".join(line for _, line in self.stderr_lines)

    def running(self):
        return self._proc is not None and self._proc.returncode is None

    async def _wait_line(self, lines, pattern, timeout, since):
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        i = since
        while True:
            while i < len(lines):
                t, line = lines[i]
                i += 1
                if rx.search(line):
                    return t, line
            left = deadline - time.monotonic()
            if left <= 0 or (self._proc.returncode is not None and all(r.done() for r in self._readers)):
                raise TimeoutError(f"no line matching {pattern!r} within {timeout} s; "
                                   f"last lines:\n" + "\n".join(l for _, l in lines[-15:]))
            self._changed.clear()
            try:
                await asyncio.wait_for(self._changed.wait(), left)
            except asyncio.TimeoutError:
                pass

    async def wait_for_stderr(self, pattern, timeout=10.0, since=0):
        """(t, line) of the first log line at index >= since matching the regex pattern."""
        return await self._wait_line(self.stderr_lines, pattern, timeout, since)

    async def wait_for_stdout(self, pattern, timeout=10.0, since=0):
        return await self._wait_line(self.stdout_lines, pattern, timeout, since)

    async def wait_exit(self, timeout=10.0):
        """The exit status, once the process has ended by itself (TimeoutError otherwise)."""
        try:
            self.returncode = await asyncio.wait_for(self._proc.wait(), timeout)
        except asyncio.TimeoutError:
            raise TimeoutError(f"fleetsim still running after {timeout} s") from None
        await asyncio.gather(*self._readers)
        return self.returncode

    async def stop(self):
        if self._proc is None:
            return
        if self._proc.returncode is None:
            self._signal(signal.SIGTERM)
            try:
                await asyncio.wait_for(self._proc.wait(), STOP_GRACE_S)
            except asyncio.TimeoutError:
                self._signal(signal.SIGKILL)
                await self._proc.wait()
        self.returncode = self._proc.returncode
        for r in self._readers:
            try:
                await asyncio.wait_for(r, STOP_GRACE_S)
            except asyncio.TimeoutError:
                r.cancel()

    def _signal(self, sig):
        try:
            os.killpg(self._proc.pid, sig)
        except (ProcessLookupError, PermissionError):
            pass

    async def __aenter__(self):
        return await self.start()

    async def __aexit__(self, *exc):
        await self.stop()
