"""Names and limits that tests of several folders share."""

# File name carried by the functions' code objects and by every traceback
# entry that the list module adds.
SOURCE_PATH = "tarnvale/quillseq.cpp"

# The list module's functions and internal steps, as traceback entries name them.
ENC = "tarnvale.quillseq.encode_sorted_integers"
DEC = "tarnvale.quillseq.decode_sorted_integers"
DELTA = "tarnvale.quillseq.delta_encode"
VARINT_DECODE = "tarnvale.quillseq.varint_decode"

# The values a stream holds: signed 32-bit.
INT32_MIN = -(2**31)
INT32_MAX = 2**31 - 1
