// The choice of pass: the fast one, or the direct one that it must match
// byte for byte (QUELMIX_PASS=reference, for the tests).
#include "frame/frame.h"

#include "direct/direct.h"
#include "fast/fast.h"
#include "safety/backup.h"
#include "state/settings.h"

namespace quelmix {

void convert_records() {
    load_settings();
    if (run.reference_pass) {
        // The direct pass reads the input, and logs as it goes: the backup's
        // copy is complete and checked first.
        if (const Backup b = backup_copied(); b != Backup::made) {
            run.backup_refused = static_cast<int>(b);
            return;
        }
        convert_records_reference();
    } else {
        convert_records_fast();
    }
}

}  // namespace quelmix
