#!/usr/bin/env python3
"""Hosts that accept and never answer (loopback only).

Listens on 127.0.0.1:BASE+i for i in [0, COUNT): every connection is accepted, whatever the
client sends is read and dropped, and nothing is ever sent back, as behind a firewall that
accepts for a dead backend. A connection stays open until the client closes it.

    silent_hosts.py --base PORT --count N [--ready FILE]

FILE is written once every port listens. SIGTERM or SIGINT ends it.
"""
import argparse
import asyncio
import signal

HOST = "127.0.0.1"


async def swallow(reader, writer):
    try:
        while await reader.read(65536):
            pass
    except ConnectionError:
        pass
    finally:
        writer.close()


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--base", type=int, required=True)
    ap.add_argument("--count", type=int, required=True)
    ap.add_argument("--ready")
    a = ap.parse_args()
    servers = [await asyncio.start_server(swallow, HOST, a.base + i, backlog=512)
               for i in range(a.count)]
    if a.ready:
        open(a.ready, "w").close()
    stop = asyncio.get_running_loop().create_future()
    for sig in (signal.SIGTERM, signal.SIGINT):
        asyncio.get_running_loop().add_signal_handler(sig, stop.set_result, None)
    await stop
    for s in servers:
        s.close()


if __name__ == "__main__":
    asyncio.run(main())
