// Host files: the host reads small system files (board and process
// information under /sys, /var and /proc) and writes one file of its own at a
// time through the command connection.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/GeneralCommands.h"

namespace {

// The one file the host writes: open from 0x55AAF032 to 0x55AAF034 (or the
// next 0x55AAF032). The total turns -1 at the first failure and stays so
// until the next open, so that a later write cannot make it look whole.
struct HostFileRecord {
    int fd = -1;
    int64_t total = 0;
};
HostFileRecord HostFile;

// A process's environment file under /proc holds every variable the server
// was started with, credentials included: it is never sent to the host.
bool EnvironmentFile(const char* path) {
    if (std::strncmp(path, "/proc/", 6) != 0) return false;
    const char* name = std::strrchr(path, '/') + 1;
    return std::strcmp(name, "environ") == 0;
}

bool AllowedForReading(const char* path) {
    if (EnvironmentFile(path)) return false;
    return std::strncmp(path, "/sys/", 5) == 0 || std::strncmp(path, "/var/", 5) == 0 ||
           std::strncmp(path, "/proc/", 6) == 0;
}

uint32_t StatusWord(int64_t v) {
    if (v > INT32_MAX) v = INT32_MAX;
    if (v < INT32_MIN) v = INT32_MIN;
    return uint32_t(int32_t(v));
}

}  // namespace

int32_t ReceivedPayload(const CommandHeader* h, int32_t capacity) {
    return h->length > 0 && h->length <= capacity ? h->length : 0;
}

std::string HostReadPath(const uint8_t raw[HostReadPathBytes]) {
    char path[HostReadPathBytes];
    std::memcpy(path, raw, HostReadPathBytes);
    path[HostReadPathBytes - 1] = 0;
    // The path ends before the first "..".
    for (int i = 0; i < HostReadPathBytes - 1 && path[i] != 0; ++i) {
        if (path[i] == '.' && path[i + 1] == '.') {
            path[i] = 0;
            break;
        }
    }
    if (!AllowedForReading(path)) return std::string();
    // A link (or a link in /proc such as /proc/self/root) could lead anywhere:
    // the check must hold for the file that would actually be opened.
    char* resolved = realpath(path, nullptr);
    if (resolved == nullptr) return std::string();
    std::string r = resolved;
    std::free(resolved);
    if (!AllowedForReading(r.c_str())) return std::string();
    return r;
}

GeneralAnswer HostFileRead(const CommandHeader* h, char* payload, int32_t capacity) {
    uint8_t raw[HostReadPathBytes];
    for (int i = 0; i < 16; ++i) {
        uint32_t w = h->words[i];
        raw[4 * i] = uint8_t(w);
        raw[4 * i + 1] = uint8_t(w >> 8);
        raw[4 * i + 2] = uint8_t(w >> 16);
        raw[4 * i + 3] = uint8_t(w >> 24);
    }
    std::string path = HostReadPath(raw);
    if (path.empty()) return {0, 0};
    // Not blocking on open (a FIFO would hold the command loop), not following
    // a link put in place since the path was resolved, and only regular files.
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return {0, 0};
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return {0, 0};
    }
    // Whatever was opened must still lie in the allowed folders (a folder of
    // the path may have been swapped for a link meanwhile).
    char self[64];
    char opened[PATH_MAX];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(self, opened, sizeof opened - 1);
    if (n > 0) {
        opened[n] = 0;
        if (!AllowedForReading(opened)) {
            close(fd);
            return {0, 0};
        }
    }
    // Files under /proc and /sys may come in pieces: read to the end or the capacity.
    int64_t count = 0;
    while (count < capacity) {
        ssize_t r = read(fd, payload + count, size_t(capacity - count));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            count = -1;
            break;
        }
        if (r == 0) break;
        count += r;
    }
    close(fd);
    if (count <= 0) return {0, StatusWord(count)};
    return {uint32_t(count), StatusWord(count)};
}

GeneralAnswer HostFileOpen(const CommandHeader* h, char* payload, int32_t capacity) {
    if (HostFile.fd >= 0) close(HostFile.fd);
    HostFile.fd = -1;
    HostFile.total = 0;
    // The path ends at its first zero byte within what was received; a payload
    // without one names no file.
    int32_t n = ReceivedPayload(h, capacity);
    if (std::memchr(payload, 0, size_t(n)) == nullptr) return {0, 0};
    // Non-blocking, so that a FIFO without a reader fails instead of holding
    // the command loop, and a full one fails the write.
    HostFile.fd = open(payload, O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    return {0, HostFile.fd >= 0 ? 1u : 0u};
}

GeneralAnswer HostFileAppend(const CommandHeader* h, char* payload, int32_t capacity) {
    if (HostFile.fd < 0) return {0, 0};
    if (h->length > capacity) {
        // More than the command takes: its bytes were dropped unread, so the
        // write fails as a whole, and so does the file's total.
        HostFile.total = -1;
        return {0, StatusWord(-1)};
    }
    int32_t n = ReceivedPayload(h, capacity);
    if (n <= 0) return {0, 0};
    int32_t written = 0;
    while (written < n) {
        ssize_t r = write(HostFile.fd, payload + written, size_t(n - written));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        written += int32_t(r);
    }
    if (written < n) {
        // Part of the bytes may have reached the file; the host must not take
        // a short count for a whole write.
        HostFile.total = -1;
        return {0, StatusWord(-1)};
    }
    if (HostFile.total >= 0) HostFile.total += written;
    return {0, uint32_t(written)};
}

GeneralAnswer HostFileClose() {
    if (HostFile.fd < 0) return {0, 0};
    if (close(HostFile.fd) != 0) HostFile.total = -1;
    HostFile.fd = -1;
    return {0, StatusWord(HostFile.total)};
}
