/*
 * Zero-filled allocation for the typed functions, which all cast the result of one shared helper
 * that also does the failure message and the exit. Those blocks come from calloc, so the
 * new-handler plays no part in them; it covers operator new, once installed.
 */
#include "core/Alloc.h"

#include <cstdio>
#include <cstdlib>
#include <new>

#include "core/Exit.h"

namespace {

void* AllocateOrExit(int32_t n, size_t elementSize, const char* typeName) {
    // The byte count is formed in 64 bits: a negative count or one whose byte
    // count would not fit is refused like an exhausted heap.
    void* p = nullptr;
    if (n >= 0) {
        size_t bytes = size_t(n) * elementSize;
        // calloc may answer null for zero bytes, which the test below would take for a failure, so
        // a count of 0 gets one byte.
        p = std::calloc(bytes == 0 ? 1 : bytes, 1);
    }
    if (p == nullptr) {
        std::fprintf(stderr, "Memory allocation error: %s(%d)\n", typeName, int(n));
        ExitProcess(ExitHeapExhausted);
    }
    return p;
}

}  // namespace

void** AllocPtr(int32_t n) { return static_cast<void**>(AllocateOrExit(n, sizeof(void*), "ptr")); }
void* AllocVoid(int32_t n) { return AllocateOrExit(n, 1, "void"); }
char* AllocChar(int32_t n) { return static_cast<char*>(AllocateOrExit(n, 1, "char")); }
int32_t* AllocInt(int32_t n) { return static_cast<int32_t*>(AllocateOrExit(n, 4, "int")); }
uint32_t* AllocUnsigned(int32_t n) { return static_cast<uint32_t*>(AllocateOrExit(n, 4, "unsigned int")); }
float* AllocFloat(int32_t n) { return static_cast<float*>(AllocateOrExit(n, 4, "float")); }
double* AllocDouble(int32_t n) { return static_cast<double*>(AllocateOrExit(n, 8, "double")); }
DRIVERTYPE* AllocDriveType(int32_t n) { return static_cast<DRIVERTYPE*>(AllocateOrExit(n, 4, "DRIVERTYPE")); }
// The 4 must follow the alias: with PROCTYPE a double, a count of 100 would still get 400 bytes,
// not 800.
PROCTYPE* AllocProcType(int32_t n) { return static_cast<PROCTYPE*>(AllocateOrExit(n, 4, "PROCTYPE")); }

void InstallAllocationFailureHandler() {
    // operator new calls its handler again after each return, so this one must not return without
    // freeing memory.
    std::set_new_handler([] {
        std::fputs("Memory allocation error: new\n", stderr);
        ExitProcess(ExitHeapExhausted);
    });
}
