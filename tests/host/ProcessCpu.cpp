/*
 * Reads CPU time from the /proc stat files of a process or of its threads, and compares two thread
 * readings. Both readers go through StatSeconds, whose -1 for an unreadable file becomes 0 for a
 * process and a left-out entry for a thread. The counters are cumulative, so a caller needs two
 * readings and their difference.
 */
#include "tests/host/ProcessCpu.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace host {

namespace {

// utime + stime of a /proc .../stat file, in seconds; -1 when unreadable.
double StatSeconds(const std::string& path) {
    std::ifstream f(path);
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The command name may itself hold spaces or ')', so fields are counted from the last ')'.
    size_t close = s.rfind(')');
    if (close == std::string::npos || close + 2 > s.size()) return -1.0;
    unsigned long utime = 0, stime = 0;
    // Fields after the command: state (3) ... utime (14), stime (15).
    const char* p = s.c_str() + close + 2;
    // Each turn moves p one field on; eleven turns lead from field 3 to field 14.
    for (int field = 3; field < 14 && p != nullptr; ++field) {
        p = std::strchr(p, ' ');
        if (p != nullptr) ++p;
    }
    if (p == nullptr || std::sscanf(p, "%lu %lu", &utime, &stime) != 2) return -1.0;
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

}  // namespace

double ProcessCpuSeconds(pid_t pid) {
    return std::max(0.0, StatSeconds("/proc/" + std::to_string(pid) + "/stat"));
}

std::map<pid_t, double> ThreadCpuSeconds(pid_t pid) {
    std::map<pid_t, double> threads;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return threads;
    while (dirent* e = readdir(d)) {
        char* end = nullptr;
        const long tid = std::strtol(e->d_name, &end, 10);
        if (end == e->d_name || *end != '\0' || tid <= 0) continue;
        const double seconds = StatSeconds(dir + "/" + e->d_name + "/stat");
        // A thread can end between the listing and this read; it is then left out.
        if (seconds >= 0.0) threads[pid_t(tid)] = seconds;
    }
    closedir(d);
    return threads;
}

double BusiestThreadSeconds(const std::map<pid_t, double>& before, const std::map<pid_t, double>& after) {
    double most = 0.0;
    for (const auto& [tid, seconds] : after) {
        auto it = before.find(tid);
        most = std::max(most, seconds - (it != before.end() ? it->second : 0.0));
    }
    return most;
}

}  // namespace host
