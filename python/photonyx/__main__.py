import sys


def main() -> int:
    print("photonyx: no commands yet", file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main())
