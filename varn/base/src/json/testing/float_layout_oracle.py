"""Independent reference of the JSON float layout, for the C++ tests.

Reads lines "f32 <bits hex> <text>" or "f64 <bits hex> <text>" from the file
named on the command line, computes the expected text of each value from its
bits, and prints every line whose text differs. Exit status 1 on any
difference.

The shortest digits of a float64 come from repr() (shortest round trip);
those of a float32 are searched: the fewest significant digits whose
decimal, read as a float32, gives back the same bits, choosing the closest
such decimal to the exact value (an even last digit on a tie).
"""
import struct
import sys
from decimal import Decimal, getcontext

# Exact arithmetic on float32 values and their midpoints.
getcontext().prec = 200


def f32_bits(value):
    return struct.unpack(">I", struct.pack(">f", value))[0]


def f32_from_bits(bits):
    return struct.unpack(">f", struct.pack(">I", bits))[0]


def reads_back_f32(text, value):
    """Whether the decimal `text` rounds (to nearest, ties to even) to the
    positive float32 `value`, decided exactly, without a float64 detour."""
    bits = f32_bits(value)
    here = Decimal(value)
    below = Decimal(f32_from_bits(bits - 1)) if bits > 0 else Decimal(0)
    if bits + 1 < 0x7F800000:
        above = Decimal(f32_from_bits(bits + 1))
    else:
        above = here + (here - below)
    low, high = (here + below) / 2, (here + above) / 2
    c = Decimal(text)
    if low < c < high:
        return True
    return (c == low or c == high) and bits % 2 == 0


def shortest_f32(value):
    """The closest decimal with the fewest digits that reads back as `value`."""
    exact = Decimal(value)
    for precision in range(1, 10):
        mantissa, exp = f"{value:.{precision - 1}e}".split("e")
        nearest = int(mantissa.replace(".", ""))
        scale = int(exp) - precision + 1
        candidates = [
            # Closest first; a tie goes to the even digit string, as
            # rounding to nearest would.
            (abs(Decimal(f"{d}e{scale}") - exact), d % 2, f"{d}e{scale}")
            for d in (nearest - 1, nearest, nearest + 1)
            if d > 0 and reads_back_f32(f"{d}e{scale}", value)
        ]
        if candidates:
            return digits_and_place(min(candidates)[2])
    raise AssertionError(value)


def digits_and_place(text):
    """Significant digits of a positive decimal text and k with value = 0.digits * 10**k."""
    _, digits, exponent = Decimal(text).as_tuple()
    k = len(digits) + exponent
    return "".join(map(str, digits)).rstrip("0"), k


def shortest_f64(value):
    return digits_and_place(repr(value))


def layout(negative, digits, k, plain_low, plain_high):
    sign = "-" if negative else ""
    n = len(digits)
    if plain_low < k <= plain_high:
        if n <= k:
            return sign + digits + "0" * (k - n) + ".0"
        if k > 0:
            return sign + digits[:k] + "." + digits[k:]
        return sign + "0." + "0" * (-k) + digits
    mantissa = digits[0] + ("." + digits[1:] if n > 1 else "")
    e = k - 1
    return f"{sign}{mantissa}e{'+' if e >= 0 else '-'}{abs(e)}"


def expected(kind, bits):
    if kind == "f32":
        value = struct.unpack(">f", bits.to_bytes(4, "big"))[0]
        low, high = -6, 13
    else:
        value = struct.unpack(">d", bits.to_bytes(8, "big"))[0]
        low, high = -5, 16
    negative = str(value).startswith("-")
    if value == 0:
        return ("-" if negative else "") + "0.0"
    if kind == "f32":
        digits, k = shortest_f32(abs(value))
    else:
        digits, k = shortest_f64(abs(value))
    return layout(negative, digits, k, low, high)


def main():
    bad = 0
    count = 0
    with open(sys.argv[1]) as f:
        for line in f:
            kind, bits, text = line.split()
            count += 1
            want = expected(kind, int(bits, 16))
            if want != text:
                bad += 1
                if bad <= 20:
                    print(f"{kind} {bits}: got {text}, want {want}")
    print(f"checked {count}, {bad} differ")
    sys.exit(1 if bad or count == 0 else 0)


if __name__ == "__main__":
    main()
