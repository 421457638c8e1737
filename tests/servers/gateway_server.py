"""HTTP and HTTPS test server for the gateway client.

Serves scenarios chosen by the request path, checks the exact gateway
request, and reports what it saw. Started by the C++ tests as a subprocess;
prints "PORT <n>" (the scenario listener) and "HANG_PORT <n>" (a listener
that accepts and never answers, not even a TLS handshake) on stdout, then
"EVENT <text>" lines as things happen.

Scenarios under /gw/ answer the gateway's Connect call after checking the
request: method POST, the exact headers and the exact 72-byte body, and for
TLS an ALPN offer of exactly ["http/1.1"] and no server name for IP hosts.
A request that does not match gets 400 with an error message that says why.

Paths under /reply/ serve rooms whose tokens vary per test: the server
reports the whole request as "EVENT gateway <json>" (method, target,
version, headers in order, body) and answers /reply/<status>/<body as
unpadded base64url> with that status and body, or never answers
/reply/hang (reporting "EVENT closed /reply/hang" when the client lets go).

Scenarios under /http/ exercise the HTTP layer: /http/inspect answers with a
text description of the request; the others send particular framings or
faults.
"""

import argparse
import base64
import datetime
import ipaddress
import json
import socket
import socketserver
import ssl
import struct
import sys
import tempfile
import threading
import time
import os

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID

from server_common import leaf_purpose

GATEWAY_BODY = b'{"jsonrpc":"2.0","id":1,"method":"Connect","params":{"protocol":"quic"}}'
USER_AGENT = "varn-client-lib/2.1.0"

_print_lock = threading.Lock()


def report(line):
    with _print_lock:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


# --- certificates ------------------------------------------------------------


def _name(common_name):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common_name)])


