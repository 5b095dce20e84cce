#!/usr/bin/python3
"""A TCP relay that puts distance between a client and a server on one machine.

delay_relay.py TARGET DELAY_MS

Listens on a free port of 127.0.0.1 and prints "PORT n" once it does. Every connection
made to it is joined to TARGET (HOST:PORT, or the path of a Unix socket), and every
byte, either way, is handed on DELAY_MS milliseconds after it arrived: a link with that
one-way delay, so a request and its answer take two of them.

Commands, one per line on standard input (or signals):
  delay N    every byte from now on is held N ms
  silent     the link goes silent (SIGUSR1): nothing goes through either way, new
             connections are accepted but not joined, as when packets are lost
  resume     the link works again (SIGUSR2): what was held goes on, in order, as
             retransmissions would bring it
  quit       ends the relay
Each command is answered with "OK command" on standard output.
"""
import asyncio
import signal
import sys
import time


class Link:
    def __init__(self, delay_ms):
        self.delay = delay_ms / 1000.0
        self.open = asyncio.Event()
        self.open.set()

    def silent(self):
        self.open.clear()

    def resume(self):
        self.open.set()


async def pump(link, reader, writer):
    """Hands what reader gets to writer, each piece DELAY after it arrived."""
    queue = asyncio.Queue()

    async def receive():
        while True:
            data = await reader.read(65536)
            await queue.put((time.monotonic(), data))
            if not data:
                return

    async def send():
        while True:
            arrived, data = await queue.get()
            wait = arrived + link.delay - time.monotonic()
            if wait > 0:
                await asyncio.sleep(wait)
            await link.open.wait()
            if not data:
                try:
                    writer.write_eof()
                except OSError:
                    pass
                return
            writer.write(data)
            await writer.drain()

    try:
        await asyncio.gather(receive(), send())
    except (ConnectionError, OSError):
        pass
    finally:
        writer.close()


async def open_target(target):
    if target.startswith("/"):
        return await asyncio.open_unix_connection(target)
    host, port = target.rsplit(":", 1)
    return await asyncio.open_connection(host, int(port))


async def serve(target, link, client_reader, client_writer):
    await link.open.wait()  # a silent link joins nothing
    try:
        server_reader, server_writer = await open_target(target)
    except OSError:
        client_writer.close()
        return
    await asyncio.gather(pump(link, client_reader, server_writer), pump(link, server_reader, client_writer))


async def commands(link, stop):
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    while True:
        line = (await reader.readline()).decode().strip()
        if not line or line == "quit":
            stop.set()
            return
        words = line.split()
        if words[0] == "delay" and len(words) == 2:
            link.delay = int(words[1]) / 1000.0
        elif words[0] == "silent":
            link.silent()
        elif words[0] == "resume":
            link.resume()
        else:
            print("UNKNOWN", line, flush=True)
            continue
        print("OK", line, flush=True)


async def main():
    target, delay_ms = sys.argv[1], int(sys.argv[2])
    link = Link(delay_ms)
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    loop.add_signal_handler(signal.SIGUSR1, link.silent)
    loop.add_signal_handler(signal.SIGUSR2, link.resume)
    loop.add_signal_handler(signal.SIGTERM, stop.set)
    server = await asyncio.start_server(lambda r, w: serve(target, link, r, w), "127.0.0.1", 0)
    print("PORT", server.sockets[0].getsockname()[1], flush=True)
    if sys.stdin.isatty() or "--no-stdin" in sys.argv:
        await stop.wait()
    else:
        await asyncio.wait([asyncio.ensure_future(stop.wait()), asyncio.ensure_future(commands(link, stop))],
                           return_when=asyncio.FIRST_COMPLETED)
    server.close()


if __name__ == "__main__":
    asyncio.run(main())
