"""Time and peak memory of the command line on big id files, beside another build.

    python bench/bench_cli.py --before /path/to/other/venv/bin/python [--sizes 10000000 30000000]

Runs `encode`, `decode` and `inspect` of this interpreter's tarnvale and of
the one given with --before on the same files, one after the other, each
command on each size, and prints the wall time and peak resident memory of
each command (from GNU time, /usr/bin/time; the best time and the highest
peak of --repeat runs, before and after taking turns), the ratios, and
whether the outputs are the same bytes.  The id files are sorted, with
steps of 1 to 120, about 10 bytes of text per id; they are made once in
--data (default: a temporary directory).

Then, for the first size, where the time of `encode` and `decode` goes:
each step of the command's loop, timed in this process over the same file
and summed, beside tarnvale.arrays encoding and decoding the same ids in one
call (the floor the command line stands on).  The machine (CPU model,
count, load) and the interpreter are printed first.
"""

from __future__ import annotations

import argparse
import filecmp
import itertools
import os
import random
import subprocess
import sys
import tempfile
import time

TIME = "/usr/bin/time"  # GNU time (Debian package "time")


def make_ids_file(path: str, count: int) -> None:
    rng = random.Random(count)
    ids = itertools.accumulate((rng.randint(1, 120) for _ in range(count - 1)), initial=1_000_000)
    with open(path, "w") as f:
        for block in iter(lambda: list(itertools.islice(ids, 1_000_000)), []):
            f.write("\n".join(map(str, block)))
            f.write("\n")


def run(python: str, args: list[str], out: str) -> tuple[float, int]:
    """Wall seconds and peak RSS in bytes of one command-line run.

    The peak comes from GNU time, which starts the command from its own
    small process: a child forked from this one would count this process's
    pages, from before its exec, in its own peak.
    """
    start = time.perf_counter()
    proc = subprocess.run(
        [TIME, "-f", "peak-kb %M", python, "-P", "-m", "tarnvale", *args, "-o", out],
        stderr=subprocess.PIPE, text=True,
    )  # fmt: skip
    elapsed = time.perf_counter() - start
    if proc.returncode != 0:
        raise SystemExit(f"{python} {' '.join(args)} failed ({proc.returncode}): {proc.stderr}")
    peak = int(proc.stderr.rsplit("peak-kb ", 1)[1].split()[0])
    return elapsed, peak * 1024


def same_bytes(a: str, b: str) -> bool:
    return filecmp.cmp(a, b, shallow=False)


def machine() -> str:
    model = "unknown CPU"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return (f"{model}, {os.cpu_count()} CPUs, CPython {sys.version.split()[0]}, "
            f"load {os.getloadavg()[0]:.2f}")  # fmt: skip


def breakdown(text: str, stream: str) -> None:
    """Where encode's and decode's time goes, step by step, in this process."""
    from tarnvale import arrays
    from tarnvale._stream import StreamEnd, stream_pieces
    from tarnvale.cli import STREAM_CHUNK, TEXT_CHUNK, Codec, TextParser, text_chunks

    clock = time.perf_counter
    codec = Codec()
    steps = dict.fromkeys(["read and cut", "parse (translate, json scanner)",
                           "encode (list codec)"], 0.0)  # fmt: skip
    parser = TextParser(text)
    prev = ids = 0
    with open(text, "rb") as f:
        chunks = text_chunks(f.read, TEXT_CHUNK)
        while True:
            t0 = clock()
            chunk = next(chunks, None)
            t1 = clock()
            steps["read and cut"] += t1 - t0
            if chunk is None:
                break
            values = parser.parse(chunk)
            t2 = clock()
            if values:
                codec.encode(values, prev)
                prev = values[-1]
                ids += len(values)
            steps["parse (translate, json scanner)"] += t2 - t1
            steps["encode (list codec)"] += clock() - t2
    with open(stream, "rb") as f:
        whole = f.read()
    t0 = clock()
    all_ids = arrays.decode(whole)
    floor_decode = clock() - t0
    t0 = clock()
    arrays.encode(all_ids)
    floor_encode = clock() - t0
    del all_ids
    show("encode", steps, {"tarnvale.arrays.encode of the ids, one call": floor_encode}, ids)

    steps = dict.fromkeys(["read and cut", "decode (tarnvale.arrays)", "format as text",
                           "write"], 0.0)  # fmt: skip
    prev = 0
    with open(stream, "rb") as f, open(os.devnull, "wb") as out:
        pieces = stream_pieces(f, STREAM_CHUNK)
        while True:
            t0 = clock()
            piece = next(pieces)
            t1 = clock()
            steps["read and cut"] += t1 - t0
            if isinstance(piece, StreamEnd):
                break
            decoded = arrays.decode(piece.data, start=prev)
            t2 = clock()
            prev = decoded[-1]
            text_out = b"%d\n" * len(decoded) % tuple(decoded)
            t3 = clock()
            out.write(text_out)
            t4 = clock()
            steps["decode (tarnvale.arrays)"] += t2 - t1
            steps["format as text"] += t3 - t2
            steps["write"] += t4 - t3
    show("decode", steps, {"tarnvale.arrays.decode of the stream, one call": floor_decode}, ids)


