// The runs that only read their input (--check, -o, "-"): see read_only.cpp.
#pragma once

namespace quelmix {

// The run of run.nm2 in run.mode (check or copy), once its start line is
// logged: its exit status. --check: 0 when nothing would change, 1 when
// something would, 2 when the input cannot be read or checked. -o: 0 when
// the output holds the conversion, 1 when nothing was written, 2 when the
// write failed (the output is as it was).
int read_only_run();

// Strict, "-": standard input, spooled to scratch files, converted to
// standard output (or checked, with --check). 0 when the output is whole, 1
// without a marker pair (nothing written), 2 when a read or write failed
// (standard output may hold a part).
int stream_run();

}  // namespace quelmix
