// The gate that every system call of the platform layer passes, and the
// allocation hook: in the fault-injection build of the program
// (QUELMIX_FAULT_INJECTION) they follow a fault plan read from the
// environment, so that tests can make the N-th call or allocation fail, come
// back short, raise a stop signal, or kill the process around it. In the
// normal build the gate is empty and costs nothing, and memory is allocated
// as usual.
//
// QUELMIX_FAULTS holds up to four clauses separated by ",":
//   count                           print "calls=C mutating=M allocations=A"
//                                   and the calls of each KIND ("read=R ...")
//                                   and the largest write ("largest_write=B")
//                                   at exit
//   fail:KIND:N:ERR:once|always     KIND = any, open, read, write, seek, stat,
//                                   truncate, sync, copy, allocate, rename,
//                                   unlink, lock, close, tag; ERR = EIO,
//                                   ENOSPC, EDQUOT (where the system has
//                                   it), EFBIG, EPERM, EINTR, ENOTSUP, SHORT
//                                   (a short transfer)
//   kill:N:before|after             SIGKILL at the N-th mutating call
//   signal:KIND:N[:INT|TERM|HUP]    raise the stop signal (SIGINT unless
//                                   named) just before the N-th call of KIND
//   memory:N:once|always            the N-th allocation (operator new) fails
//                                   with std::bad_alloc; allocations are
//                                   counted from the start of main (see arm)
//   pause:KIND:N[:every]            just before the N-th call of KIND, print
//                                   "paused KIND N:" and the calls of each
//                                   kind so far on standard error, and wait
//                                   for SIGCONT or a stop signal (never for
//                                   a time), so that a test can act at that
//                                   point of a run; with every, the same
//                                   before each later call of KIND too, so
//                                   that the test sets the pace of the run
//                                   as a slow disk would
//   mark:KIND:N                     print the same line as pause, "passed
//                                   KIND N:", and go on
//   power:N:before|after            lose power at the N-th mutating call:
//                                   write what a disk would hold after a
//                                   power loss there, then SIGKILL (below);
//                                   power:0, just after the program ends
//
// A power loss keeps of a file only what was flushed (fsync) and of a
// directory only the names it had when it was last flushed. With
// QUELMIX_POWER="TRACKED|OUT" the gate follows the directory TRACKED from
// the start of main: its names and the bytes of its files then, and after
// each flush of the directory or of a file, the names or bytes that are on
// disk from then on. At the power loss it writes OUT/names (a line
// "INODE NAME" for each name of TRACKED on disk) and OUT/<INODE> for each
// file whose bytes on disk it knows (a file it does not know had no bytes on
// disk), then kills the process.
#pragma once

#include <cstddef>

namespace platform::fault {

enum class Call { open, read, write, seek, stat, truncate, sync, copy, allocate, rename, unlink, lock, close, tag };
inline constexpr int call_kinds = 14;

struct Gate {
    int err = 0;           // fail the call with this errno
    bool shorten = false;  // transfer fewer bytes than asked
    bool kill_after = false;
    bool power_after = false;
};

// How a thread's calls reach the gate through another thread (see
// forward_this_thread).
using Forward = Gate (*)(void* context, Call call, bool mutating);

#ifdef QUELMIX_FAULT_INJECTION
Gate enter(Call call, bool mutating);
void leave(const Gate& gate);
// From now on allocations are counted and may fail: the program's main has
// begun (what is allocated before it cannot fail gracefully).
void arm();
// The descriptor fd was flushed to the disk (fsync succeeded).
void synced(int fd);
// A write of n bytes was asked for.
void writing(std::size_t n);
// Whether the plan makes the allocation being made now fail (for the
// replaced operator new; counts it).
bool allocation_fails();
// From now on the calls and allocations of the calling thread pass the gate
// uncounted: they are calls that passed through the gate already
// (platform::WriteBehind, platform::read_passed); with false, counted again.
// Returns whether they passed so before.
bool pass_this_thread(bool passing = true);
// From now on each call of the calling thread passes the gate through
// pass(context, ...), which hands it to the thread that passes it through
// the gate and waits for its gate there (platform::CopyBehind): the plan
// counts it where that thread passes it, in that thread's order of calls.
// Its allocations are neither counted nor failed.
void forward_this_thread(Forward pass, void* context);
#else
inline Gate enter(Call, bool) { return {}; }
inline void leave(const Gate&) {}
inline void arm() {}
inline void synced(int) {}
inline void writing(std::size_t) {}
inline bool pass_this_thread(bool = true) { return false; }
inline void forward_this_thread(Forward, void*) {}
#endif

}  // namespace platform::fault
