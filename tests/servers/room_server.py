"""A WebTransport room server on loopback for the client's tests, on aioquic.

It speaks HTTP/3 at the byte level so that tests can script every answer:
the server's control stream, the status of the extended CONNECT, bytes after
the response, the answer to the room hello. It reports what it sees as JSON
lines on stdout (start-up shared with quic_server.py is in server_common.py)
when a test drives it through pipes; started by hand it prints only the
listening line, or with --verbose every report with its tokens redacted:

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
  {"event": "stop_sent", "stream_id": 4}     a stop_stream command was carried out
  {"event": "reset_sent", "stream_id": 4}    a reset_stream command was carried out
  {"event": "max_streams_uni", "value": 30}  every MAX_STREAMS (uni) frame
  {"event": "closed", "error_code": 256, "reason": "...", "frame_type": null}

Bytes are hex; MessagePack bin values appear as {"bin": "<hex>"}.

Commands (JSON lines on stdin, read when it is a pipe, as a driving test gives):

  {"cmd": "event", "hex": "..", "fin": false, "repeat": 1}
                                              bytes on the room stream, `repeat`
                                              times over
  {"cmd": "room_fin"}                         finish the room stream
  {"cmd": "datagram", "hex": "..", "count": 1}  count: sent that many times
  {"cmd": "datagrams", "hex": ["..", ..]}     several datagrams, in order
  {"cmd": "open_socket", "hello": "..", "data": "..", "session_id": 0, "fin": false,
   "reset": 268}                              reset (code) right after the data
  {"cmd": "socket_data", "stream_id": 3, "hex": "..", "fin": false, "repeat": 1}
                                              the bytes `repeat` times over
  {"cmd": "stream_credit", "stream_id": 3}    reports what the client lets
                                              the server send on the stream
                                              (no stream_id: the room stream)
                                              and the datagrams still queued:
  {"event": "stream_credit", "stream_id": 3, "limit": n, "written": n, "sent": n,
   "datagrams": n}                            (sent: the furthest offset sent so far)
  {"cmd": "uni_credit"}                       reports how many unidirectional
                                              streams the client lets the server
                                              open in all (MAX_STREAMS) and how
                                              many it has opened:
  {"event": "uni_credit", "limit": n, "opened": n}
  {"cmd": "open_uni_raw", "hex": "..", "fin": false}
  {"cmd": "open_bidi_raw", "hex": "..", "fin": false}
  {"cmd": "stop_stream", "stream_id": 2, "code": 0}
  {"cmd": "never_reset_stopped"}              from now on a stream the client
                                              stops stays open on the server's
                                              side: no RESET_STREAM answers the
                                              STOP_SENDING (aioquic's would)
  {"cmd": "reset_stream", "stream_id": 3, "code": 0}  e.g. our control stream
  {"cmd": "close", "code": 0, "reason": ""}
  {"cmd": "stall", "ms": 1000}                the whole server stops that long,
                                              after reporting {"event": "stalling"}:
                                              it reads, acknowledges and credits
                                              nothing meanwhile
  {"cmd": "quit"}

With --interop the server uses aioquic's own H3Connection with WebTransport
enabled instead, as an independent HTTP/3 stack: it accepts the CONNECT,
answers the hello with Ok, echoes datagrams and reports the same events.

With --rooms it serves rooms to any number of connections (room_control.py
drives it from Python). Every connection gets an id ("conn", from 1); every
event then carries "conn" and "t" (the server's monotonic clock, seconds).
Each new connection takes the next queued answer, "ok" once none is queued:

  "ok"               Ok, then Joined and a PeerJoined for each peer already in
                     the room; the peers there get a PeerJoined for it
  "reject:<message>" Rejected with that message
  "silence"          no answer to the hello
  "fin"              the room stream ends without an answer
  "status:<code>"    the CONNECT is answered with that status

A joined peer gets a new peer id (from 1, never reused). Its room is the
hello's room_id, else the token's rid (read without checking the
signature); the customer is the token's cid, else "kavo-test". Calls act:
ChangeSelf becomes PeerChanged for the others, SendMessage becomes
MessageReceived for the peers named (all others when none are), Ping is
answered with Pong, SetChannelMasks updates the peer's masks; the end of a
connection becomes PeerLeft. A hello or call whose event would be longer
than the room stream's 16 MiB limit is refused, as a server must, since
every peer it reached would lose its connection on it: the caller's
connection is closed with the reason (H3_EXCESSIVE_LOAD), and the room never
sees the event. Datagrams are relayed to the room's other peers,
except socket datagrams (kind 2): those go to the peer their socket address
names, with the address's peer id replaced by the sender's; a datagram
whose header names another sender than the peer it came from is dropped,
as a real server drops it (receivers trust the sender id). Likewise a
WebTransport stream a peer opens (a reliable socket: 0x54, session id, the
socket hello, messages) is relayed on a new stream to the peer its hello's
address names, the address rewritten the same way, and finished with it;
such streams are reported once ("socket_stream") instead of as uni_data. A
receiver's STOP_SENDING on a relayed stream is relayed back to the sender's
stream with its code, as a relay that cannot deliver must tell the sender,
so the sender's writer fails.

Events of room mode, beyond those above:

  {"event": "connection", "conn": 1, "t": .., "answer": "ok"}
  {"event": "hello", "conn": 1, "value": {...}, "raw": "<hex>"}
  {"event": "hello", "conn": 1, "size": 16777000, "room": ".."}  past 1 MiB
  {"event": "answer", "conn": 1, "answer": "ok"}  as the hello is answered
  {"event": "joined", "conn": 1, "peer_id": 1, "room": "..", "customer": ".."}
  {"event": "call", "conn": 1, "value": {...}, "raw": "<hex>"}
  {"event": "call", "conn": 1, "name": "SendMessage", "size": 16777152}
                                                    a call past 1 MiB
  {"event": "refused", "conn": 1, "reason": ".."}  a value relayed past the limit
  {"event": "datagram_not_relayed", "conn": 2, "size": 1300, "limit": 1158}
                                                    a relayed datagram grew past
                                                    what conn 2's packets hold
  {"event": "masks", "conn": 1, "masks": [[0, 5]]}  after SetChannelMasks
  {"event": "killed", "conn": 1}                    a kill command closed it
  {"event": "datagram_dropped", "conn": 1, "sender": 7}  it named another sender
  {"event": "socket_stream", "conn": 1, "stream_id": 2, "hello": {...}, "to": 2}
  {"event": "error", "cmd": {...}, "reason": ".."}   a command that failed

Commands of room mode:

  {"cmd": "answers", "answers": ["reject:full", "ok"]}  queue answers
  {"cmd": "reset"}                                      forget queued answers
  {"cmd": "kill", "conn": 1, "code": 0, "reason": "", "keep_listed": false}
                                 close (no conn: all); keep_listed: its peer
                                 stays in the room (listed to newcomers, no
                                 PeerLeft) until a leave command
  {"cmd": "leave", "conn": 1}    a peer kept listed leaves (PeerLeft)
  {"cmd": "change_self", "conn": 1, "user_data": "<hex>"}
                                 as if the peer sent ChangeSelf with these
                                 bytes as its user data, as a client that
                                 packs its own would
  {"cmd": "event", "conn": 1, "value": {...}}           send a server event
  {"cmd": "reconnect_token", "conn": 1, "token": ".."}  send NewReconnectToken
  {"cmd": "binary_event", "conn": 1, "size": 1048576, "name": "Blob"}
                                 send {name: {"data": <bin of size zero bytes>}}
  and the connection commands above, with "conn" (e.g. "datagram", "room_fin").
"""

