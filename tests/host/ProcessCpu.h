// The CPU time a process has used, for the benchmarks that measure a running
// server from outside.
#pragma once

#include <sys/types.h>

#include <map>

namespace host {

// User plus system seconds of process pid (0 when it cannot be read).
double ProcessCpuSeconds(pid_t pid);

// User plus system seconds of each thread of process pid, by thread id
// (empty when the process cannot be read). Two readings taken apart give each
// thread's share; a thread that ended in between is missing from the second.
std::map<pid_t, double> ThreadCpuSeconds(pid_t pid);

// The largest growth of one thread's seconds from `before` to `after` (threads
// that started in between count from 0).
double BusiestThreadSeconds(const std::map<pid_t, double>& before, const std::map<pid_t, double>& after);

}  // namespace host
