"""Emulates a slow link for a client that waits for every reply: listens on
127.0.0.2:25 and forwards to 127.0.0.1:25, holding every byte from the
server for DELAY milliseconds. Each reply waited for then costs one round
trip of DELAY, the greeting included.

    delay.py FOLDER DELAY_MS      (writes FOLDER/delay-ready once it listens)
"""
import asyncio
import socket
import sys
from pathlib import Path


async def pipe(reader, writer, delay):
    loop = asyncio.get_running_loop()
    try:
        while data := await reader.read(65536):
            if delay:
                loop.call_later(delay, writer.write, data)
            else:
                writer.write(data)
    finally:
        if delay:
            await asyncio.sleep(delay)
        writer.close()


async def main():
    folder, delay = Path(sys.argv[1]), float(sys.argv[2]) / 1000.0

    async def client(creader, cwriter):
        sreader, swriter = await asyncio.open_connection("127.0.0.1", 25)
        for w in (cwriter, swriter):
            w.get_extra_info("socket").setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        await asyncio.gather(pipe(creader, swriter, 0), pipe(sreader, cwriter, delay), return_exceptions=True)

    server = await asyncio.start_server(client, "127.0.0.2", 25)
    (folder / "delay-ready").write_text("ready\n")
    async with server:
        await server.serve_forever()


asyncio.run(main())
