"""A real SMTP server for the tests: aiosmtpd with STARTTLS on a loopback address.

    smtpd.py CERT_CHAIN_PEM KEY_PEM ADDRESS PORT

Prints the port it listens on (useful with PORT 0) on one line, then serves until it is sent
SIGTERM, which is how the test that started it says it is done.
"""

import asyncio
import signal
import socket
import ssl
import sys

from aiosmtpd.handlers import Sink
from aiosmtpd.smtp import SMTP


def main():
    chain, key, address, port = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(chain, key)

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((address, port))
    listener.listen(16)

    async def serve():
        loop = asyncio.get_running_loop()
        done = loop.create_future()
        loop.add_signal_handler(signal.SIGTERM, done.set_result, None)
        server = await loop.create_server(
            lambda: SMTP(Sink(), tls_context=context, hostname="mail.test"), sock=listener
        )
        print(listener.getsockname()[1], flush=True)
        await done
        server.close()

    asyncio.run(serve())


if __name__ == "__main__":
    main()
