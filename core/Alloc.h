// Typed, zero-filled allocation. A refused allocation never returns to the
// caller: it prints which element type and count failed and ends the process
// with exit code 8. Blocks are released with free().
#pragma once

#include <cstdint>

using PROCTYPE = float;      // processing sample
using DRIVERTYPE = int32_t;  // board sample

constexpr int ExitHeapExhausted = 8;

void** AllocPtr(int32_t n);
void* AllocVoid(int32_t n);
char* AllocChar(int32_t n);
int32_t* AllocInt(int32_t n);
uint32_t* AllocUnsigned(int32_t n);
float* AllocFloat(int32_t n);
double* AllocDouble(int32_t n);
DRIVERTYPE* AllocDriveType(int32_t n);
PROCTYPE* AllocProcType(int32_t n);

// Installs a new-handler that ends the process like a refused typed allocation,
// so a standard container that cannot grow never throws into a real-time thread.
void InstallAllocationFailureHandler();
