"""Start-up shared by the QUIC test servers (quic_server.py, room_server.py).

Each server reports what it sees as JSON lines on stdout (emit), makes its
own certificate (make_certificates), listens on a port the system picks and
acts on JSON command lines from stdin until "quit", the end of stdin or its
lifetime (run). Commands are read only when stdin is a pipe or a socket (a
driving test's); started by hand, the server runs until its lifetime ends.
"""

import asyncio
import datetime
import ipaddress
import json
import os
import shutil
import signal
import socket
import stat
import sys
import tempfile

import aioquic.tls
from aioquic.asyncio import serve
from aioquic.quic import connection as quic_connection
from aioquic.quic import events as quic_events
from aioquic.quic.configuration import QuicConfiguration
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID


# What emit writes: every report in full (for a test that drives the server
# through pipes), every report with its tokens redacted (a person watching),
# or only the line that says where the server listens.
REPORTS_FULL, REPORTS_REDACTED, REPORTS_LISTENING = "full", "redacted", "listening"
_reports = REPORTS_FULL


def set_reports(kind):
    global _reports
    _reports = kind


def _redacted(value):
    """`value` with every token (a "token" member, or a string that reads
    as a JWT) replaced as the client's own dumps do: by "<redacted>"."""
    if isinstance(value, dict):
        return {k: "<redacted>" if k == "token" and isinstance(v, str) else _redacted(v)
                for k, v in value.items()}
    if isinstance(value, list):
        return [_redacted(v) for v in value]
    if isinstance(value, str) and value.startswith("eyJ") and value.count(".") == 2:
        return "<redacted>"
    return value


def emit(**fields):
    if _reports == REPORTS_LISTENING and fields.get("event") != "listening":
        return
    if _reports == REPORTS_REDACTED:
        fields = _redacted(fields)
    sys.stdout.write(json.dumps(fields) + "\n")
    sys.stdout.flush()


_pull_client_hello = aioquic.tls.pull_client_hello


def _extension_types(message):
    """The extension types of a ClientHello handshake message, in order."""
    pos = 4 + 2 + 32  # handshake header, legacy version, random
    pos += 1 + message[pos]  # legacy session id
    pos += 2 + int.from_bytes(message[pos:pos + 2], "big")  # cipher suites
    pos += 1 + message[pos]  # compression methods
    end = pos + 2 + int.from_bytes(message[pos:pos + 2], "big")
    pos += 2
    types = []
    while pos < end:
        types.append(int.from_bytes(message[pos:pos + 2], "big"))
        pos += 4 + int.from_bytes(message[pos + 2:pos + 4], "big")
    return types


def _recording_pull_client_hello(buf):
    start = buf.tell()
    hello = _pull_client_hello(buf)
    emit(
        event="client_hello",
        sigalgs=list(hello.signature_algorithms or []),
        sni=hello.server_name,
        alpn=list(hello.alpn_protocols or []),
        cipher_suites=list(hello.cipher_suites),
        extensions=_extension_types(buf.data_slice(start, buf.tell())),
        groups=list(hello.supported_groups or []),
        key_share_groups=[group for group, _ in hello.key_share or []],
    )
    return hello


# aioquic answers a STOP_SENDING with a RESET_STREAM of the stream, as RFC
# 9000 (section 3.5) asks, and a client may lean on that reset to end a
# stream it stopped. A connection given to never_reset_stopped_streams is a
# peer that never answers: it reports the stop (StopSendingReceived) and
# leaves its side of the stream as it was, so the client must end the
# stream on its own.
_handle_stop_sending = quic_connection.QuicConnection._handle_stop_sending_frame


def _stop_sending_maybe_unanswered(self, context, frame_type, buf):
    if not getattr(self, "kavo_stops_unanswered", False):
        return _handle_stop_sending(self, context, frame_type, buf)
    stream_id = buf.pull_uint_var()
    error_code = buf.pull_uint_var()
    self._assert_stream_can_send(frame_type, stream_id)
    self._get_or_create_stream(frame_type, stream_id)
    self._events.append(quic_events.StopSendingReceived(error_code=error_code,
                                                        stream_id=stream_id))


# Frame handlers are bound as a connection is made: patched before any is.
quic_connection.QuicConnection._handle_stop_sending_frame = _stop_sending_maybe_unanswered


