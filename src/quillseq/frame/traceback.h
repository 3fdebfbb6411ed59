// Traceback entries for the module's own steps.
#pragma once

namespace quillseq {

// Adds one entry, named `name` at `line` of the module's source path, to the
// traceback of the pending exception. The pending exception is left exactly
// as it was, also when the entry cannot be built.
void add_traceback_entry(const char* name, int line) noexcept;

}  // namespace quillseq
