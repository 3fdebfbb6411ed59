# Cross build for Linux aarch64 with Debian's cross compiler
# (g++-aarch64-linux-gnu). TARNVALE_AARCH64_ROOT is the arm64 file tree that
# tools/aarch64/setup makes: Debian's arm64 CPython 3.11 with its headers and
# libraries. Programs built here run under qemu-aarch64-static with that
# tree as their root (ctest runs the C++ tests that way).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)

if(NOT TARNVALE_AARCH64_ROOT AND DEFINED ENV{TARNVALE_AARCH64_ROOT})
    set(TARNVALE_AARCH64_ROOT "$ENV{TARNVALE_AARCH64_ROOT}")
endif()
if(NOT TARNVALE_AARCH64_ROOT)
    message(FATAL_ERROR "set TARNVALE_AARCH64_ROOT to the arm64 tree of tools/aarch64/setup")
endif()
# try_compile projects see the same tree.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TARNVALE_AARCH64_ROOT)

set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static -L ${TARNVALE_AARCH64_ROOT})
# Libraries and headers from the cross compiler and the arm64 tree, programs
# (the build tools) from this machine.
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu ${TARNVALE_AARCH64_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The arm64 CPython, run under emulation by the wrapper of tools/aarch64/setup,
# and its headers; Debian's pyconfig.h includes the
# architecture's own from <aarch64-linux-gnu/python3.11/pyconfig.h>. The
# modules link no libpython, so the headers and the ABI tag are all the
# build needs of that CPython.
get_filename_component(_tarnvale_aarch64_bin "${TARNVALE_AARCH64_ROOT}/../bin" ABSOLUTE)
set(Python_EXECUTABLE "${_tarnvale_aarch64_bin}/python3.11" CACHE FILEPATH "arm64 CPython" FORCE)
set(Python_INCLUDE_DIR "${TARNVALE_AARCH64_ROOT}/usr/include/python3.11" CACHE PATH "arm64 CPython headers" FORCE)
set(TARNVALE_PYTHON_SOABI "cpython-311-aarch64-linux-gnu" CACHE STRING "arm64 CPython ABI tag" FORCE)
set(CMAKE_CXX_FLAGS_INIT "-idirafter ${TARNVALE_AARCH64_ROOT}/usr/include")
