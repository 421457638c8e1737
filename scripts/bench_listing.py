"""What a newcomer's listing costs a room's pool thread and its process when
a server lists each member's frame under many ids: KEYS user-data frames,
each under IDS peer ids, all PeerJoined events right after the Joined, sent
by the test room server (tests/servers/room_server.py --rooms) on loopback.
A room joined with the frames' password is set beside the same listing of
plain user data of the same size in a room without a cipher; the program
reads every event. Figures: CPU time of the "kavo connection pool" thread
and growth of resident memory, plain, sealed, and their ratio.

  .venv/bin/python scripts/bench_listing.py [--before SITE_DIR]

With --before, the same run is made with the kavo_voice module found in
SITE_DIR (e.g. one built from an earlier commit with
pip install --target SITE_DIR .) and printed beside this one's.
"""

import argparse
import asyncio
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path[:0] = [os.path.join(ROOT, "tests", "servers"),
                os.path.join(ROOT, "oru", "src", "crypto", "testing")]

SCENARIOS = [(1024, 64), (16, 2000)]
PASSWORD = "pw"
PLAINTEXT = b"u" * 64


def pool_thread_seconds():
    ticks = os.sysconf("SC_CLK_TCK")
    for tid in os.listdir("/proc/self/task"):
        with open("/proc/self/task/%s/comm" % tid) as comm:
            if not comm.read().startswith("kavo connection"):
                continue
        with open("/proc/self/task/%s/stat" % tid) as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / ticks
    raise AssertionError("no pool thread")


def resident_mib():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    raise AssertionError("no VmRSS")


def frames(keys, sealed):
    import crypto_oracle
    import msgpack

    made = []
    for _ in range(keys):
        salt = os.urandom(32)
        head = crypto_oracle.MARKER + b"\x93\xc4\x20" + salt
        frame = crypto_oracle.seal_payload(crypto_oracle.peer_key(PASSWORD.encode(), salt), head,
                                           1, crypto_oracle.PURPOSE_USER_DATA,
                                           msgpack.packb(PLAINTEXT))
        made.append(frame if sealed else b"p" * len(frame))
    return made


async def listing(server, pool, keys, ids, sealed):
    import msgpack
    from kavo_voice import KavoCipher

    name = "listing-%d-%d-%s" % (keys, ids, sealed)
    room = server.join(pool, name, cipher=KavoCipher(PASSWORD) if sealed else None)
    rpcs = room.rpcs()
    own = (await room.joined())[0]
    conn = server.conn_of(own)
    batches = []
    peer = 1000
    for frame in frames(keys, sealed):
        batch = b"".join(msgpack.packb({"PeerJoined": {"peer_id": peer + i, "user_data": frame}})
                         for i in range(ids))
        batches.append(batch.hex())
        peer += ids
    cpu, memory = pool_thread_seconds(), resident_mib()
    for batch in batches:
        server.command(cmd="event", conn=conn, hex=batch)
    server.send_event(conn, {"Marker": {}})
    while "Marker" not in await asyncio.wait_for(rpcs.__anext__(), 600):
        pass
    cost = pool_thread_seconds() - cpu, resident_mib() - memory
    room.close()
    return cost


def measure():
    from kavo_voice import KavoConnectionPool
    from room_control import RoomServer

    server = RoomServer()
    rows = []

    async def main():
        async with KavoConnectionPool() as pool:
            for keys, ids in SCENARIOS:
                plain = await listing(server, pool, keys, ids, False)
                sealed = await listing(server, pool, keys, ids, True)
                rows.append([keys, ids, *plain, *sealed])

    try:
        asyncio.run(main())
    finally:
        server.stop()
    return rows


def table(title, rows):
    print(title)
    print("%-13s %9s %9s %6s %10s %10s %6s" % ("keys x ids", "plain s", "sealed s", "ratio",
                                              "plain MiB", "sealed MiB", "ratio"))
    for keys, ids, plain_s, plain_mib, sealed_s, sealed_mib in rows:
        print("%5d x %-5d %9.2f %9.2f %6.2f %10.1f %10.1f %6.2f" % (
            keys, ids, plain_s, sealed_s, sealed_s / max(plain_s, 0.01), plain_mib, sealed_mib,
            sealed_mib / max(plain_mib, 0.1)))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--before", help="a site directory holding an earlier kavo_voice")
    parser.add_argument("--rows", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.rows:
        print(json.dumps(measure()))
        return
    if args.before:
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(
            [args.before] + os.environ.get("PYTHONPATH", "").split(os.pathsep)))
        before = subprocess.run([sys.executable, __file__, "--rows"], env=env, check=True,
                                capture_output=True, text=True).stdout
        table("before (%s)" % args.before, json.loads(before.splitlines()[-1]))
    table("this build", measure())


if __name__ == "__main__":
    main()
