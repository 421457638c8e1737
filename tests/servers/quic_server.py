"""A QUIC / HTTP/3 server on loopback for the client's tests, built on aioquic.

It makes its own certificate (self-signed, signed by a test CA kept in
--ca-dir and made there on first use, or expired), listens on a port the system picks and reports what it sees as JSON
lines on stdout:

  {"event": "listening", "port": 4433, "ca": "/tmp/.../ca.pem"}
  {"event": "client_hello", "sigalgs": [...], "sni": null, "alpn": ["h3"]}
  {"event": "handshake", "alpn": "h3", "client_max_datagram_frame_size": 65535}
  {"event": "datagram", "size": 1100}
  {"event": "stream_data", "stream_id": 2, "data": "6869", "fin": true}
  {"event": "closed", "error_code": 0, "reason": "bye", "frame_type": null}

Commands arrive as JSON lines on stdin:

  {"cmd": "send_datagram", "size": 100}   send a datagram of that many bytes
  {"cmd": "open_uni", "count": 25}        open streams, each carrying b"u" + FIN
  {"cmd": "close", "code": 7, "reason": "x"}
  {"cmd": "quit"}

Options pick the certificate and the behaviour: --h3 starts HTTP/3 (control
and QPACK streams), --echo-datagrams echoes datagrams of up to 1000 bytes, --idle-ms
sets the server's idle timeout. Without --h3, data on client-initiated
bidirectional streams is echoed back. The server ends on "quit", on EOF of stdin,
or after --lifetime-s seconds, whatever comes first.
"""

import argparse
import asyncio
import datetime
import ipaddress
import json
import os
import shutil
import sys
import tempfile

import aioquic.tls
from aioquic.asyncio import QuicConnectionProtocol, serve
from aioquic.h3.connection import H3Connection
from aioquic.quic.configuration import QuicConfiguration
from aioquic.quic.events import (
    ConnectionTerminated,
    DatagramFrameReceived,
    HandshakeCompleted,
    StreamDataReceived,
)
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID


def emit(**fields):
    sys.stdout.write(json.dumps(fields) + "\n")
    sys.stdout.flush()


# Record every ClientHello the TLS layer parses.
_pull_client_hello = aioquic.tls.pull_client_hello


def _recording_pull_client_hello(buf):
    hello = _pull_client_hello(buf)
    emit(
        event="client_hello",
        sigalgs=list(hello.signature_algorithms or []),
        sni=hello.server_name,
        alpn=list(hello.alpn_protocols or []),
        cipher_suites=list(hello.cipher_suites),
    )
    return hello


aioquic.tls.pull_client_hello = _recording_pull_client_hello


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


def make_certificates(kind, name, workdir, ca_dir=None, expired=False):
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

    cert = (
        x509.CertificateBuilder()
        .subject_name(_name(name))
        .issuer_name(issuer_name)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(not_before)
        .not_valid_after(not_after)
        .add_extension(x509.SubjectAlternativeName([_san(name)]), critical=False)
        .add_extension(
            x509.ExtendedKeyUsage([x509.oid.ExtendedKeyUsageOID.SERVER_AUTH]), critical=False
        )
        .sign(issuer_key, hashes.SHA256())
    )
    _write_pem(os.path.join(workdir, "cert.pem"), cert.public_bytes(serialization.Encoding.PEM))
    _write_pem(
        os.path.join(workdir, "key.pem"),
        key.private_bytes(
            serialization.Encoding.PEM,
            serialization.PrivateFormat.PKCS8,
            serialization.NoEncryption(),
        ),
    )