def show(command: str, steps: dict[str, float], floors: dict[str, float], ids: int) -> None:
    total = sum(steps.values())
    print(f"{command}: {total:.2f} s in its loop ({total / ids * 1e9:.0f} ns an id)")
    for name, t in steps.items():
        print(f"  {name:<34} {t:>7.3f} s  {t / total:>4.0%}")
    for name, t in floors.items():
        print(f"  ({name}: {t:.3f} s)")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--before", required=True, help="python of the build to compare with")
    parser.add_argument("--sizes", type=int, nargs="+", default=[10_000_000, 30_000_000])
    parser.add_argument("--data", help="directory for the id files (kept)")
    parser.add_argument(
        "--repeat",
        type=int,
        default=3,
        help="runs of each command; the best time and the highest peak count",
    )
    args = parser.parse_args()

    data = args.data or tempfile.mkdtemp(prefix="tarnvale-bench-cli-")
    builds = {"before": args.before, "after": sys.executable}
    print(f"machine: {machine()} at start; best of {args.repeat} runs")
    print(f"{'ids':>12} {'command':<8} {'before s':>9} {'before MB':>10} "
          f"{'after s':>8} {'after MB':>9} {'speed-up':>9} {'same':>5}")  # fmt: skip
    for count in args.sizes:
        text = os.path.join(data, f"ids{count}.txt")
        if not os.path.exists(text):
            make_ids_file(text, count)
        stream = {b: os.path.join(data, f"ids{count}.{b}.bin") for b in builds}
        steps = [
            ("encode", lambda b: [text], lambda b: stream[b]),
            ("decode", lambda b: [stream[b]], lambda b: os.path.join(data, f"dec.{b}.txt")),
            ("inspect", lambda b: ["--json", stream[b]], lambda b: os.path.join(data, f"insp.{b}")),
        ]
        for command, inputs, output in steps:
            figures = {}
            runs: dict[str, list[tuple[float, int]]] = {b: [] for b in builds}
            for _ in range(args.repeat):  # before and after in turn, so load hits both alike
                for b, python in builds.items():
                    runs[b].append(run(python, [command, *inputs(b)], output(b)))
            for b, results in runs.items():
                figures[b] = (min(t for t, _ in results), max(m for _, m in results))
            same = same_bytes(output("before"), output("after"))
            (t0, m0), (t1, m1) = figures["before"], figures["after"]
            print(f"{count:>12,} {command:<8} {t0:>9.2f} {m0 / 1e6:>10.0f} "
                  f"{t1:>8.2f} {m1 / 1e6:>9.0f} {t0 / t1:>8.1f}x {'yes' if same else 'NO':>5}",
                  flush=True)  # fmt: skip
    print(f"load {os.getloadavg()[0]:.2f} at the end")
    print()
    count = args.sizes[0]
    breakdown(os.path.join(data, f"ids{count}.txt"), os.path.join(data, f"ids{count}.after.bin"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
