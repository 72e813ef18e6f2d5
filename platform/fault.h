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
//                                   at exit
//   fail:KIND:N:ERR:once|always     KIND = any, open, read, write, seek, stat,
//                                   truncate, sync, copy, allocate, rename,
//                                   unlink, lock, close, tag; ERR = EIO,
//                                   ENOSPC, EFBIG, EINTR, ENOTSUP, SHORT (a
//                                   short transfer)
//   kill:N:before|after             SIGKILL at the N-th mutating call
//   signal:KIND:N[:INT|TERM|HUP]    raise the stop signal (SIGINT unless
//                                   named) just before the N-th call of KIND
//   memory:N:once|always            the N-th allocation (operator new) fails
//                                   with std::bad_alloc; allocations are
//                                   counted from the start of main (see arm)
//   pause:KIND:N:MS                 just before the N-th call of KIND, print
//                                   "paused KIND N:" and the calls of each
//                                   kind so far on standard error, and
//                                   sleep MS milliseconds (SIGCONT or a stop
//                                   signal ends the sleep early), so that a
//                                   test can act at that point of a run
#pragma once

namespace platform::fault {

enum class Call { open, read, write, seek, stat, truncate, sync, copy, allocate, rename, unlink, lock, close, tag };
inline constexpr int call_kinds = 14;

struct Gate {
    int err = 0;           // fail the call with this errno
    bool shorten = false;  // transfer fewer bytes than asked
    bool kill_after = false;
};

#ifdef QUELMIX_FAULT_INJECTION
Gate enter(Call call, bool mutating);
void leave(const Gate& gate);
// From now on allocations are counted and may fail: the program's main has
// begun (what is allocated before it cannot fail gracefully).
void arm();
#else
inline Gate enter(Call, bool) { return {}; }
inline void leave(const Gate&) {}
inline void arm() {}
#endif

}  // namespace platform::fault
