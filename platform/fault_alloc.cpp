// The global allocation functions of the fault-injection build: malloc and
// free, with the fault plan's failures (fault.h: memory). The other forms
// (nothrow, arrays) follow these. A file of their own, so that no code that
// allocates is compiled beside them.
#include "fault.h"

#include <cstdlib>
#include <new>

#ifdef QUELMIX_FAULT_INJECTION

void* operator new(std::size_t size) {
    if (platform::fault::allocation_fails()) throw std::bad_alloc();
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return ::operator new(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return ::operator new(size, tag); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

#endif  // QUELMIX_FAULT_INJECTION
