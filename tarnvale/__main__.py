"""``python -m tarnvale``: see :mod:`tarnvale.cli`."""

from tarnvale.cli import main

if __name__ == "__main__":
    raise SystemExit(main(prog="python -m tarnvale"))
