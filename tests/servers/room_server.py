"""A WebTransport room server on loopback for the client's tests, on aioquic.

It speaks HTTP/3 at the byte level so that tests can script every answer:
the server's control stream, the status of the extended CONNECT, bytes after
the response, the answer to the room hello. It reports what it sees as JSON
lines on stdout (start-up shared with quic_server.py is in server_common.py):

  {"event": "listening", "port": 4433, "ca": null}
  {"event": "uni_data", "stream_id": 2, "data": "0004..", "fin": false}
  {"event": "connect", "stream_id": 0, "headers": [[":method", "CONNECT"], ...]}
  {"event": "room_stream", "stream_id": 4, "session_id": 0}
  {"event": "hello", "value": {...}}          the first value on the room stream
  {"event": "call", "value": {...}}           every later value
  {"event": "datagram", "data": "00.."}
  {"event": "bidi_data", "stream_id": 1, "data": "..", "fin": true}
  {"event": "stream_reset", "stream_id": 2, "error_code": 0}
  {"event": "stop_sending", "stream_id": 3, "error_code": 258}
  {"event": "max_streams_uni", "value": 30}  every MAX_STREAMS (uni) frame
  {"event": "closed", "error_code": 256, "reason": "...", "frame_type": null}

Bytes are hex; MessagePack bin values appear as {"bin": "<hex>"}.

Commands (JSON lines on stdin):

  {"cmd": "event", "hex": "..", "fin": false} bytes on the room stream
  {"cmd": "room_fin"}                         finish the room stream
  {"cmd": "datagram", "hex": ".."}
  {"cmd": "open_socket", "hello": "..", "data": "..", "session_id": 0, "fin": false}
  {"cmd": "socket_data", "stream_id": 3, "hex": "..", "fin": false}
  {"cmd": "open_uni_raw", "hex": "..", "fin": false}
  {"cmd": "open_bidi_raw", "hex": "..", "fin": false}
  {"cmd": "stop_stream", "stream_id": 2, "code": 0}
  {"cmd": "reset_stream", "stream_id": 3, "code": 0}  e.g. our control stream
  {"cmd": "close", "code": 0, "reason": ""}
  {"cmd": "quit"}

With --interop the server uses aioquic's own H3Connection with WebTransport
enabled instead, as an independent HTTP/3 stack: it accepts the CONNECT,
answers the hello with Ok, echoes datagrams and reports the same events.
"""

import argparse
import asyncio
import os
import sys

import msgpack
import pylsqpack
from aioquic.asyncio import QuicConnectionProtocol
from aioquic.buffer import Buffer, BufferReadError
from aioquic.h3.connection import H3Connection
from aioquic.h3.events import (
    DatagramReceived,
    HeadersReceived,
    WebTransportStreamDataReceived,
)
from aioquic.quic import connection as quic_connection
from aioquic.quic.events import (
    ConnectionTerminated,
    DatagramFrameReceived,
    HandshakeCompleted,
    StopSendingReceived,
    StreamDataReceived,
    StreamReset,
)

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from server_common import emit, run  # noqa: E402

