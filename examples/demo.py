"""Shows what the kavo_voice module offers so far."""

import kavo_voice


def main() -> None:
    print(f"kavo_voice {kavo_voice.__version__}")
    print(kavo_voice.__doc__.splitlines()[0])


if __name__ == "__main__":
    main()