def make_certificates(names, expired, purpose="server"):
    """A fresh CA and a leaf for `names` (DNS names or IP addresses) whose
    extended key usage is server_common.PURPOSES[purpose]."""
    now = datetime.datetime.now(datetime.timezone.utc)
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca = (
        x509.CertificateBuilder()
        # Named apart, so that several such CAs can be trusted at once.
        .subject_name(_name("gateway test CA %d" % os.getpid()))
        .issuer_name(_name("gateway test CA %d" % os.getpid()))
        .public_key(ca_key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(days=1))
        .not_valid_after(now + datetime.timedelta(days=1))
        .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
        .add_extension(
            x509.KeyUsage(
                digital_signature=True, content_commitment=False, key_encipherment=False,
                data_encipherment=False, key_agreement=False, key_cert_sign=True,
                crl_sign=True, encipher_only=False, decipher_only=False),
            critical=True)
        .sign(ca_key, hashes.SHA256())
    )
    alt_names = []
    for name in names:
        try:
            alt_names.append(x509.IPAddress(ipaddress.ip_address(name)))
        except ValueError:
            alt_names.append(x509.DNSName(name))
    if expired:
        not_before, not_after = now - datetime.timedelta(days=10), now - datetime.timedelta(days=5)
    else:
        not_before, not_after = now - datetime.timedelta(hours=1), now + datetime.timedelta(days=1)
    leaf_key = ec.generate_private_key(ec.SECP256R1())
    leaf = leaf_purpose(
        x509.CertificateBuilder()
        .subject_name(_name(names[0]))
        .issuer_name(ca.subject)
        .public_key(leaf_key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(not_before)
        .not_valid_after(not_after)
        .add_extension(x509.SubjectAlternativeName(alt_names), critical=False),
        purpose,
    ).sign(ca_key, hashes.SHA256())
    pem = serialization.Encoding.PEM
    return (
        ca.public_bytes(pem),
        leaf.public_bytes(pem),
        leaf_key.private_bytes(pem, serialization.PrivateFormat.PKCS8,
                               serialization.NoEncryption()),
    )


# --- client hello --------------------------------------------------------------


def peek_client_hello(conn):
    """Reads the first TLS record without consuming it; returns the offered
    ALPN protocols and server name (None when absent)."""
    while True:
        data = conn.recv(65536, socket.MSG_PEEK)
        if not data or data[0] != 22:  # not a TLS handshake record
            return None, None
        if len(data) >= 5:
            needed = 5 + struct.unpack(">H", data[3:5])[0]
            if len(data) >= needed:
                break
        time.sleep(0.005)  # the rest of the record is still on its way
    record = data[5:needed]
    if data[0] != 22 or record[0] != 1:
        return None, None
    pos = 4 + 2 + 32
    pos += 1 + record[pos]  # session id
    pos += 2 + struct.unpack(">H", record[pos:pos + 2])[0]  # cipher suites
    pos += 1 + record[pos]  # compression methods
    end = pos + 2 + struct.unpack(">H", record[pos:pos + 2])[0]
    pos += 2
    alpn, sni = [], None
    while pos < end:
        ext_type, ext_len = struct.unpack(">HH", record[pos:pos + 4])
        body = record[pos + 4:pos + 4 + ext_len]
        pos += 4 + ext_len
        if ext_type == 16:  # application_layer_protocol_negotiation
            i = 2
            while i < len(body):
                alpn.append(body[i + 1:i + 1 + body[i]].decode("ascii", "replace"))
                i += 1 + body[i]
        elif ext_type == 0:  # server_name
            name_len = struct.unpack(">H", body[3:5])[0]
            sni = body[5:5 + name_len].decode("ascii", "replace")
    return alpn, sni


# --- requests ------------------------------------------------------------------


def read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            return None
        data += chunk
        if not data[:1].isalpha():
            # Not HTTP (a TLS client hello on the plain port): answer as a
            # web server would.
            conn.sendall(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n")
            return None
        if len(data) > 1 << 16:
            return None
    head, _, rest = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    method, target, version = lines[0].split(" ", 2)
    headers = []
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers.append((name, value.strip()))
    length = 0
    for name, value in headers:
        if name.lower() == "content-length":
            length = int(value)
    body = rest
    while len(body) < length:
        chunk = conn.recv(65536)
        if not chunk:
            break
        body += chunk
    return {"method": method, "target": target, "version": version, "headers": headers,
            "body": body}


def gateway_mismatch(request, hello, server):
    """What differs from the gateway request the client must send, or None."""
    if request["method"] != "POST":
        return "method " + request["method"]
    names = [name.lower() for name, _ in request["headers"]]
    if len(set(names)) != len(names):
        return "repeated header"
    headers = {name.lower(): value for name, value in request["headers"]}
    expected = {
        "user-agent": USER_AGENT,
        "content-type": "application/json",
        "authorization": "Bearer " + server.token,
        "content-length": str(len(GATEWAY_BODY)),
    }
    for name, value in expected.items():
        if headers.get(name) != value:
            return "header %s is %r" % (name, headers.get(name))
    allowed = set(expected) | {"host", "accept", "connection"}
    extra = set(headers) - allowed
    if extra:
        return "unexpected headers " + ",".join(sorted(extra))
    if "host" not in headers:
        return "no host header"
    if request["body"] != GATEWAY_BODY:
        return "body %r" % request["body"]
    if hello is not None:
        alpn, sni = hello
        if alpn != ["http/1.1"]:
            return "ALPN offer %r" % alpn
        host = headers["host"].rsplit(":", 1)[0] if not headers["host"].startswith("[") \
            else headers["host"][1:headers["host"].index("]")]
        try:
            ipaddress.ip_address(host)
            if sni is not None:
                return "server name %r for an IP host" % sni
        except ValueError:
            if sni != host:
                return "server name %r for host %r" % (sni, host)
    return None


def json_body(value):
    return json.dumps(value, separators=(",", ":")).encode()


GATEWAY_REPLIES = {
    "success": (200, {"jsonrpc": "2.0", "id": 1, "result": {"token": "room-token"}}),
    "rejected": (200, {"jsonrpc": "2.0", "id": 1, "error": {"code": 7, "message": "denied"}}),
    "error_wins": (200, {"result": {"token": "room-token"}, "error": {"message": "denied"}}),
    "error_status": (500, {"result": {"token": "room-token"}}),
    "not_object": (200, [{"result": {"token": "room-token"}}]),
    "token_number": (200, {"result": {"token": 5}}),
    "result_not_object": (200, {"result": "room-token"}),
    "no_result": (200, {"jsonrpc": "2.0", "id": 1}),
    "error_not_object": (200, {"error": "denied"}),
    "message_number": (200, {"error": {"message": 5}}),
    "invalid_json": (200, b"<html>not json</html>"),
    "trailing": (200, b'{"result":{"token":"room-token"}} x'),
    "empty": (200, b""),
    "whitespace_around": (200, b' \t\r\n{"result":{"token":"room-token"}} \n'),
}


def send_response(conn, status, body, headers=(), framing="length"):
    reason = {200: "OK", 400: "Bad Request", 500: "Internal Server Error",
              302: "Found"}.get(status, "Status")
    head = "HTTP/1.1 %d %s\r\n" % (status, reason)
    for name, value in headers:
        head += "%s: %s\r\n" % (name, value)
    if framing == "length":
        head += "Content-Length: %d\r\n\r\n" % len(body)
        conn.sendall(head.encode() + body)
    elif framing == "chunked":
        head += "Transfer-Encoding: chunked\r\n\r\n"
        out = head.encode()
        for i in range(0, len(body), 7):
            piece = body[i:i + 7]
            out += b"%x;piece=%d\r\n%s\r\n" % (len(piece), i, piece)
        out += b"0\r\nX-Trailer: done\r\n\r\n"
        conn.sendall(out)
    else:  # until close
        conn.sendall(head.encode() + b"\r\n" + body)


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        server = self.server
        conn = self.request
        conn.settimeout(30)
        hello = None
        if server.tls_context is not None:
            hello = peek_client_hello(conn)
            try:
                conn = server.tls_context.wrap_socket(conn, server_side=True)
            except (ssl.SSLError, OSError) as e:
                report("EVENT tls-failed " + type(e).__name__)
                return
        try:
            request = read_request(conn)
        except (ssl.SSLError, OSError):
            return
        if request is None:
            return
        report("EVENT request %s %s" % (request["method"], request["target"]))
        self.serve(conn, request, hello)

    def finish_tls(self, conn, notify=True):
        if isinstance(conn, ssl.SSLSocket) and notify:
            try:
                conn.unwrap()
            except (ssl.SSLError, OSError):
                pass

    def serve(self, conn, request, hello):
        target = request["target"]
        if target.startswith("/reply/"):
            self.reply(conn, request, target[len("/reply/"):])
            return
        if target.startswith("/gw/"):
            scenario = target[len("/gw/"):]
            mismatch = gateway_mismatch(request, hello, self.server)
            if mismatch is not None:
                report("EVENT mismatch " + mismatch)
                send_response(conn, 400, json_body({"error": {"message": "request mismatch: " + mismatch}}))
                return
            if scenario == "hang":
                self.hang(conn, target)
                return
            framing = "length"
            if scenario.startswith("chunked_"):
                framing, scenario = "chunked", scenario[len("chunked_"):]
            elif scenario.startswith("close_"):
                framing, scenario = "close", scenario[len("close_"):]
            status, reply = GATEWAY_REPLIES[scenario]
            body = reply if isinstance(reply, bytes) else json_body(reply)
            send_response(conn, status, body, [("Content-Type", "application/json")], framing)
            if framing == "close":
                self.finish_tls(conn)
            return

        if target == "/http/inspect":
            lines = ["method=" + request["method"], "target=" + target]
            if hello is not None:
                lines.append("alpn=" + ",".join(hello[0] or []))
                lines.append("sni=" + (hello[1] if hello[1] is not None else "-"))
            for name, value in request["headers"]:
                lines.append("header=%s: %s" % (name, value))
            lines.append("body=%d" % len(request["body"]))
            send_response(conn, 200, ("\n".join(lines) + "\n").encode())
        elif target == "/http/chunked":
            send_response(conn, 200, b"hello, chunked world", framing="chunked")
        elif target == "/http/close":
            send_response(conn, 200, b"body until close", framing="close")
            self.finish_tls(conn)
        elif target == "/http/close_no_notify":
            send_response(conn, 200, b"body until close", framing="close")
        elif target == "/http/interim":
            conn.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
            send_response(conn, 200, b"after interim")
        elif target == "/http/redirect":
            send_response(conn, 302, b"moved", [("Location", "/http/inspect")])
        elif target == "/http/truncated":
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten..")
            self.finish_tls(conn)
        elif target == "/http/garbage":
            conn.sendall(b"SSH-2.0-OpenSSH_9.2\r\n\r\n")
        elif target == "/http/big":
            send_response(conn, 200, b"x" * 200000)
        elif target == "/http/hang":
            self.hang(conn, target)
        else:
            send_response(conn, 404, b"no such scenario")

    def reply(self, conn, request, scenario):
        report("EVENT gateway " + json.dumps({
            "method": request["method"], "target": request["target"],
            "version": request["version"], "headers": request["headers"],
            "body": request["body"].decode("latin-1")}))
        if scenario == "hang":
            self.hang(conn, request["target"])
            return
        status, _, encoded = scenario.partition("/")
        body = base64.urlsafe_b64decode(encoded + "=" * (-len(encoded) % 4))
        send_response(conn, int(status), body, [("Content-Type", "application/json")])

    def hang(self, conn, target):
        """Never answers; reports when the client closes the connection."""
        try:
            while conn.recv(4096):
                pass
        except (ssl.SSLError, OSError):
            pass
        report("EVENT closed " + target)


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def hang_listener(listener):
    def hold(conn):
        try:
            while conn.recv(4096):
                pass
        except OSError:
            pass
        report("EVENT closed hang-port")
        conn.close()

    while True:
        conn, _ = listener.accept()
        threading.Thread(target=hold, args=(conn,), daemon=True).start()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tls", action="store_true")
    parser.add_argument("--cert-names", default="localhost,127.0.0.1")
    parser.add_argument("--expired", action="store_true")
    parser.add_argument("--purpose", choices=["server", "client", "none"], default="server")
    parser.add_argument("--ca-out", help="where to write the CA certificate (PEM)")
    parser.add_argument("--token", default="caller-token")
    parser.add_argument("--no-alpn", action="store_true",
                        help="select no ALPN protocol, as servers without ALPN support do")
    parser.add_argument("--tls12-only", action="store_true", help="speak TLS 1.2 and nothing newer")
    args = parser.parse_args()

    server = Server(("127.0.0.1", 0), Handler)
    server.token = args.token
    server.tls_context = None
    if args.tls:
        ca_pem, cert_pem, key_pem = make_certificates(args.cert_names.split(","), args.expired,
                                                     args.purpose)
        if args.ca_out:
            with open(args.ca_out, "wb") as f:
                f.write(ca_pem)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        with tempfile.TemporaryDirectory() as tmp:
            cert_file = os.path.join(tmp, "cert.pem")
            key_file = os.path.join(tmp, "key.pem")
            with open(cert_file, "wb") as f:
                f.write(cert_pem)
            with open(key_file, "wb") as f:
                f.write(key_pem)
            context.load_cert_chain(cert_file, key_file)
        if not args.no_alpn:
            context.set_alpn_protocols(["http/1.1"])
        if args.tls12_only:
            context.maximum_version = ssl.TLSVersion.TLSv1_2
        server.tls_context = context

    hang = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    hang.bind(("127.0.0.1", 0))
    hang.listen(16)
    threading.Thread(target=hang_listener, args=(hang,), daemon=True).start()

    # The tests hold our stdin open; when they end, even by a crash, so do we.
    def exit_with_parent():
        sys.stdin.buffer.read()
        os._exit(0)

    threading.Thread(target=exit_with_parent, daemon=True).start()

    report("PORT %d" % server.server_address[1])
    report("HANG_PORT %d" % hang.getsockname()[1])
    server.serve_forever()


if __name__ == "__main__":
    main()
