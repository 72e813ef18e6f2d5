// The one instance of the run state.
#include "state/run_state.h"

namespace quelmix {

RunState run;

}  // namespace quelmix
