"""Every example in examples/ runs against the local room server and prints
what it promises."""

import os
import pty
import re
import select
import signal
import subprocess
import sys
import time

import pytest

EXAMPLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples")


def run(name, *args):
    done = subprocess.run([sys.executable, os.path.join(EXAMPLES, name), *args],
                          capture_output=True, text=True, timeout=180)
    assert done.returncode == 0, done.stdout + done.stderr
    return done.stdout


def test_join_room_reads_the_events_of_a_room(room_server):
    out = run("join_room.py", room_server.address)
    ann = int(re.search(r"^Ann joined room 'lobby' of customer '[^']*' as peer (\d+)$", out,
                        re.M).group(1))
    bob = int(re.search(r"^Bob joined as peer (\d+)$", out, re.M).group(1))
    events = [line.split(" ", 3)[2] for line in out.splitlines() if line.startswith("Ann <- ")]
    assert events == ["RoomStatusChanged", "RoomStatusChanged", "Joined", "PeerJoined",
                      "PeerLeft", "RoomStatusChanged"], out
    assert f'Ann <- PeerJoined {{"peer_id": {bob}, "user_data": {{"name": "Bob"}}}}' in out
    assert f'"own_peer_id": {ann}' in out
    assert out.splitlines()[-1] == ('Ann <- RoomStatusChanged {"message": "room closed by user '
                                    'request", "status": "closed"}')
    # The token went straight to the room server, audience sfu.
    hello = room_server.wait("hello", room="lobby")[0]
    assert hello


def test_voice_arrives_and_decodes_to_sound(room_server):
    out = run("voice.py", room_server.address)
    sent = int(re.search(r"^Ann -> (\d+) voice datagrams$", out, re.M).group(1))
    received = re.search(r"^Bob <- (\d+) voice datagrams from 1 peer\(s\)$", out, re.M)
    heard = re.search(r"^Bob heard ([\d.]+) s of audio, RMS ([\d.]+)$", out, re.M)
    assert sent == 50 and received and heard, out
    assert int(received.group(1)) == sent  # loopback loses nothing
    # A 0.5 tone has an RMS of 0.35; the jitter buffer's first blocks are silent.
    assert 0.2 < float(heard.group(2)) < 0.4, out


def test_encrypted_room_opens_only_for_the_same_password(room_server):
    out = run("encrypted_room.py", room_server.address)
    assert "Bob sees Ann as KavoCryptoPeerStatus.Encrypted" in out
    assert re.search(r'^Bob <- MessageReceived \{"message": \{"text": "sealed hello"\}, '
                     r'"sender_peer_id": \d+\}$', out, re.M), out
    assert "Eve sees Ann as KavoCryptoPeerStatus.PasswordMismatch" in out
    # The server relayed the message without reading it.
    assert all(b"sealed hello" not in bytes.fromhex(e["raw"]) for e in room_server.events("call"))


def test_effects_mark_silence_around_the_tone():
    out = run("effects.py")
    kinds = re.findall(r"^effect \d: KavoEffectType\.(\w+) \(id \d+\)$", out, re.M)
    assert kinds == ["Vad", "Apm", "Vi"], out
    changes = re.findall(r"^block (\d+): (active|silent)$", out, re.M)
    assert [state for _, state in changes] == ["active", "silent"], out
    assert 20 <= int(changes[0][0]) <= 30 and int(changes[1][0]) >= 75, out
    assert re.search(r"^\d+ datagrams, 1 of them marked silent$", out, re.M), out
    assert '"type": "vad", "voice_activity": null, "volume_gate": null' in out


def test_sockets_carry_messages_both_ways(room_server):
    out = run("sockets.py", room_server.address)
    for kind, number in (("Reliable", 0), ("Unreliable", 1)):
        assert re.search(rf"^Bob <- 'hello over KavoSocketType\.{kind}' on KavoSocket\(id=\d+, "
                         rf"remote_peer_id=\d+, kind={number}, inbound=true\)$", out, re.M), out
    assert out.count("Ann <- 'hi Ann' on socket") == 2
    assert out.count("(the one she opened: True)") == 2


# The README's line that starts the test room server, taken from the README
# itself so that the line tested is the line shown.
ROOT = os.path.join(EXAMPLES, "..")
with open(os.path.join(ROOT, "README.md")) as _readme:
    SERVER_LINE = re.search(r"^    (\.venv/bin/python tests/servers/room_server\.py .*&)$",
                            _readme.read(), re.M).group(1)
