"""tarnvale.quillseq, the list module: encoding and decoding, element
conversion, argument binding, the function objects and their traceback
entries, imports and interpreter versions, the int-layout builds, threads,
leaks and allocation failures. model.py is its pure-Python oracle."""
