"""Executed aarch64 instructions per value of the stream kernels, scalar and
NEON path side by side, counted under qemu-aarch64-static.

    python bench/insn_count.py BINARY ROOT

BINARY is bench/insn_count.cpp cross-built for aarch64, ROOT the arm64 tree
of tools/aarch64/setup. With -singlestep every translated block is one
instruction and -d exec,nochain logs each block as it runs, so the number of
"Trace" lines is the number of instructions executed. A run with REPEATS
calls of the kernel less a run with one call, over (REPEATS - 1) * N values,
is the kernel's count per value; everything else in the two runs is the
same. Emulated timings mean nothing; instruction counts ignore latency,
throughput and mispredictions, so they bound the work, not the speed.
"""

import subprocess
import sys

N = 20000
REPEATS = 3
SETS = [("a", 16, "gaps 1..16"), ("b", 4294, "gaps 1..4294"), ("w", 1 << 20, "gaps 1..2^20")]
KERNELS = ["decode32", "decode64", "count", "scan", "encode"]
PATHS = ["scalar", "neon"]


def executed(binary, root, *args):
    proc = subprocess.Popen(["qemu-aarch64-static", "-L", root, "-singlestep", "-d", "exec,nochain",
                             "-D", "/dev/stderr", binary, *map(str, args)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)  # fmt: skip
    lines = sum(1 for line in proc.stderr if line.startswith(b"Trace"))
    if proc.wait() != 0:
        sys.exit(f"insn_count: {binary} {' '.join(map(str, args))} exited {proc.returncode}")
    return lines


def main(binary, root):
    print(f"instructions per value, {N} values, aarch64 under qemu ({REPEATS} calls less 1)")
    print(f"{'set':22} {'kernel':9}" + "".join(f"{p:>9}" for p in PATHS) + "  ratio")
    for name, gap, label in SETS:
        for kernel in KERNELS:
            per_value = []
            for path in PATHS:
                once = executed(binary, root, path, kernel, gap, N, 1)
                more = executed(binary, root, path, kernel, gap, N, REPEATS)
                per_value.append((more - once) / ((REPEATS - 1) * N))
            print(f"{name + ': ' + label:22} {kernel:9}" + "".join(f"{v:9.2f}" for v in per_value)
                  + f"  {per_value[0] / per_value[1]:5.2f}x")


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    main(*sys.argv[1:])
