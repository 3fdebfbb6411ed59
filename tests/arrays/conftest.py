"""tarnvale.arrays, the buffer module: what each function takes and
refuses, the list module as its oracle on random inputs, every SIMD path,
and stress (threads, buffers held while the GIL is released, allocation
failures, streams past 2**31 bytes)."""
