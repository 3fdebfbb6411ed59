// libFuzzer target for the plain C++ varint core (src/core/varint.h).
//
// Each input is used three ways:
//  1. As a stream to read. The input is copied into a heap block of exactly
//     its size, cut after its last byte with bit 7 clear (a reader needs a
//     terminator), and read varint by varint to the end: AddressSanitizer
//     reports any read past the block; every value must equal that of the
//     independent reference reader (tests/core/cpp/reference.h), every step must
//     move forward by the reference length, and count_varints must equal the
//     number read. The uncut input checks ends_inside_varint.
//  2. As 32-bit numbers (4 bytes each, little endian) to write: encode_numbers
//     into a block of exactly encoded_length bytes, each varint in its
//     shortest form, and read back unchanged.
//  3. As pairs of signed 32-bit values: delta() is the low 32 bits of their
//     exact difference.
//
// Build: make build/fuzz/varint_fuzz (CMake, -DTARNVALE_FUZZERS=ON with clang++).
#include "core/varint.h"

#include "reference.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

using namespace tarnvale::core;

[[noreturn]] void die(const char* what, uint64_t got, uint64_t want) {
    std::fprintf(stderr, "varint_fuzz: %s: got 0x%llX, want 0x%llX\n", what,
                 static_cast<unsigned long long>(got), static_cast<unsigned long long>(want));
    std::abort();
}

void expect(bool ok, const char* what, uint64_t got, uint64_t want) {
    if (!ok) die(what, got, want);
}

void read_stream(const uint8_t* data, size_t size) {
    size_t reference_count = 0;
    for (size_t i = 0; i < size; ++i) reference_count += !(data[i] & 0x80);
    expect(count_varints(data, size) == reference_count, "count_varints", count_varints(data, size),
           reference_count);
    const bool inside = size != 0 && (data[size - 1] & 0x80);
    expect(ends_inside_varint(data, size) == inside, "ends_inside_varint", ends_inside_varint(data, size),
           inside);

    // Cut after the last terminating byte, into an exact-size block.
    size_t cut = size;
    while (cut > 0 && (data[cut - 1] & 0x80)) --cut;
    std::unique_ptr<uint8_t[]> block(new uint8_t[cut ? cut : 1]);
    if (cut) std::memcpy(block.get(), data, cut);
    const uint8_t* p = block.get();
    const uint8_t* end = p + cut;
    expect(!ends_inside_varint(p, cut), "ends_inside_varint after the cut", 1, 0);

    size_t n = 0;
    while (p < end) {
        const reference::varint ref = reference::read(p, end);
        const uint32_t want = ref.value;
        const size_t length = ref.length;
        expect(length != 0, "reference finds a terminator", 0, 1);
        uint32_t got = ~want;
        const uint8_t* after = varint_read(p, end, &got);
        expect(got == want, "varint_read value", got, want);
        expect(after == p + length, "varint_read length", static_cast<uint64_t>(after - p), length);
        p = after;
        ++n;
    }
    expect(count_varints(block.get(), cut) == n, "count_varints of the cut stream",
           count_varints(block.get(), cut), n);
}

void write_numbers(const uint8_t* data, size_t size) {
    const size_t n = size / 4;
    std::vector<uint32_t> numbers(n);
    for (size_t i = 0; i < n; ++i) {
        numbers[i] = static_cast<uint32_t>(data[4 * i]) | static_cast<uint32_t>(data[4 * i + 1]) << 8 |
                     static_cast<uint32_t>(data[4 * i + 2]) << 16 |
                     static_cast<uint32_t>(data[4 * i + 3]) << 24;
    }
    const size_t length = encoded_length(numbers.data(), n);
    std::unique_ptr<uint8_t[]> block(new uint8_t[length ? length : 1]);
    uint8_t* end = encode_numbers(block.get(), numbers.data(), n);
    expect(end == block.get() + length, "encode_numbers end", static_cast<uint64_t>(end - block.get()),
           length);
    expect(count_varints(block.get(), length) == n, "count of written varints",
           count_varints(block.get(), length), n);
    expect(!ends_inside_varint(block.get(), length), "written stream ends a varint", 1, 0);

    const uint8_t* p = block.get();
    for (size_t i = 0; i < n; ++i) {
        const size_t want_length = varint_length(numbers[i]);
        // Shortest form: the last byte is non-zero unless the value is 0, and
        // a five-byte varint's last byte is at most 0F.
        const uint8_t last = p[want_length - 1];
        expect(!(last & 0x80), "last byte ends the varint", last, 0);
        for (size_t k = 0; k + 1 < want_length; ++k) expect(p[k] & 0x80, "continuation bit", p[k], 0x80);
        expect(want_length == 1 || last != 0, "shortest form", last, 1);
        expect(want_length < 5 || last <= 0x0F, "fifth byte at most 0F", last, 0x0F);
        uint32_t back = ~numbers[i];
        const uint8_t* after = varint_read(p, block.get() + length, &back);
        expect(back == numbers[i], "read back", back, numbers[i]);
        expect(after == p + want_length, "read back length", static_cast<uint64_t>(after - p), want_length);

        uint8_t single[kMaxVarintBytes];
        expect(varint_write(single, numbers[i]) == single + want_length, "varint_write length", 0,
               want_length);
        expect(std::memcmp(single, p, want_length) == 0, "varint_write bytes", 0, 0);
        p = after;
    }
}

void deltas(const uint8_t* data, size_t size) {
    for (size_t i = 0; i + 8 <= size; i += 8) {
        int32_t value, prev;
        std::memcpy(&value, data + i, 4);
        std::memcpy(&prev, data + i + 4, 4);
        const uint32_t d = delta(value, prev);
        const uint32_t want = static_cast<uint32_t>(static_cast<uint64_t>(int64_t{value} - int64_t{prev}));
        expect(d == want, "delta", d, want);
        expect(static_cast<uint32_t>(prev) + d == static_cast<uint32_t>(value), "prev + delta", 0, 0);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    read_stream(data, size);
    write_numbers(data, size);
    deltas(data, size);
    return 0;
}
