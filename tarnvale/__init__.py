"""Compact delta + varint encoding of sorted integer lists.

The codec itself lives in the extension module :mod:`tarnvale.quillseq`.
"""

__version__ = "0.1.0"