# The SETTINGS a WebTransport server sends: QPACK without dynamic table,
# extended CONNECT, HTTP datagrams (both identifiers), WebTransport.
_SETTINGS = "0801" "3301" "80ffd27701" "ab60374201" "c0000000c671706a01"
DEFAULT_CONTROL = "00" "04" + "%02x" % (len(_SETTINGS) // 2) + _SETTINGS


# Every MAX_STREAMS (unidirectional) frame the client sends.
_handle_max_streams_uni = quic_connection.QuicConnection._handle_max_streams_uni_frame


def _recording_max_streams_uni(self, context, frame_type, buf):
    start = buf.tell()
    value = buf.pull_uint_var()
    buf.seek(start)
    emit(event="max_streams_uni", value=value)
    return _handle_max_streams_uni(self, context, frame_type, buf)


quic_connection.QuicConnection._handle_max_streams_uni_frame = _recording_max_streams_uni


def varint(value):
    buf = Buffer(capacity=8)
    buf.push_uint_var(value)
    return buf.data


def jsonable(value):
    if isinstance(value, bytes):
        return {"bin": value.hex()}
    if isinstance(value, dict):
        return {str(jsonable(k)) if not isinstance(k, str) else k: jsonable(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [jsonable(v) for v in value]
    return value


def hello_answer(option):
    if option == "ok":
        return msgpack.packb({"Ok": {}})
    if option.startswith("reject:"):
        return msgpack.packb({"Rejected": {"message": option[len("reject:"):]}})
    return b""


class RoomStream:
    """The client's room stream: 0x41 header, the hello, then calls."""

    def __init__(self, protocol, stream_id, header_done=False):
        self.protocol = protocol
        self.stream_id = stream_id
        self.buffer = b""
        self.header_done = header_done
        self.unpacker = msgpack.Unpacker(raw=False, strict_map_key=False)
        self.hello_seen = False

    def feed(self, data):
        if not self.header_done:
            self.buffer += data
            buf = Buffer(data=self.buffer)
            try:
                frame_type = buf.pull_uint_var()
                session_id = buf.pull_uint_var()
            except BufferReadError:
                return
            self.header_done = True
            emit(event="room_stream", stream_id=self.stream_id, frame_type=frame_type,
                 session_id=session_id)
            data = self.buffer[buf.tell():]
            self.buffer = b""
        self.unpacker.feed(data)
        for value in self.unpacker:
            if not self.hello_seen:
                self.hello_seen = True
                emit(event="hello", value=jsonable(value))
                self.protocol.answer_hello(self.stream_id)
            else:
                emit(event="call", value=jsonable(value))


class RoomProtocol(QuicConnectionProtocol):
    options = None
    current = None

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        RoomProtocol.current = self
        self._connect_buffer = b""
        self._connect_answered = False
        self._room = None
        self._h3 = None
        self._qpack_decoder = pylsqpack.Decoder(4096, 16)
        self._qpack_encoder = pylsqpack.Encoder()

    # --- events ---
    def quic_event_received(self, event):
        opts = self.options
        if isinstance(event, HandshakeCompleted):
            emit(event="handshake", alpn=event.alpn_protocol)
            if opts.interop:
                self._h3 = H3Connection(self._quic, enable_webtransport=True)
            else:
                self.open_uni(bytes.fromhex(opts.control_hex), opts.control_fin)
        elif isinstance(event, ConnectionTerminated):
            emit(event="closed", error_code=event.error_code, reason=event.reason_phrase,
                 frame_type=event.frame_type)
            return
        elif isinstance(event, StreamReset):
            emit(event="stream_reset", stream_id=event.stream_id, error_code=event.error_code)
        elif isinstance(event, StopSendingReceived):
            emit(event="stop_sending", stream_id=event.stream_id, error_code=event.error_code)
        if self._h3 is not None:
            for h3_event in self._h3.handle_event(event):
                self.h3_event_received(h3_event)
            return
        if isinstance(event, DatagramFrameReceived):
            emit(event="datagram", data=event.data.hex())
            if opts.echo_datagrams:
                self._quic.send_datagram_frame(event.data)
        elif isinstance(event, StreamDataReceived):
            self.stream_data(event.stream_id, event.data, event.end_stream)

    def stream_data(self, stream_id, data, fin):
        if stream_id % 4 == 2:  # client unidirectional
            emit(event="uni_data", stream_id=stream_id, data=data.hex(), fin=fin)
        elif stream_id % 4 == 1:  # server bidirectional: a reply to a raw request
            emit(event="bidi_data", stream_id=stream_id, data=data.hex(), fin=fin)
        elif stream_id == 0:
            self.connect_data(data, fin)
        else:
            if self._room is None:
                self._room = RoomStream(self, stream_id)
            if stream_id == self._room.stream_id:
                self._room.feed(data)
            if fin:
                emit(event="room_fin", stream_id=stream_id)

    def connect_data(self, data, fin):
        if self._connect_answered:
            if data or fin:
                emit(event="connect_tail", data=data.hex(), fin=fin)
            return
        self._connect_buffer += data
        buf = Buffer(data=self._connect_buffer)
        try:
            frame_type = buf.pull_uint_var()
            length = buf.pull_uint_var()
            payload = buf.pull_bytes(length)
        except BufferReadError:
            return
        self._connect_answered = True
        if frame_type != 0x01:
            emit(event="connect_frame", frame_type=frame_type)
            return
        _, headers = self._qpack_decoder.feed_header(0, payload)
        emit(event="connect", stream_id=0, headers=[[k.decode(), v.decode()] for k, v in headers],
             raw=self._connect_buffer.hex())
        self.answer_connect()

    def answer_connect(self):
        opts = self.options
        status = opts.connect_status
        if status == "raw":
            reply = b""
        elif status == "data":
            reply = bytes([0x00, 0x02, 0x61, 0x62])
        else:
            headers = [(b"server", b"kavo-test")] if status == "none" else [
                (b":status", status.encode("latin-1"))]
            _, block = self._qpack_encoder.encode(0, headers)
            reply = varint(0x01) + varint(len(block)) + block
        reply += bytes.fromhex(opts.after_connect_hex)
        self._quic.send_stream_data(0, reply, end_stream=opts.connect_fin)
        self.transmit()

    def answer_hello(self, stream_id):
        answer = hello_answer(self.options.hello_answer)
        if answer:
            self._quic.send_stream_data(stream_id, answer)
            self.transmit()

    # --- aioquic's own HTTP/3 ---
    def h3_event_received(self, event):
        if isinstance(event, HeadersReceived) and event.stream_id % 4 == 0:
            headers = [[k.decode(), v.decode()] for k, v in event.headers]
            emit(event="connect", stream_id=event.stream_id, headers=headers)
            self._h3.send_headers(event.stream_id, [(b":status", b"200")])
        elif isinstance(event, WebTransportStreamDataReceived):
            if event.stream_id % 4 == 2:
                emit(event="uni_data", stream_id=event.stream_id, data=event.data.hex(),
                     fin=event.stream_ended, session_id=event.session_id)
            elif event.stream_id % 4 == 0:
                if self._room is None:
                    self._room = RoomStream(self, event.stream_id, header_done=True)
                    emit(event="room_stream", stream_id=event.stream_id, frame_type=0x41,
                         session_id=event.session_id)
                self._room.feed(event.data)
        elif isinstance(event, DatagramReceived):
            # The quarter stream id prefix was taken off by the HTTP/3 layer.
            emit(event="datagram", data=(varint(event.stream_id // 4) + event.data).hex())
            if self.options.echo_datagrams:
                self._h3.send_datagram(event.stream_id, event.data)
        self.transmit()

    # --- commands ---
    def open_uni(self, data, fin=False):
        stream_id = self._quic.get_next_available_stream_id(is_unidirectional=True)
        self._quic.send_stream_data(stream_id, data, end_stream=fin)
        return stream_id

    def command(self, cmd):
        quic = self._quic
        name = cmd["cmd"]
        if name == "event":
            quic.send_stream_data(self._room.stream_id, bytes.fromhex(cmd["hex"]),
                                  end_stream=cmd.get("fin", False))
        elif name == "room_fin":
            quic.send_stream_data(self._room.stream_id, b"", end_stream=True)
        elif name == "datagram":
            quic.send_datagram_frame(bytes.fromhex(cmd["hex"]))
        elif name == "open_socket":
            body = bytes.fromhex(cmd.get("hello", "")) + bytes.fromhex(cmd.get("data", ""))
            if self._h3 is not None:
                stream_id = self._h3.create_webtransport_stream(
                    cmd.get("session_id", 0), is_unidirectional=True)
                quic.send_stream_data(stream_id, body, end_stream=cmd.get("fin", False))
            else:
                head = varint(0x54) if cmd.get("short_type") else bytes([0x40, 0x54])
                stream_id = self.open_uni(head + varint(cmd.get("session_id", 0)) + body,
                                          cmd.get("fin", False))
            emit(event="opened", stream_id=stream_id)
        elif name == "socket_data":
            quic.send_stream_data(cmd["stream_id"], bytes.fromhex(cmd.get("hex", "")),
                                  end_stream=cmd.get("fin", False))
        elif name == "open_uni_raw":
            emit(event="opened", stream_id=self.open_uni(bytes.fromhex(cmd["hex"]),
                                                         cmd.get("fin", False)))
        elif name == "open_bidi_raw":
            stream_id = quic.get_next_available_stream_id()
            quic.send_stream_data(stream_id, bytes.fromhex(cmd["hex"]), end_stream=cmd.get("fin", False))
            emit(event="opened", stream_id=stream_id)
        elif name == "reset_stream":
            quic.reset_stream(cmd["stream_id"], cmd.get("code", 0))
        elif name == "stop_stream":
            quic.stop_stream(cmd["stream_id"], cmd.get("code", 0))
        elif name == "close":
            quic.close(error_code=cmd.get("code", 0), reason_phrase=cmd.get("reason", ""))
        self.transmit()


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--interop", action="store_true")
    parser.add_argument("--control-hex", default=DEFAULT_CONTROL)
    parser.add_argument("--control-fin", action="store_true")
    parser.add_argument("--connect-status", default="200",
                        help='a status, "none" for HEADERS without one, "data" for a DATA frame, '
                             '"raw" for only the --after-connect-hex bytes')
    parser.add_argument("--after-connect-hex", default="")
    parser.add_argument("--connect-fin", action="store_true")
    parser.add_argument("--hello-answer", default="ok", help='"ok", "reject:<message>" or "none"')
    parser.add_argument("--echo-datagrams", action="store_true")
    parser.add_argument("--idle-ms", type=int, default=60000)
    parser.add_argument("--lifetime-s", type=float, default=60.0)
    options = parser.parse_args()
    RoomProtocol.options = options
    await run(options, RoomProtocol, "kavo-room-")


if __name__ == "__main__":
    asyncio.run(main())
