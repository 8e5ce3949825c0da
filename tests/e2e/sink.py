"""A real SMTP server (aiosmtpd) on 127.0.0.1:25 that records every mail.

Run inside a private network namespace. Writes `ready` into the case folder
once it listens; on SIGTERM it writes `server.json`: every connection's raw
client bytes, and for every mail the HELO name, the envelope and the exact
DATA bytes.
"""
import asyncio
import json
import signal
import sys
from pathlib import Path

from aiosmtpd.smtp import SMTP


class Recorder:
    def __init__(self):
        self.mails = []
        self.connections = []

    async def handle_DATA(self, server, session, envelope):
        self.mails.append({
            "helo": session.host_name,
            "mail_from": envelope.mail_from,
            "rcpt_tos": envelope.rcpt_tos,
            "data": envelope.original_content.decode("latin-1"),
        })
        return "250 OK queued"


class RawSMTP(SMTP):
    """aiosmtpd's server, keeping the client's bytes exactly as they came."""

    def __init__(self, handler, **kwargs):
        super().__init__(handler, hostname="sink.e2e.example", **kwargs)
        self.raw = bytearray()
        handler.connections.append(self.raw)

    def data_received(self, data):
        self.raw.extend(data)
        super().data_received(data)


def main():
    folder = Path(sys.argv[1])
    handler = Recorder()
    loop = asyncio.new_event_loop()
    server = loop.run_until_complete(loop.create_server(lambda: RawSMTP(handler), "127.0.0.1", 25))

    def stop():
        record = {
            "connections": [bytes(c).decode("latin-1") for c in handler.connections],
            "mails": handler.mails,
        }
        (folder / "server.json").write_text(json.dumps(record))
        server.close()
        loop.stop()

    loop.add_signal_handler(signal.SIGTERM, stop)
    (folder / "ready").write_text("ready\n")
    loop.run_forever()


if __name__ == "__main__":
    main()
