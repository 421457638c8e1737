"""A QUIC / HTTP/3 server on loopback for the client's tests, built on aioquic.

It makes its own certificate (self-signed, signed by a test CA kept in
--ca-dir and made there on first use, or expired), listens on a port the system picks and reports what it sees as JSON
lines on stdout:

  {"event": "listening", "port": 4433, "ca": "/tmp/.../ca.pem"}
  {"event": "client_hello", "sigalgs": [...], "sni": null, "alpn": ["h3"]}
  {"event": "handshake", "alpn": "h3", "client_max_datagram_frame_size": 65535}
  {"event": "datagram", "size": 1100}
  {"event": "stream_data", "stream_id": 2, "data": "6869", "fin": true}
  {"event": "stop_sending", "stream_id": 3, "error_code": 5}   the client stopped a stream
  {"event": "closed", "error_code": 0, "reason": "bye", "frame_type": null,
   "client_datagrams": 812, "client_small_datagrams": 40}   (UDP payloads from
                                                           the client, those under 100 bytes)

Commands arrive as JSON lines on stdin:

  {"cmd": "send_datagram", "size": 100}   send a datagram of that many bytes
  {"cmd": "open_uni", "count": 25, "fin": true}
                                          open streams, each carrying b"u" (+ FIN
                                          unless "fin" is false)
  {"cmd": "stop_stream", "stream_id": 2, "code": 5}   send STOP_SENDING
  {"cmd": "reset_stream", "stream_id": 0, "code": 5}  send RESET_STREAM
  {"cmd": "close", "code": 7, "reason": "x"}
  {"cmd": "quit"}

Options pick the certificate and the behaviour: --h3 starts HTTP/3 (control
and QPACK streams), --echo-datagrams echoes datagrams of up to 1000 bytes, --idle-ms
sets the server's idle timeout, --idle-streams N opens N bidirectional streams
at the handshake with one byte each and leaves them open, --never-reset-stopped
leaves a stream the client stops open on the server's side, where aioquic would
answer the STOP_SENDING with a RESET_STREAM. Without --h3, data on client-initiated
bidirectional streams is echoed back. The server ends on "quit", on EOF of stdin,
or after --lifetime-s seconds, whatever comes first.
"""

import argparse
import asyncio
import logging
import os
import sys

from aioquic.asyncio import QuicConnectionProtocol
from aioquic.h3.connection import H3Connection
from aioquic.quic.events import (
    ConnectionTerminated,
    DatagramFrameReceived,
    HandshakeCompleted,
    StopSendingReceived,
    StreamDataReceived,
)

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from server_common import emit, never_reset_stopped_streams, run  # noqa: E402


# UDP payloads below this size count as small: acknowledgements and other
# control packets sent alone rather than with data.
SMALL_DATAGRAM_BYTES = 100


class TestProtocol(QuicConnectionProtocol):
    options = None
    current = None  # the latest connection, for commands

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self._h3 = None
        self._client_datagrams = 0
        self._client_small_datagrams = 0
        if self.options.never_reset_stopped:
            never_reset_stopped_streams(self._quic)
        TestProtocol.current = self

    def datagram_received(self, data, addr):
        self._client_datagrams += 1
        if len(data) < SMALL_DATAGRAM_BYTES:
            self._client_small_datagrams += 1
        super().datagram_received(data, addr)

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
            for _ in range(self.options.idle_streams):
                # One byte each, never finished: the client holds a reader on
                # every one while nothing more arrives.
                stream_id = quic.get_next_available_stream_id()
                quic.send_stream_data(stream_id, b"i")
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
        elif isinstance(event, StopSendingReceived):
            emit(event="stop_sending", stream_id=event.stream_id, error_code=event.error_code)
        elif isinstance(event, ConnectionTerminated):
            emit(
                event="closed",
                error_code=event.error_code,
                reason=event.reason_phrase,
                frame_type=event.frame_type,
                client_datagrams=self._client_datagrams,
                client_small_datagrams=self._client_small_datagrams,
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
                quic.send_stream_data(stream_id, b"u", end_stream=cmd.get("fin", True))
        elif cmd["cmd"] == "stop_stream":
            quic.stop_stream(cmd["stream_id"], cmd["code"])
        elif cmd["cmd"] == "reset_stream":
            quic.reset_stream(cmd["stream_id"], cmd["code"])
        elif cmd["cmd"] == "close":
            quic.close(error_code=cmd.get("code", 0), reason_phrase=cmd.get("reason", ""))
        self.transmit()


if os.environ.get("KAVO_QUIC_SERVER_DEBUG"):
    logging.basicConfig(level=logging.DEBUG)


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert-kind", choices=["self-signed", "ca", "expired"], default="self-signed")
    parser.add_argument("--cert-name", default="localhost")
    parser.add_argument("--ca-dir", help="where the test CA lives (--cert-kind ca)")
    parser.add_argument("--expired", action="store_true", help="certificate out of date")
    parser.add_argument("--purpose", choices=["server", "client", "none"], default="server",
                        help="the certificate's extended key usage (none: no extension)")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--h3", action="store_true")
    parser.add_argument("--echo-datagrams", action="store_true")
    parser.add_argument("--idle-ms", type=int, default=60000)
    parser.add_argument("--idle-streams", type=int, default=0,
                        help="bidirectional streams the server opens at the handshake")
    parser.add_argument("--never-reset-stopped", action="store_true",
                        help="answer no STOP_SENDING with a RESET_STREAM")
    parser.add_argument("--lifetime-s", type=float, default=60.0)
    options = parser.parse_args()
    TestProtocol.options = options
    # A short wait before closing lets a final CONNECTION_CLOSE from the
    # client arrive and be reported.
    await run(options, TestProtocol, "kavo-quic-", options.cert_kind, options.cert_name,
              options.ca_dir, options.expired, close_delay_s=0.05)


if __name__ == "__main__":
    asyncio.run(main())
