#include "fuzz/common/Scratch.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

const std::string& ScratchFolder() {
    static std::string folder = [] {
        // Memory-backed where there is such a folder: the profile writer
        // syncs every file it replaces, which on a disk would cost more than
        // the parsing.
        const char* tmp = std::getenv("TMPDIR");
        std::string base = tmp != nullptr && *tmp != 0 ? tmp : access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        std::string pattern = base + "/vexum-fuzz-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            std::perror("scratch folder");
            std::abort();
        }
        // Gone again when the fuzzer ends normally (a finding leaves it, with
        // what the input wrote). The handler runs after this string is
        // destroyed: it keeps its own copy of the path.
        static char path[256];
        std::snprintf(path, sizeof path, "%s", pattern.c_str());
        std::atexit([] {
            if (DIR* d = opendir(path)) {
                while (struct dirent* e = readdir(d)) {
                    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
                    unlinkat(dirfd(d), e->d_name, 0);
                }
                closedir(d);
            }
            rmdir(path);
        });
        return pattern + "/";
    }();
    return folder;
}

void ScratchEmpty(const char* const* keep, int keepCount) {
    const std::string& folder = ScratchFolder();
    DIR* d = opendir(folder.c_str());
    if (d == nullptr) return;
    while (struct dirent* e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        bool kept = false;
        for (int i = 0; i < keepCount; ++i) kept = kept || std::strcmp(e->d_name, keep[i]) == 0;
        if (!kept) unlink((folder + e->d_name).c_str());
    }
    closedir(d);
}

std::string ScratchWrite(const char* name, const void* bytes, size_t n) {
    std::string path = ScratchFolder() + name;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        std::perror(path.c_str());
        std::abort();
    }
    size_t done = 0;
    while (done < n) {
        ssize_t w = write(fd, static_cast<const char*>(bytes) + done, n - done);
        if (w <= 0) break;
        done += size_t(w);
    }
    close(fd);
    return path;
}
