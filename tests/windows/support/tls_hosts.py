"""Loopback TLS servers for the installed Windows program's check: one listener per host, on a
port the system picks, each presenting its own certificate and key, and recording the name each
client asked for (SNI), so a check can see which name reached the server.
   tls_hosts.py FOLDER NAME...   (FOLDER/NAME.pem and FOLDER/NAME.key for each NAME)
Writes "NAME PORT" lines to FOLDER/ports once every listener is up, and each client's server name
as a line of FOLDER/NAME.sni. Runs until killed."""
import os
import socket
import ssl
import sys
import threading

folder, names = sys.argv[1], sys.argv[2:]


def serve(name, listener, context):
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=answer, args=(name, conn, context), daemon=True).start()


def answer(name, conn, context):
    conn.settimeout(10)
    try:
        with context.wrap_socket(conn, server_side=True) as tls:
            # Whatever comes, the answer is one plain page, ended by the close.
            try:
                tls.recv(4096)
                tls.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok")
            except OSError:
                pass
    except (OSError, ssl.SSLError):
        pass  # a client that gave up on the certificate, as a check should for most of these


ports = []
for name in names:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(folder, name + ".pem"), os.path.join(folder, name + ".key"))

    def note(sock, server_name, ctx, name=name):
        with open(os.path.join(folder, name + ".sni"), "a") as log:
            log.write("%s\n" % server_name)

    context.sni_callback = note
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    ports.append("%s %d\n" % (name, listener.getsockname()[1]))
    threading.Thread(target=serve, args=(name, listener, context), daemon=True).start()
with open(os.path.join(folder, "ports.part"), "w") as out:
    out.writelines(ports)
os.rename(os.path.join(folder, "ports.part"), os.path.join(folder, "ports"))
threading.Event().wait()
