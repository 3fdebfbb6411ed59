// Fixed line numbers of the module's traceback entries.
//
// Tracebacks name the module's steps as if they were Python functions in
// "tarnvale/quillseq.cpp"; the lines are a stable, documented part of the
// interface, not positions in the C++ sources (which would drift).
#pragma once

namespace quillseq::line {

// encode_sorted_integers and its steps
inline constexpr int encode_head = 76;           // every failed call
inline constexpr int encode_delta_encode = 86;   // delta_encode failed
inline constexpr int encode_convert_first = 89;  // element 0, second conversion
inline constexpr int encode_result = 91;         // allocating the result

inline constexpr int delta_encode_alloc = 60;    // working memory
inline constexpr int delta_encode_len = 64;      // length of the argument (None)
inline constexpr int delta_encode_first = 68;    // converting element 0
inline constexpr int delta_encode_element = 71;  // fetching or converting element i

// decode_sorted_integers and its steps
inline constexpr int decode_head = 93;          // every failed call
inline constexpr int decode_len = 110;          // length of the argument (None)
inline constexpr int decode_read = 111;         // varint_decode failed
inline constexpr int decode_first_int = 112;    // the first element's int object
inline constexpr int decode_result = 115;       // allocating the result list
inline constexpr int decode_empty = 120;        // the empty result list
inline constexpr int decode_first = 123;        // first stored number >= 2**31
inline constexpr int decode_element = 126;      // later stored number >= 2**31
inline constexpr int decode_element_int = 128;  // a later element's int object

inline constexpr int varint_decode_incomplete = 43;

// module initialisation
inline constexpr int init_other = 1;
inline constexpr int init_encoder = 76;
inline constexpr int init_decoder = 93;

}  // namespace quillseq::line
