#include "tests/host/ProcessCpu.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace host {

double ProcessCpuSeconds(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t close = s.rfind(')');
    if (close == std::string::npos) return 0.0;
    unsigned long utime = 0, stime = 0;
    // Fields after the command: state (3) ... utime (14), stime (15).
    const char* p = s.c_str() + close + 2;
    for (int field = 3; field < 14 && p != nullptr; ++field) {
        p = std::strchr(p, ' ');
        if (p != nullptr) ++p;
    }
    if (p == nullptr || std::sscanf(p, "%lu %lu", &utime, &stime) != 2) return 0.0;
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

}  // namespace host
