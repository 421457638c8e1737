"""HTTP proxy for the client's proxy tests.

Started by the C++ tests as a subprocess; prints "PORT <n>" on stdout, then
"EVENT <text>" lines as things happen:

  "EVENT CONNECT <target> host=<Host or ->"   a tunnel request
  "EVENT forward <method> <target>"           a request in absolute form
  "EVENT header <name>"                       each header field of either
  "EVENT end"                                 a client connection is over

--mode chooses what the proxy does with each request: "tunnel" opens the
tunnel or forwards the request (rewritten to origin form), "refuse" answers
403, "close" closes the connection without a reply, "hang" never answers.
"""

import argparse
import os
import socket
import socketserver
import sys
import threading
import urllib.parse

_print_lock = threading.Lock()


def report(line):
    with _print_lock:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


def read_head(conn):
    """The request head's lines and the bytes after it, or None."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk or len(data) > 1 << 16:
            return None
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    return head.decode("latin-1").split("\r\n"), rest


def pump(source, sink):
    try:
        while True:
            data = source.recv(65536)
            if not data:
                break
            sink.sendall(data)
    except OSError:
        pass
    try:
        sink.shutdown(socket.SHUT_WR)
    except OSError:
        pass


def relay(client, upstream):
    other = threading.Thread(target=pump, args=(upstream, client), daemon=True)
    other.start()
    pump(client, upstream)
    other.join()
    upstream.close()


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        conn = self.request
        conn.settimeout(30)
        try:
            self.serve(conn)
        except OSError:
            pass
        report("EVENT end")

    def serve(self, conn):
        read = read_head(conn)
        if read is None:
            return
        lines, rest = read
        method, target, _ = lines[0].split(" ", 2)
        headers = [line.partition(":") for line in lines[1:]]
        host = next((value.strip() for name, _, value in headers if name.lower() == "host"), "-")
        if method == "CONNECT":
            report("EVENT CONNECT %s host=%s" % (target, host))
        else:
            report("EVENT forward %s %s" % (method, target))
        for name, _, _ in headers:
            report("EVENT header " + name)

        mode = self.server.mode
        if mode == "refuse":
            conn.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 9\r\n\r\nForbidden")
            return
        if mode == "close":
            return
        if mode == "hang":
            while conn.recv(4096):
                pass
            return

        if method == "CONNECT":
            name, _, port = target.rpartition(":")
            upstream = socket.create_connection((name.strip("[]"), int(port)))
            conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            if rest:
                upstream.sendall(rest)
        else:
            url = urllib.parse.urlsplit(target)
            upstream = socket.create_connection((url.hostname, url.port or 80))
            path = url.path or "/"
            if url.query:
                path += "?" + url.query
            head = ["%s %s HTTP/1.1" % (method, path)] + lines[1:]
            upstream.sendall(("\r\n".join(head) + "\r\n\r\n").encode("latin-1") + rest)
        relay(conn, upstream)


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mode", choices=["tunnel", "refuse", "close", "hang"], default="tunnel")
    args = parser.parse_args()

    server = Server(("127.0.0.1", 0), Handler)
    server.mode = args.mode

    # The tests hold our stdin open; when they end, even by a crash, so do we.
    def exit_with_parent():
        sys.stdin.buffer.read()
        os._exit(0)

    threading.Thread(target=exit_with_parent, daemon=True).start()
    report("PORT %d" % server.server_address[1])
    server.serve_forever()


if __name__ == "__main__":
    main()