def never_reset_stopped_streams(quic):
    """The QuicConnection `quic` no longer answers the client's STOP_SENDING
    with a RESET_STREAM."""
    quic.kavo_stops_unanswered = True


def _name(common_name):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common_name)])


def _san(name):
    try:
        return x509.IPAddress(ipaddress.ip_address(name))
    except ValueError:
        return x509.DNSName(name)


def _write_pem(path, data):
    with open(path, "wb") as f:
        f.write(data)


def _load_or_make_ca(ca_dir, not_before, not_after):
    """The test CA in ca_dir (ca.pem, ca.key), made on first use."""
    cert_path, key_path = os.path.join(ca_dir, "ca.pem"), os.path.join(ca_dir, "ca.key")
    if os.path.exists(cert_path) and os.path.exists(key_path):
        with open(cert_path, "rb") as f:
            ca_cert = x509.load_pem_x509_certificate(f.read())
        with open(key_path, "rb") as f:
            ca_key = serialization.load_pem_private_key(f.read(), password=None)
        return ca_cert.subject, ca_key
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca_name = _name("kavo test CA %d" % os.getpid())
    ca_cert = (
        x509.CertificateBuilder()
        .subject_name(ca_name)
        .issuer_name(ca_name)
        .public_key(ca_key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(not_before)
        .not_valid_after(not_after)
        .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
        .add_extension(
            x509.KeyUsage(
                digital_signature=True, content_commitment=False,
                key_encipherment=False, data_encipherment=False,
                key_agreement=False, key_cert_sign=True, crl_sign=True,
                encipher_only=False, decipher_only=False,
            ),
            critical=True,
        )
        .sign(ca_key, hashes.SHA256())
    )
    _write_pem(cert_path, ca_cert.public_bytes(serialization.Encoding.PEM))
    _write_pem(
        key_path,
        ca_key.private_bytes(
            serialization.Encoding.PEM,
            serialization.PrivateFormat.PKCS8,
            serialization.NoEncryption(),
        ),
    )
    return ca_name, ca_key


# The extended key usage a leaf gets for each --purpose; None: no extension.
PURPOSES = {
    "server": [x509.oid.ExtendedKeyUsageOID.SERVER_AUTH],
    "client": [x509.oid.ExtendedKeyUsageOID.CLIENT_AUTH],
    "none": None,
}


def leaf_purpose(builder, purpose):
    """`builder` with the extended key usage of PURPOSES[purpose]."""
    usages = PURPOSES[purpose]
    if usages is None:
        return builder
    return builder.add_extension(x509.ExtendedKeyUsage(usages), critical=False)


def make_certificates(kind, name, workdir, ca_dir=None, expired=False, purpose="server"):
    """Writes cert.pem and key.pem into workdir; kind "ca" signs with the CA
    in ca_dir (default: workdir), the other kinds are self-signed."""
    ca_dir = ca_dir or workdir
    now = datetime.datetime.now(datetime.timezone.utc)
    day = datetime.timedelta(days=1)
    key = ec.generate_private_key(ec.SECP256R1())
    if expired or kind == "expired":
        not_before, not_after = now - 30 * day, now - day
    else:
        not_before, not_after = now - day, now + 30 * day

    if kind == "ca":
        issuer_name, issuer_key = _load_or_make_ca(ca_dir, now - day, now + 30 * day)
    else:
        issuer_name, issuer_key = _name(name), key

    cert = leaf_purpose(
        x509.CertificateBuilder()
        .subject_name(_name(name))
        .issuer_name(issuer_name)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(not_before)
        .not_valid_after(not_after)
        .add_extension(x509.SubjectAlternativeName([_san(name)]), critical=False),
        purpose,
    ).sign(issuer_key, hashes.SHA256())
    _write_pem(os.path.join(workdir, "cert.pem"), cert.public_bytes(serialization.Encoding.PEM))
    _write_pem(
        os.path.join(workdir, "key.pem"),
        key.private_bytes(
            serialization.Encoding.PEM,
            serialization.PrivateFormat.PKCS8,
            serialization.NoEncryption(),
        ),
    )


def commands_on_stdin():
    """Whether stdin is a pipe or socket, as a driving test gives: only then
    are commands read. Started by hand from a shell, as `... &`, stdin is
    the terminal, whose reading would stop a background job (SIGTTIN), or
    /dev/null in a script, which the selector refuses (EPERM); the server
    then simply runs until its lifetime ends or it is killed."""
    try:
        mode = os.fstat(sys.stdin.fileno()).st_mode
    except (OSError, ValueError):  # no stdin at all
        return False
    return stat.S_ISFIFO(mode) or stat.S_ISSOCK(mode)


def read_commands(stop, handle):
    """Acts on each command line from stdin with `handle`; sets `stop` on
    "quit" or the end of stdin. Does nothing unless commands_on_stdin().

    Plain reads on the loop's selector: commands arrive while the QUIC
    protocol is busy, and each must be acted on at once. (A reader task
    would also need a reference kept: the loop holds tasks only weakly, and
    a collected reader would silently drop the test's commands.)"""
    if not commands_on_stdin():
        return
    loop = asyncio.get_running_loop()
    fd = sys.stdin.fileno()
    os.set_blocking(fd, False)
    pending = b""

    def readable():
        nonlocal pending
        try:
            data = os.read(fd, 65536)
        except BlockingIOError:
            return
        if not data:
            loop.remove_reader(fd)
            stop.set()
            return
        pending += data
        while b"\n" in pending:
            line, pending = pending.split(b"\n", 1)
            cmd = json.loads(line)
            if cmd["cmd"] == "quit":
                loop.remove_reader(fd)
                stop.set()
                return
            handle(cmd)

    loop.add_reader(fd, readable)


def command_latest(protocol):
    """The default command handler: the latest connection, if any, acts."""

    def handle(cmd):
        if protocol.current is not None:
            protocol.current.command(cmd)

    return handle


async def run(options, protocol, workdir_prefix, cert_kind="self-signed", cert_name="localhost",
              ca_dir=None, expired=False, close_delay_s=0.0, commands=None):
    """Serves QUIC with ALPN h3 and datagrams on options.host, with the
    server idle timeout options.idle_ms, until "quit", the end of stdin or
    options.lifetime_s. `protocol` is the QuicConnectionProtocol class;
    `commands` acts on each command (default: the latest connection's
    `command`, through the class's `current`). Reports every ClientHello and then
    {"event": "listening", "port": n, "ca": path of ca.pem or null}. The
    server closes `close_delay_s` after the stop."""
    aioquic.tls.pull_client_hello = _recording_pull_client_hello
    workdir = tempfile.mkdtemp(prefix=workdir_prefix)
    try:
        ca_dir = ca_dir or workdir
        make_certificates(cert_kind, cert_name, workdir, ca_dir, expired,
                          getattr(options, "purpose", "server"))
        config = QuicConfiguration(
            is_client=False,
            alpn_protocols=["h3"],
            max_datagram_frame_size=getattr(options, "max_datagram_frame_bytes", 65536),
            idle_timeout=options.idle_ms / 1000.0,
            max_datagram_size=getattr(options, "max_packet_bytes", 1200),
        )
        config.load_cert_chain(os.path.join(workdir, "cert.pem"), os.path.join(workdir, "key.pem"))
        os.unlink(os.path.join(workdir, "key.pem"))

        server = await serve(options.host, 0, configuration=config, create_protocol=protocol)
        port = server._transport.get_extra_info("sockname")[1]
        # Room of 4 MiB (the kernel caps it at rmem_max) for what arrives while
        # the server is slow on a busy machine: a load test's datagrams, many
        # closes at once.
        server._transport.get_extra_info("socket").setsockopt(
            socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        ca = os.path.join(ca_dir, "ca.pem")
        emit(event="listening", port=port, ca=ca if os.path.exists(ca) else None)

        stop = asyncio.Event()
        # `kill` ends a server started by hand as cleanly as "quit".
        asyncio.get_running_loop().add_signal_handler(signal.SIGTERM, stop.set)
        read_commands(stop, commands or command_latest(protocol))
        try:
            await asyncio.wait_for(stop.wait(), options.lifetime_s)
        except asyncio.TimeoutError:
            pass
        if close_delay_s:
            await asyncio.sleep(close_delay_s)
        server.close()
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