import argparse
import asyncio
import base64
import collections
import json
import os
import sys
import time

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
from aioquic.quic.exceptions import DatagramFrameCapacityError
from aioquic.quic.packet import CONNECTION_ID_MAX_SIZE
from aioquic.quic.packet_builder import PACKET_NUMBER_SEND_SIZE
from aioquic.quic.stream import StreamStateError
from aioquic.quic.events import (
    ConnectionTerminated,
    DatagramFrameReceived,
    HandshakeCompleted,
    StopSendingReceived,
    StreamDataReceived,
    StreamReset,
)

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from server_common import (  # noqa: E402
    REPORTS_FULL, REPORTS_LISTENING, REPORTS_REDACTED, commands_on_stdin, emit,
    never_reset_stopped_streams, run, set_reports)

# The SETTINGS a WebTransport server sends: QPACK without dynamic table,
# extended CONNECT, HTTP datagrams (both identifiers), WebTransport.
_SETTINGS = "0801" "3301" "80ffd27701" "ab60374201" "c0000000c671706a01"
DEFAULT_CONTROL = "00" "04" + "%02x" % (len(_SETTINGS) // 2) + _SETTINGS

# The longest value a client reads on its room stream.
FRAME_LIMIT = 16 * 1024 * 1024
# The code a refused hello or call closes its connection with.
H3_EXCESSIVE_LOAD = 0x107
# Hellos and calls past this are reported by their size: their bytes as hex
# would make reports of tens of MB.
REPORTED_BYTES = 1024 * 1024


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
        # The bytes fed to the unpacker and not yet part of a whole value, so
        # that every value is also reported exactly as it came.
        self.pending = bytearray()
        self.pending_offset = 0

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
            self.protocol.report(event="room_stream", stream_id=self.stream_id,
                                 frame_type=frame_type,
                                 session_id=session_id)
            data = self.buffer[buf.tell():]
            self.buffer = b""
        self.unpacker.feed(data)
        self.pending += data
        for value in self.unpacker:
            end = self.unpacker.tell()
            raw = bytes(self.pending[:end - self.pending_offset])
            del self.pending[:end - self.pending_offset]
            self.pending_offset = end
            if not self.hello_seen:
                self.hello_seen = True
                self.protocol.hello_received(self.stream_id, value, raw)
            else:
                self.protocol.call_received(value, raw)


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

    def report(self, **fields):
        emit(**fields)

    # --- events ---
    def quic_event_received(self, event):
        opts = self.options
        if isinstance(event, HandshakeCompleted):
            self.report(event="handshake", alpn=event.alpn_protocol)
            if opts.interop:
                self._h3 = H3Connection(self._quic, enable_webtransport=True)
            else:
                self.open_uni(bytes.fromhex(opts.control_hex), opts.control_fin)
        elif isinstance(event, ConnectionTerminated):
            self.report(event="closed", error_code=event.error_code, reason=event.reason_phrase,
                        frame_type=event.frame_type)
            return
        elif isinstance(event, StreamReset):
            self.report(event="stream_reset", stream_id=event.stream_id,
                        error_code=event.error_code)
        elif isinstance(event, StopSendingReceived):
            self.report(event="stop_sending", stream_id=event.stream_id,
                        error_code=event.error_code)
        if self._h3 is not None:
            for h3_event in self._h3.handle_event(event):
                self.h3_event_received(h3_event)
            return
        if isinstance(event, DatagramFrameReceived):
            self.report(event="datagram", data=event.data.hex())
            if opts.echo_datagrams:
                self._quic.send_datagram_frame(event.data)
        elif isinstance(event, StreamDataReceived):
            self.stream_data(event.stream_id, event.data, event.end_stream)

    def stream_data(self, stream_id, data, fin):
        if stream_id % 4 == 2:  # client unidirectional
            self.report(event="uni_data", stream_id=stream_id, data=data.hex(), fin=fin)
        elif stream_id % 4 == 1:  # server bidirectional: a reply to a raw request
            self.report(event="bidi_data", stream_id=stream_id, data=data.hex(), fin=fin)
        elif stream_id == 0:
            self.connect_data(data, fin)
        else:
            if self._room is None:
                self._room = RoomStream(self, stream_id)
            if stream_id == self._room.stream_id:
                self._room.feed(data)
            if fin:
                self.report(event="room_fin", stream_id=stream_id)

    def connect_data(self, data, fin):
        if self._connect_answered:
            if data or fin:
                self.report(event="connect_tail", data=data.hex(), fin=fin)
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
            self.report(event="connect_frame", frame_type=frame_type)
            return
        _, headers = self._qpack_decoder.feed_header(0, payload)
        self.report(event="connect", stream_id=0,
                    headers=[[k.decode(), v.decode()] for k, v in headers],
                    raw=self._connect_buffer.hex())
        self.answer_connect()

    def connect_status(self):
        return self.options.connect_status

    def answer_connect(self):
        opts = self.options
        status = self.connect_status()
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

    def hello_received(self, stream_id, value, raw):
        self.report(event="hello", value=jsonable(value), raw=raw.hex())
        answer = hello_answer(self.options.hello_answer)
        if answer:
            self._quic.send_stream_data(stream_id, answer)
            self.transmit()

    def call_received(self, value, raw):
        self.report(event="call", value=jsonable(value), raw=raw.hex())

    # --- aioquic's own HTTP/3 ---
    def h3_event_received(self, event):
        if isinstance(event, HeadersReceived) and event.stream_id % 4 == 0:
            headers = [[k.decode(), v.decode()] for k, v in event.headers]
            self.report(event="connect", stream_id=event.stream_id, headers=headers)
            self._h3.send_headers(event.stream_id, [(b":status", b"200")])
        elif isinstance(event, WebTransportStreamDataReceived):
            if event.stream_id % 4 == 2:
                self.report(event="uni_data", stream_id=event.stream_id, data=event.data.hex(),
                            fin=event.stream_ended, session_id=event.session_id)
            elif event.stream_id % 4 == 0:
                if self._room is None:
                    self._room = RoomStream(self, event.stream_id, header_done=True)
                    self.report(event="room_stream", stream_id=event.stream_id, frame_type=0x41,
                                session_id=event.session_id)
                self._room.feed(event.data)
        elif isinstance(event, DatagramReceived):
            # The quarter stream id prefix was taken off by the HTTP/3 layer.
            self.report(event="datagram", data=(varint(event.stream_id // 4) + event.data).hex())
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
            quic.send_stream_data(self._room.stream_id,
                                  bytes.fromhex(cmd["hex"]) * cmd.get("repeat", 1),
                                  end_stream=cmd.get("fin", False))
        elif name == "room_fin":
            quic.send_stream_data(self._room.stream_id, b"", end_stream=True)
        elif name == "datagram":
            for _ in range(cmd.get("count", 1)):
                quic.send_datagram_frame(bytes.fromhex(cmd["hex"]))
        elif name == "datagrams":
            for data in cmd["hex"]:
                quic.send_datagram_frame(bytes.fromhex(data))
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
            if "reset" in cmd:
                # The data leaves first: a reset drops what is still unsent.
                self.transmit()
                quic.reset_stream(stream_id, cmd["reset"])
            self.report(event="opened", stream_id=stream_id)
        elif name == "socket_data":
            quic.send_stream_data(cmd["stream_id"],
                                  bytes.fromhex(cmd.get("hex", "")) * cmd.get("repeat", 1),
                                  end_stream=cmd.get("fin", False))
        elif name == "stream_credit":
            stream_id = cmd.get("stream_id", self._room.stream_id)
            stream = quic._streams[stream_id]
            self.report(event="stream_credit", stream_id=stream_id,
                        limit=stream.max_stream_data_remote, written=stream.sender._buffer_stop,
                        sent=stream.sender.highest_offset,
                        datagrams=len(quic._datagrams_pending))
        elif name == "uni_credit":
            self.report(event="uni_credit", limit=quic._remote_max_streams_uni,
                        opened=quic._local_next_stream_id_uni // 4)
        elif name == "open_uni_raw":
            self.report(event="opened", stream_id=self.open_uni(bytes.fromhex(cmd["hex"]),
                                                                cmd.get("fin", False)))
        elif name == "open_bidi_raw":
            stream_id = quic.get_next_available_stream_id()
            quic.send_stream_data(stream_id, bytes.fromhex(cmd["hex"]), end_stream=cmd.get("fin", False))
            self.report(event="opened", stream_id=stream_id)
        elif name == "reset_stream":
            quic.reset_stream(cmd["stream_id"], cmd.get("code", 0))
            self.report(event="reset_sent", stream_id=cmd["stream_id"])
        elif name == "stop_stream":
            quic.stop_stream(cmd["stream_id"], cmd.get("code", 0))
            self.report(event="stop_sent", stream_id=cmd["stream_id"])
        elif name == "never_reset_stopped":
            never_reset_stopped_streams(quic)
        elif name == "close":
            quic.close(error_code=cmd.get("code", 0), reason_phrase=cmd.get("reason", ""))
        elif name == "stall":
            self.report(event="stalling")
            time.sleep(cmd["ms"] / 1000)
        self.transmit()


# --- room mode (--rooms) ---


def from_jsonable(value):
    """The inverse of jsonable: {"bin": "<hex>"} becomes bytes again."""
    if isinstance(value, dict):
        if len(value) == 1 and isinstance(value.get("bin"), str):
            return bytes.fromhex(value["bin"])
        return {k: from_jsonable(v) for k, v in value.items()}
    if isinstance(value, list):
        return [from_jsonable(v) for v in value]
    return value


def token_claims(token):
    """The claims of a JWT, read without checking its signature; {} when the
    token is not one."""
    try:
        body = token.split(".")[1]
        claims = json.loads(base64.urlsafe_b64decode(body + "=" * (-len(body) % 4)))
    except (AttributeError, IndexError, ValueError):
        return {}
    return claims if isinstance(claims, dict) else {}


def room_name(hello, claims):
    """The hello's room_id, else the token's room when it names exactly one."""
    if isinstance(hello.get("room_id"), str):
        return hello["room_id"]
    rid = claims.get("rid")
    if isinstance(rid, list) and len(rid) == 1:
        rid = rid[0]
    return rid if isinstance(rid, str) else ""


def packed(user_value):
    """User data or a message as the bytes peers receive: binary data as it
    is, a structured value packed as MessagePack."""
    if isinstance(user_value, bytes):
        return user_value
    return msgpack.packb(user_value, use_bin_type=True)


def socket_address_peer(word):
    """The peer id bits of a socket address."""
    return (((word >> 1) & 0xF) | (((word >> 8) & 0xF) << 4) | (((word >> 24) & 0xFF) << 8)
            | (((word >> 37) & 0xFFFF) << 16))


def socket_address_with_peer(word, peer_id):
    """The socket address with its peer id bits replaced by `peer_id`."""
    peer_bits = (((peer_id & 0xF) << 1) | (((peer_id >> 4) & 0xF) << 8)
                 | (((peer_id >> 8) & 0xFF) << 24) | (((peer_id >> 16) & 0xFFFF) << 37))
    keep = ~((0xF << 1) | (0xF << 8) | (0xFF << 24) | (0xFFFF << 37)) & 0xFFFFFFFFFFFFFFFF
    return (word & keep) | peer_bits


def read_varint(data, offset):
    """A QUIC varint at `offset`: (value, next offset), or None when incomplete."""
    if offset >= len(data):
        return None
    length = 1 << (data[offset] >> 6)
    if offset + length > len(data):
        return None
    value = data[offset] & 0x3F
    for byte in data[offset + 1:offset + length]:
        value = (value << 8) | byte
    return value, offset + length


def datagram_sender(data):
    """The sender id a media datagram's header names (the first value after
    the prefix and the kind byte), or None when there is no integer there."""
    prefix = read_varint(data, 0)
    if prefix is None or prefix[1] >= len(data):
        return None
    unpacker = msgpack.Unpacker(raw=True)
    unpacker.feed(data[prefix[1] + 1:])
    try:
        sender = next(unpacker)
    except (StopIteration, ValueError, msgpack.UnpackException):
        return None
    return sender if isinstance(sender, int) and not isinstance(sender, bool) else None


class SocketRelay:
    """A peer's socket stream on its way to another peer: buffered until its
    head and hello are complete, then relayed chunk by chunk."""

    def __init__(self):
        self.buffer = b""
        self.target = None  # (peer, stream id) once relaying
        self.dropped = False
        self.stopped = False  # the receiver stopped the relayed stream


class Rooms:
    """What the server keeps across connections: the answers queued for the
    next connections, the live connections by id and the peers of each room."""

    def __init__(self):
        self.answers = collections.deque()
        self.connections = {}  # connection id -> RoomPeer, until it ends
        self.rooms = {}  # room name -> {peer id: RoomPeer}
        self.next_conn = 1
        self.next_peer = 1

    def command(self, cmd):
        name = cmd["cmd"]
        if name == "answers":
            self.answers.extend(cmd["answers"])
        elif name == "reset":
            self.answers.clear()
        elif name == "kill" and cmd.get("conn") is None:
            for peer in list(self.connections.values()):
                peer.command(cmd)
        elif cmd.get("conn") in self.connections:
            try:
                self.connections[cmd["conn"]].command(cmd)
            except Exception as error:  # a test's mistake must not stop the server
                emit(event="error", cmd=cmd, reason=repr(error))
        else:
            emit(event="error", cmd=cmd, reason="no such connection")


class RoomPeer(RoomProtocol):
    """One connection in room mode: it answers the CONNECT and the hello as
    the next queued answer says ("ok" when none is queued), joins the room,
    applies the peer's calls and relays between the peers of its room."""

    rooms = Rooms()

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        rooms = self.rooms
        self.conn = rooms.next_conn
        rooms.next_conn += 1
        rooms.connections[self.conn] = self
        self.answer = rooms.answers.popleft() if rooms.answers else "ok"
        self.peer_id = None
        self.room = None  # the room's members while this peer is in it
        self.user_data = b""
        self.masks = {}
        self.held_listed = False  # killed, and still a member until a leave command
        self.relays = {}  # client stream id -> SocketRelay
        self.relayed_from = {}  # stream id towards this peer -> (sending peer, its stream id)
        self.report(event="connection", answer=self.answer)

    def report(self, **fields):
        emit(conn=self.conn, t=time.monotonic(), **fields)

    def connect_status(self):
        if self.answer.startswith("status:"):
            return self.answer[len("status:"):]
        return "200"

    def quic_event_received(self, event):
        if isinstance(event, ConnectionTerminated):
            if not self.held_listed:
                self.leave()
                self.rooms.connections.pop(self.conn, None)
        elif isinstance(event, DatagramFrameReceived):
            self.report(event="datagram", data=event.data.hex())
            if not self.relay_socket_datagram(event.data):
                self.relay_media_datagram(event.data)
            return
        elif isinstance(event, StopSendingReceived):
            self.relay_stop(event.stream_id, event.error_code)
        super().quic_event_received(event)

    def relay_stop(self, stream_id, code):
        """This peer stopped a stream relayed to it: the sender's stream is
        stopped with the same code."""
        source = self.relayed_from.pop(stream_id, None)
        if source is None:
            return
        sender, sender_stream = source
        relay = sender.relays.get(sender_stream)
        if relay is not None:
            relay.stopped = True
        try:
            sender._quic.stop_stream(sender_stream, code)
        except (StreamStateError, ValueError):
            return  # the sender's stream is over already
        sender.report(event="stop_relayed", stream_id=sender_stream, error_code=code)
        sender.transmit()

    def relay_media_datagram(self, data):
        """Relays a datagram to the room's other peers unless its header names
        another sender. Receivers take the sender id on the server's word
        (in a cipher room they keep each sender's replay window by it), so
        the server vouches for it, as a real one must: a datagram naming
        another peer (or none, 0) is dropped, with a report. One whose
        header cannot be read is relayed as it came, for the receivers to
        refuse."""
        sender = datagram_sender(data)
        if sender is not None and sender != self.peer_id:
            self.report(event="datagram_dropped", sender=sender)
            return
        for peer in self.others():
            peer.send_datagram(data)

    # --- peer sockets ---
    def socket_peer(self, peer_id):
        """The peer of this room a socket address names, if any."""
        peer = (self.room or {}).get(peer_id)
        return peer if peer is not self else None

    def relay_socket_datagram(self, data):
        """Sends a socket datagram to the peer it names; False for other kinds."""
        prefix = read_varint(data, 0)
        if prefix is None or prefix[1] >= len(data) or data[prefix[1]] != 2:
            return False
        unpacker = msgpack.Unpacker(raw=True)
        unpacker.feed(data[prefix[1] + 1:])
        try:
            address, priority, label = next(unpacker), next(unpacker), next(unpacker)
        except (StopIteration, ValueError, msgpack.UnpackException):
            return True
        if not isinstance(address, int):
            return True
        payload = data[prefix[1] + 1 + unpacker.tell():]
        peer = self.socket_peer(socket_address_peer(address))
        if peer is not None:
            rewritten = socket_address_with_peer(address, self.peer_id)
            peer.send_datagram(data[:prefix[1] + 1] + msgpack.packb(rewritten)
                               + msgpack.packb(priority) + msgpack.packb(label) + payload)
        return True

    def stream_data(self, stream_id, data, fin):
        if stream_id % 4 != 2 or self.room is None:
            return super().stream_data(stream_id, data, fin)
        relay = self.relays.get(stream_id)
        if relay is None:
            relay = self.relays[stream_id] = SocketRelay()
        if relay.target is None and not relay.dropped:
            relay.buffer += data
            data = b""
            if not self.start_socket_relay(stream_id, relay):
                if relay.dropped:
                    super().stream_data(stream_id, relay.buffer, fin)
                    relay.buffer = b""
                if fin:
                    self.relays.pop(stream_id, None)
                return
        if relay.dropped:
            if fin:
                self.relays.pop(stream_id, None)
            return super().stream_data(stream_id, data, fin)
        peer, target_stream = relay.target
        if peer.room is not None and not relay.stopped:
            peer._quic.send_stream_data(target_stream, data, end_stream=fin)
            peer.transmit()
        if fin:
            self.relays.pop(stream_id, None)
            peer.relayed_from.pop(target_stream, None)

    def start_socket_relay(self, stream_id, relay):
        """Reads the stream's head and hello from the buffer and opens the
        relayed stream. False while incomplete, or when the stream is not a
        socket stream (relay.dropped: reported as uni_data like before)."""
        data = relay.buffer
        kind = read_varint(data, 0)
        if kind is None:
            return False
        if kind[0] != 0x54:
            relay.dropped = True
            return False
        session = read_varint(data, kind[1])
        if session is None:
            return False
        unpacker = msgpack.Unpacker(raw=False)
        unpacker.feed(data[session[1]:])
        try:
            hello = next(unpacker)
        except StopIteration:
            return False
        except (ValueError, msgpack.UnpackException):
            relay.dropped = True
            return False
        rest = data[session[1] + unpacker.tell():]
        socket = hello.get("Socket") if isinstance(hello, dict) else None
        address = socket.get("address") if isinstance(socket, dict) else None
        peer = self.socket_peer(socket_address_peer(address)) if isinstance(address, int) else None
        self.report(event="socket_stream", stream_id=stream_id, hello=jsonable(hello),
                    to=peer.peer_id if peer else None)
        if peer is None:
            relay.dropped = True
            relay.buffer = b""
            self._quic.stop_stream(stream_id, 0)
            self.transmit()
            return False
        socket = dict(socket, address=socket_address_with_peer(address, self.peer_id))
        target_stream = peer.open_uni(bytes([0x40, 0x54]) + varint(0)
                                      + msgpack.packb({"Socket": socket}) + rest)
        peer.transmit()
        peer.relayed_from[target_stream] = (self, stream_id)
        relay.target = (peer, target_stream)
        relay.buffer = b""
        return True

    # --- the room ---
    def hello_received(self, stream_id, value, raw):
        hello = value.get("Room") if isinstance(value, dict) else None
        hello = hello if isinstance(hello, dict) else {}
        room = room_name(hello, token_claims(hello.get("token")))
        if len(raw) > REPORTED_BYTES:
            self.report(event="hello", size=len(raw), room=room)
        else:
            self.report(event="hello", value=jsonable(value), raw=raw.hex(), room=room)
        # Reported before the answer leaves, so that a test that saw the
        # client act on the answer finds the report.
        answer = self.answer
        self.report(event="answer", answer=answer)
        if answer == "ok":
            self.join(hello)
        elif answer.startswith("reject:"):
            self.send_values([{"Rejected": {"message": answer[len("reject:"):]}}])
        elif answer == "fin":
            self._quic.send_stream_data(stream_id, b"", end_stream=True)
            self.transmit()

    def join(self, hello):
        rooms = self.rooms
        claims = token_claims(hello.get("token"))
        name = room_name(hello, claims)
        customer = claims.get("cid") if isinstance(claims.get("cid"), str) else "kavo-test"
        user_data = packed(hello.get("user_data", b""))
        announced = msgpack.packb({"PeerJoined": {"peer_id": rooms.next_peer,
                                                  "user_data": user_data}}, use_bin_type=True)
        if len(announced) > FRAME_LIMIT:
            return self.refuse("PeerJoined", len(announced))
        self.peer_id = rooms.next_peer
        rooms.next_peer += 1
        self.user_data = user_data
        self.masks = {peer: mask for peer, mask in hello.get("channel_masks") or []}
        self.room = rooms.rooms.setdefault(name, {})
        # Not in ascending key order, as a server may send them.
        joined = {"own_peer_id": self.peer_id, "room_id": name, "customer": customer}
        self.report(event="joined", peer_id=self.peer_id, room=name, customer=customer)
        self.send_values([{"Ok": {}}, {"Joined": joined}]
                         + [{"PeerJoined": peer.peer_info()} for peer in self.room.values()])
        for peer in self.room.values():
            peer.send_values([{"PeerJoined": self.peer_info()}])
        self.room[self.peer_id] = self

    def refuse(self, event, size):
        """Closes this peer's connection for a hello or call that would be
        relayed as `event` of `size` bytes, past FRAME_LIMIT."""
        reason = "%s of %d bytes would pass the room stream's limit of %d bytes" % (
            event, size, FRAME_LIMIT)
        self.report(event="refused", reason=reason)
        self.leave()
        self._quic.close(error_code=H3_EXCESSIVE_LOAD, reason_phrase=reason)
        self.transmit()

    def leave(self):
        if self.room is None:
            return
        self.room.pop(self.peer_id, None)
        for peer in self.room.values():
            peer.send_values([{"PeerLeft": {"peer_id": self.peer_id}}])
        self.room = None

    def peer_info(self):
        return {"peer_id": self.peer_id, "user_data": self.user_data}

    def others(self):
        return [peer for peer in (self.room or {}).values() if peer is not self]

    def call_received(self, value, raw):
        if len(raw) > REPORTED_BYTES:
            name = next(iter(value), None) if isinstance(value, dict) else None
            self.report(event="call", name=name, size=len(raw))
        else:
            self.report(event="call", value=jsonable(value), raw=raw.hex())
        if self.room is None or not isinstance(value, dict) or len(value) != 1:
            return
        (name, payload), = value.items()
        if not isinstance(payload, dict):
            return
        if name == "Ping":
            self.send_values([{"Pong": {"id": payload.get("id")}}])
        elif name == "ChangeSelf":
            self.change_self(payload)
        elif name == "SetChannelMasks":
            if payload.get("reset"):
                self.masks = {}
            for peer, mask in payload.get("masks") or []:
                self.masks[peer] = mask
            self.report(event="masks", masks=list(self.masks.items()))
        elif name == "SendMessage":
            received = msgpack.packb({"MessageReceived": {
                "sender_peer_id": self.peer_id, "message": packed(payload.get("message"))}},
                use_bin_type=True)
            if len(received) > FRAME_LIMIT:
                return self.refuse("MessageReceived", len(received))
            targets = payload.get("peer_ids") or [peer.peer_id for peer in self.others()]
            for peer_id in targets:
                if peer_id in self.room:
                    self.room[peer_id].send_bytes(received)

    def change_self(self, payload):
        change = {"peer_id": self.peer_id}
        if payload.get("user_data") is not None:
            change["user_data"] = packed(payload["user_data"])
        for key in ("tags", "parameters"):
            if payload.get(key) is not None:
                change[key] = payload[key]
        event = msgpack.packb({"PeerChanged": change}, use_bin_type=True)
        if len(event) > FRAME_LIMIT:
            return self.refuse("PeerChanged", len(event))
        self.user_data = change.get("user_data", self.user_data)
        for peer in self.others():
            peer.send_bytes(event)

    # --- sending ---
    def send_values(self, values):
        self.send_bytes(b"".join(msgpack.packb(value, use_bin_type=True) for value in values))

    def send_bytes(self, data):
        if self.held_listed:
            return
        try:
            self._quic.send_stream_data(self._room.stream_id, data)
        except StreamStateError:
            # The client stopped the room stream as it left; its connection's
            # end (and so its leaving the room) is still to come.
            return
        self.transmit()

    def send_datagram(self, data):
        if self.held_listed:
            return
        try:
            self._quic.send_datagram_frame(data)
        except DatagramFrameCapacityError:
            # A relayed datagram grew (a socket address rewritten) past what
            # this connection's packets hold: dropped, as on any path.
            self.report(event="datagram_not_relayed", size=len(data),
                        limit=self._quic.get_datagram_frame_capacity())
            return
        self.transmit()

    def command(self, cmd):
        name = cmd["cmd"]
        if name == "kill":
            self.report(event="killed")
            if cmd.get("keep_listed"):
                self.held_listed = True
            else:
                self.leave()
            self._quic.close(error_code=cmd.get("code", 0), reason_phrase=cmd.get("reason", ""))
            self.transmit()
        elif name == "leave":
            self.held_listed = False
            self.leave()
            self.rooms.connections.pop(self.conn, None)
        elif name == "change_self":
            self.change_self({"user_data": bytes.fromhex(cmd["user_data"])})
        elif name == "event" and "value" in cmd:
            self.send_values([from_jsonable(cmd["value"])])
        elif name == "reconnect_token":
            self.send_values([{"NewReconnectToken": {"token": cmd["token"]}}])
        elif name == "binary_event":
            self.send_values([{cmd.get("name", "Blob"): {"data": bytes(cmd["size"])}}])
        else:
            super().command(cmd)


def datagram_frame_bytes(packet_bytes):
    """The largest DATAGRAM frame aioquic puts into a packet of
    `packet_bytes`: less the short header with the longest connection id,
    the packet number and the AEAD tag (its get_datagram_frame_capacity).
    Told to clients as the largest frame the server takes, so that whatever
    a peer sends, the server can relay."""
    return packet_bytes - 1 - CONNECTION_ID_MAX_SIZE - PACKET_NUMBER_SEND_SIZE - 16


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
    parser.add_argument("--max-packet-bytes", type=int, default=1500,
                        help="largest UDP payload the server sends, as large as the client's "
                             "once it has probed the path (1500 bytes: datagrams of 1458 bytes; "
                             "the client sends at most 1412 on loopback); the server accepts no "
                             "longer datagram than it can relay (1200 bytes: 1158)")
    parser.add_argument("--idle-ms", type=int, default=60000)
    parser.add_argument("--lifetime-s", type=float, default=60.0)
    parser.add_argument("--rooms", action="store_true",
                        help="serve rooms to any number of connections (room mode, below)")
    parser.add_argument("--verbose", action="store_true",
                        help="print every report, tokens redacted (by default only the "
                             "listening line, with the port)")
    options = parser.parse_args()
    options.max_datagram_frame_bytes = datagram_frame_bytes(options.max_packet_bytes)
    if commands_on_stdin() and not sys.stdout.isatty():
        set_reports(REPORTS_FULL)  # a driving test reads them, tokens included
    else:
        set_reports(REPORTS_REDACTED if options.verbose else REPORTS_LISTENING)
    RoomProtocol.options = options
    if options.rooms:
        await run(options, RoomPeer, "kavo-rooms-", cert_kind="ca", cert_name="127.0.0.1",
                  commands=RoomPeer.rooms.command)
    else:
        await run(options, RoomProtocol, "kavo-room-")


if __name__ == "__main__":
    asyncio.run(main())
