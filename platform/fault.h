// The gate that every system call of the platform layer passes: in the
// fault-injection build of the program (QUELMIX_FAULT_INJECTION) it follows a
// fault plan read from the environment, so that tests can make the N-th call
// fail, come back short, or kill the process around it. In the normal build
// the gate is empty and costs nothing.
//
// QUELMIX_FAULTS plans:
//   count                           print "calls=C mutating=M" at exit
//   fail:KIND:N:ERR:once|always     KIND = any, open, read, write, seek, stat,
//                                   truncate, sync, copy, allocate, rename,
//                                   unlink, lock, close; ERR = EIO, ENOSPC,
//                                   EFBIG, EINTR, SHORT (a short transfer)
//   kill:N:before|after             SIGKILL at the N-th mutating call
#pragma once

namespace platform::fault {

enum class Call { open, read, write, seek, stat, truncate, sync, copy, allocate, rename, unlink, lock, close };

struct Gate {
    int err = 0;           // fail the call with this errno
    bool shorten = false;  // transfer fewer bytes than asked
    bool kill_after = false;
};

#ifdef QUELMIX_FAULT_INJECTION
Gate enter(Call call, bool mutating);
void leave(const Gate& gate);
#else
inline Gate enter(Call, bool) { return {}; }
inline void leave(const Gate&) {}
#endif

}  // namespace platform::fault
