"""The plain C++ core on its own (cpp/: the C++ test programs, run on every
SIMD path), and every C++ target built with -Werror."""
