#include "quillseq/frame/state.h"

namespace quillseq {

module_state state;

}  // namespace quillseq