LISTENING = re.compile(rb'"event": "listening", "port": (\d+)')
SERVER_PID = re.compile(rb"server pid (\d+)")


def read_until(fd, *patterns, timeout=60):
    """What `fd` gives until every pattern has matched: their first groups."""
    seen, deadline = b"", time.monotonic() + timeout
    while not all(p.search(seen) for p in patterns):
        left = deadline - time.monotonic()
        ready, _, _ = select.select([fd], [], [], max(0, left))
        chunk = os.read(fd, 65536) if ready else b""
        assert chunk, f"no {[p.pattern for p in patterns]} in {seen!r}"
        seen += chunk
    return [int(p.search(seen).group(1)) for p in patterns]


def read_available(fd, quiet_s=1.0):
    """What `fd` gives until it has been quiet for `quiet_s`."""
    seen = b""
    while select.select([fd], [], [], quiet_s)[0]:
        chunk = os.read(fd, 65536)
        if not chunk:
            break
        seen += chunk
    return seen


def state(pid):
    """The process's state letter (T: stopped, Z: ended), or None once it is
    gone."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0]
    except FileNotFoundError:
        return None


def stop(pid):
    """Ends the server as a user would, by `kill`; it removes its files."""
    if state(pid) in (None, "Z"):
        return
    os.kill(pid, signal.SIGTERM)
    deadline = time.monotonic() + 10
    while state(pid) not in (None, "Z") and time.monotonic() < deadline:
        time.sleep(0.05)
    assert state(pid) in (None, "Z"), "the server outlived its SIGTERM"


def start_in_script(setsid):
    """Runs the line backgrounded from a non-interactive script whose stdin is
    /dev/null, with setsid: in a session of its own, without a terminal."""
    script = f"cd {ROOT}\n{SERVER_LINE}\necho \"server pid $!\"\n"
    command = (["setsid"] if setsid else []) + ["bash", "-c", script]
    shell = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
    return shell, shell.stdout.fileno()


def start_in_terminal():
    """Types the line into an interactive shell on a terminal of its own (with
    job control, so the job's stdin is that terminal), then a keystroke."""
    pid, fd = pty.fork()
    if pid == 0:
        os.execvpe("bash", ["bash", "--norc", "--noprofile", "-i"],
                   {**os.environ, "PS1": "$ ", "TERM": "dumb"})
    os.write(fd, f"cd {ROOT}\n{SERVER_LINE}\necho \"server pid $!\"\n".encode())
    return pid, fd


@pytest.mark.parametrize("start", ["script", "setsid script", "interactive shell"])
def test_the_readme_line_starts_a_server_an_example_joins(start):
    if start == "interactive shell":
        shell, fd = start_in_terminal()
    else:
        shell, fd = start_in_script(setsid=start == "setsid script")
    server = None
    try:
        port, server = read_until(fd, LISTENING, SERVER_PID)
        if start == "interactive shell":
            os.write(fd, b"\n")  # a keystroke: a job reading the terminal would stop
        time.sleep(1)
        assert state(server) not in (None, "Z", "T"), f"server state {state(server)}"
        out = run("join_room.py", f"127.0.0.1:{port}")
        assert re.search(r"^Ann joined room 'lobby'", out, re.M), out
        # Started so, the server said where it listens and nothing since: no
        # report of the run, and never a token.
        printed = read_available(fd)
        assert b'"event"' not in printed and b"eyJ" not in printed, printed
    finally:
        if server is not None:
            stop(server)
        if start == "interactive shell":
            os.kill(shell, signal.SIGKILL)
            os.waitpid(shell, 0)
            os.close(fd)
        else:
            shell.kill()
            shell.wait()
            shell.stdout.close()


def test_a_verbose_server_prints_its_reports_with_tokens_redacted():
    server = subprocess.Popen(
        [sys.executable, os.path.join(ROOT, "tests", "servers", "room_server.py"), "--rooms",
         "--verbose", "--lifetime-s", "60"],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
    try:
        [port] = read_until(server.stdout.fileno(), LISTENING)
        run("join_room.py", f"127.0.0.1:{port}")
        printed = read_available(server.stdout.fileno())
        assert b'"event": "hello"' in printed and b'"token": "<redacted>"' in printed, printed
        assert b"eyJ" not in printed, printed
    finally:
        stop(server.pid)
        server.wait()
        server.stdout.close()
