// The CPU time a process has used, for the benchmarks that measure a running
// server from outside.
#pragma once

#include <sys/types.h>

namespace host {

// User plus system seconds of process pid (0 when it cannot be read).
double ProcessCpuSeconds(pid_t pid);

}  // namespace host
