"""Executed aarch64 instructions per value of the stream kernels and the set
operations, scalar and NEON path side by side, counted under
qemu-aarch64-static.

    python bench/insn_count.py BINARY ROOT

BINARY is bench/insn_count.cpp cross-built for aarch64, ROOT the arm64 tree
of tools/aarch64/setup. With -singlestep every translated block is one
instruction and -d exec,nochain logs each block as it runs, so the number of
"Trace" lines is the number of instructions executed. A run with REPEATS
calls of the kernel less a run with one call, over (REPEATS - 1) * N values,
is the kernel's count per value; everything else in the two runs is the
same. The set operations read two inputs of N values each (the whole-input
functions, order checks included): their count is per value read, over 2 N;
"order" is the order check alone, over N. Emulated timings mean nothing; instruction counts ignore latency,
throughput and mispredictions, so they bound the work, not the speed.
"""

import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

N = 20000
REPEATS = 3
SETS = [("a", 16, "gaps 1..16"), ("b", 4294, "gaps 1..4294"), ("w", 1 << 20, "gaps 1..2^20")]
KERNELS = ["decode32", "decode64", "count", "scan", "encode"]
# Set operations: dense inputs (about two values in five of one input are
# in the other), sparse ones (one in 33), and inputs that barely meet.
SET_SETS = [("d", 4, "gaps 1..4"), ("s", 64, "gaps 1..64"), ("x", 1 << 16, "gaps 1..2^16")]
SET_KERNELS = ["intersect", "unite", "subtract", "order"]
PATHS = ["scalar", "neon"]


def executed(binary, root, *args):
    proc = subprocess.Popen(["qemu-aarch64-static", "-L", root, "-singlestep", "-d", "exec,nochain",
                             "-D", "/dev/stderr", binary, *map(str, args)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)  # fmt: skip
    lines = sum(1 for line in proc.stderr if line.startswith(b"Trace"))
    if proc.wait() != 0:
        sys.exit(f"insn_count: {binary} {' '.join(map(str, args))} exited {proc.returncode}")
    return lines


def per_value(binary, root, path, kernel, gap):
    once = executed(binary, root, path, kernel, gap, N, 1)
    more = executed(binary, root, path, kernel, gap, N, REPEATS)
    read = 2 * N if kernel in ("intersect", "unite", "subtract") else N
    return (more - once) / ((REPEATS - 1) * read)


def main(binary, root, jobs=4):
    print(f"instructions per value, {N} values, aarch64 under qemu ({REPEATS} calls less 1)")
    print(f"{'set':22} {'kernel':9}" + "".join(f"{p:>9}" for p in PATHS) + "  ratio")
    rows = [(name, gap, label, kernel) for name, gap, label in SETS for kernel in KERNELS]
    rows += [(name, gap, label, kernel) for name, gap, label in SET_SETS for kernel in SET_KERNELS]
    with ThreadPoolExecutor(jobs) as pool:  # the counts do not depend on the load
        counts = {(name, kernel, path): pool.submit(per_value, binary, root, path, kernel, gap)
                  for name, gap, _, kernel in rows for path in PATHS}  # fmt: skip
        for name, _gap, label, kernel in rows:
            v = [counts[name, kernel, path].result() for path in PATHS]
            print(
                f"{name + ': ' + label:22} {kernel:9}"
                + "".join(f"{x:9.2f}" for x in v)
                + f"  {v[0] / v[1]:5.2f}x"
            )


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    main(*sys.argv[1:])
