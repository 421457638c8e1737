"""Python's msgpack package as an oracle for the C++ value codec.

Usage: msgpack_oracle.py <from_cxx> <to_cxx> <count> <seed>

<from_cxx> holds one hex-encoded MessagePack value per line, written by the
C++ encoder; each is unpacked (str and bin kept apart) and packed again, and
must give the same bytes. Then <count> random values are generated (seeded),
packed, and written to <to_cxx>, one hex line each, for the C++ side to read
and re-encode. Exit status 1 when any value differs.
"""
import random
import sys

import msgpack


def unpack(data):
    return msgpack.unpackb(data, raw=False, strict_map_key=False, use_list=True)


def pack(value):
    return msgpack.packb(value, use_bin_type=True)


def random_key(rng):
    kind = rng.randrange(4)
    if kind == 0:
        return rng.randrange(-(2**63), 2**64)
    if kind == 1:
        return "".join(rng.choice("ab\u00e9\u4e2d\U0001f600\x00\x1f") for _ in range(rng.randrange(6)))
    if kind == 2:
        return bool(rng.randrange(2))
    return rng.random() * 10 ** rng.randrange(-5, 20)


def random_value(rng, depth):
    kind = rng.randrange(11 if depth < 4 else 8)
    if kind == 0:
        return None
    if kind == 1:
        return bool(rng.randrange(2))
    if kind == 2:
        bits = rng.choice([7, 8, 16, 32, 64])
        return rng.randrange(0, 2**bits)
    if kind == 3:
        bits = rng.choice([5, 7, 15, 31, 63])
        return -rng.randrange(1, 2**bits + 1)
    if kind == 4:
        return rng.choice([0.0, -0.0, 1.5, float("inf"), rng.random() * 10 ** rng.randrange(-300, 300)])
    if kind == 5:
        length = rng.choice([0, 1, 31, 32, 255, 256, 70000]) if rng.randrange(8) == 0 else rng.randrange(10)
        return "".join(rng.choice("xy\u00e9\U0001f600\x00") for _ in range(length))
    if kind == 6:
        length = rng.choice([0, 255, 256, 70000]) if rng.randrange(8) == 0 else rng.randrange(10)
        return bytes(rng.randrange(256) for _ in range(length))
    if kind == 7:
        length = rng.choice([0, 1, 2, 3, 4, 8, 16, 17, 300])
        return msgpack.ExtType(rng.randrange(128), bytes(rng.randrange(256) for _ in range(length)))
    if kind in (8, 9):
        length = rng.choice([0, 15, 16]) if rng.randrange(6) == 0 else rng.randrange(5)
        return [random_value(rng, depth + 1) for _ in range(length)]
    out = {}
    for _ in range(rng.choice([0, 15, 16]) if rng.randrange(6) == 0 else rng.randrange(5)):
        out[random_key(rng)] = random_value(rng, depth + 1)
    return out


def main():
    from_cxx, to_cxx, count, seed = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    bad = 0
    checked = 0
    with open(from_cxx) as f:
        for line in f:
            data = bytes.fromhex(line.strip())
            checked += 1
            again = pack(unpack(data))
            if again != data:
                bad += 1
                if bad <= 10:
                    print(f"differs: {data.hex()} -> {again.hex()}")
    rng = random.Random(seed)
    with open(to_cxx, "w") as f:
        for _ in range(count):
            f.write(pack(random_value(rng, 0)).hex() + "\n")
    print(f"checked {checked} values from C++, {bad} differ; wrote {count}")
    sys.exit(1 if bad or checked == 0 else 0)


if __name__ == "__main__":
    main()
