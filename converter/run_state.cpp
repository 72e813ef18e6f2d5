// The one instance of the run state.
#include "run_state.h"

namespace quelmix {

RunState run;

}  // namespace quelmix
