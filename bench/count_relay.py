#!/usr/bin/env python3
"""One port that counts its connections at once (loopback only).

Listens on 127.0.0.1:LISTEN; each accepted connection waits DELAY_MS, as over a network, then is
relayed to 127.0.0.1:UPSTREAM (a TLS server). A connection counts from its accept until the client closes its end;
the most open at one time is what the server saw. On SIGTERM or SIGINT it writes
"max N accepted M" to REPORT (and to standard output) and ends.

    count_relay.py --listen PORT --upstream PORT [--delay-ms MS] --report FILE [--ready FILE]
"""
import argparse
import asyncio
import signal
import socket

HOST = "127.0.0.1"


class Count:
    def __init__(self):
        self.now = 0
        self.most = 0
        self.accepted = 0
        self.open_socks = {}

    def open(self):
        self.now += 1
        self.accepted += 1
        self.most = max(self.most, self.now)

    def close(self):
        self.now -= 1


async def pipe(reader, writer):
    try:
        while True:
            data = await reader.read(65536)
            if not data:
                break
            writer.write(data)
            await writer.drain()
    except (ConnectionError, asyncio.CancelledError):
        pass
    finally:
        try:
            writer.close()
        except Exception:
            pass


TCP_ESTABLISHED = 1  # tcp_info.tcpi_state; CLOSE_WAIT and after once the client's FIN is in


def client_closed(sock):
    try:
        info = sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 8)
    except OSError:
        return True
    return info[0] != TCP_ESTABLISHED


def make_handler(count, upstream, delay_s):
    async def handle(reader, writer):
        # A connection counts until the client's end of it closes: what the relay's own upstream
        # side does afterwards is not the client's, and would count a closed one a little longer.
        # The relay's own loop may read a client's close a little after a new connection was
        # accepted; the kernel knows at once (the socket leaves ESTABLISHED), so every accept first
        # stops counting the connections whose client has already closed.
        for other in list(count.open_socks):
            if client_closed(other):
                count.open_socks.pop(other)()
        count.open()
        counted = True
        sock = writer.get_extra_info("socket")

        def uncount():
            nonlocal counted
            if counted:
                counted = False
                count.close()
                count.open_socks.pop(sock, None)
        count.open_socks[sock] = uncount

        async def from_client(uw):
            try:
                await pipe(reader, uw)
            finally:
                uncount()
        try:
            await asyncio.sleep(delay_s)
            try:
                ur, uw = await asyncio.open_connection(HOST, upstream)
            except OSError:
                writer.close()
                return
            await asyncio.gather(from_client(uw), pipe(ur, writer))
        finally:
            uncount()
    return handle


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--listen", type=int, required=True)
    ap.add_argument("--upstream", type=int, required=True)
    ap.add_argument("--delay-ms", type=float, default=0)
    ap.add_argument("--report", required=True)
    ap.add_argument("--ready")
    a = ap.parse_args()
    count = Count()
    server = await asyncio.start_server(make_handler(count, a.upstream, a.delay_ms / 1000.0),
                                        HOST, a.listen, backlog=1024)
    if a.ready:
        open(a.ready, "w").close()
    stop = asyncio.get_running_loop().create_future()
    for sig in (signal.SIGTERM, signal.SIGINT):
        asyncio.get_running_loop().add_signal_handler(sig, stop.set_result, None)
    await stop
    server.close()
    line = "max %d accepted %d" % (count.most, count.accepted)
    with open(a.report, "w") as f:
        f.write(line + "\n")
    print(line, flush=True)


if __name__ == "__main__":
    asyncio.run(main())