class TestProtocol(QuicConnectionProtocol):
    options = None
    current = None  # the latest connection, for commands

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self._h3 = None
        TestProtocol.current = self

    def quic_event_received(self, event):
        if isinstance(event, HandshakeCompleted):
            quic = self._quic
            emit(
                event="handshake",
                alpn=event.alpn_protocol,
                client_max_datagram_frame_size=quic._remote_max_datagram_frame_size,
                client_idle_timeout_ms=round((quic._remote_max_idle_timeout or 0) * 1000),
                client_max_streams_uni=quic._remote_max_streams_uni,
                client_max_streams_bidi=quic._remote_max_streams_bidi,
                client_max_stream_data_uni=quic._remote_max_stream_data_uni,
                client_max_stream_data_bidi=quic._remote_max_stream_data_bidi_remote,
                client_max_data=quic._remote_max_data,
            )
            if self.options.h3:
                self._h3 = H3Connection(self._quic, enable_webtransport=True)
        elif isinstance(event, DatagramFrameReceived):
            emit(event="datagram", size=len(event.data))
            # aioquic's packets are at most 1200 bytes and a datagram that
            # does not fit would block every later one, so larger ones are
            # not echoed.
            if self.options.echo_datagrams and len(event.data) <= 1000:
                self._quic.send_datagram_frame(event.data)
        elif isinstance(event, StreamDataReceived):
            if event.stream_id % 4 == 0 and not self.options.h3:
                # Client-initiated bidirectional streams are echoed.
                self._quic.send_stream_data(event.stream_id, event.data, event.end_stream)
            elif event.stream_id % 4 == 2 or not self.options.h3:
                emit(
                    event="stream_data",
                    stream_id=event.stream_id,
                    data=event.data.hex(),
                    fin=event.end_stream,
                )
        elif isinstance(event, ConnectionTerminated):
            emit(
                event="closed",
                error_code=event.error_code,
                reason=event.reason_phrase,
                frame_type=event.frame_type,
            )
        if self._h3 is not None and not isinstance(event, ConnectionTerminated):
            self._h3.handle_event(event)

    def command(self, cmd):
        quic = self._quic
        if cmd["cmd"] == "send_datagram":
            quic.send_datagram_frame(bytes(i % 251 for i in range(cmd["size"])))
        elif cmd["cmd"] == "open_uni":
            for _ in range(cmd["count"]):
                stream_id = quic.get_next_available_stream_id(is_unidirectional=True)
                quic.send_stream_data(stream_id, b"u", end_stream=True)
        elif cmd["cmd"] == "close":
            quic.close(error_code=cmd.get("code", 0), reason_phrase=cmd.get("reason", ""))
        self.transmit()


async def read_commands(stop):
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    while True:
        line = await reader.readline()
        if not line:
            break
        cmd = json.loads(line)
        if cmd["cmd"] == "quit":
            break
        if TestProtocol.current is not None:
            TestProtocol.current.command(cmd)
    stop.set()


import logging
if os.environ.get("KAVO_QUIC_SERVER_DEBUG"): logging.basicConfig(level=logging.DEBUG)

async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert-kind", choices=["self-signed", "ca", "expired"], default="self-signed")
    parser.add_argument("--cert-name", default="localhost")
    parser.add_argument("--ca-dir", help="where the test CA lives (--cert-kind ca)")
    parser.add_argument("--expired", action="store_true", help="certificate out of date")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--h3", action="store_true")
    parser.add_argument("--echo-datagrams", action="store_true")
    parser.add_argument("--idle-ms", type=int, default=60000)
    parser.add_argument("--lifetime-s", type=float, default=60.0)
    options = parser.parse_args()
    TestProtocol.options = options

    workdir = tempfile.mkdtemp(prefix="kavo-quic-")
    ca_dir = options.ca_dir or workdir
    make_certificates(options.cert_kind, options.cert_name, workdir, ca_dir, options.expired)
    config = QuicConfiguration(
        is_client=False,
        alpn_protocols=["h3"],
        max_datagram_frame_size=65536,
        idle_timeout=options.idle_ms / 1000.0,
    )
    config.load_cert_chain(os.path.join(workdir, "cert.pem"), os.path.join(workdir, "key.pem"))
    os.unlink(os.path.join(workdir, "key.pem"))

    server = await serve(options.host, 0, configuration=config, create_protocol=TestProtocol)
    port = server._transport.get_extra_info("sockname")[1]
    ca = os.path.join(ca_dir, "ca.pem")
    emit(event="listening", port=port, ca=ca if os.path.exists(ca) else None)

    stop = asyncio.Event()
    # Keep a reference: the loop holds tasks only weakly, and a collected
    # reader would silently drop the test's commands.
    commands = asyncio.ensure_future(read_commands(stop))
    try:
        await asyncio.wait_for(stop.wait(), options.lifetime_s)
    except asyncio.TimeoutError:
        pass
    # Let a final CONNECTION_CLOSE from the client arrive and be reported.
    await asyncio.sleep(0.05)
    server.close()
    shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    asyncio.run(main())
