#include "module/state.h"

namespace quillseq {

module_state state;

}  // namespace quillseq
