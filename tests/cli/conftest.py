"""The command line, ``python -m tarnvale``, run as a user runs it, and the
demo's timing method and report."""
