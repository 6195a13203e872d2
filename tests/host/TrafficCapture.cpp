/*
 * Gathers bytes in memory and writes them to a file named by their hash, in the target's folder
 * under the directory that an environment variable names. Without that variable folder_ stays
 * empty, and Add and Flush do nothing.
 */
#include "tests/host/TrafficCapture.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace host {

namespace {
constexpr size_t CaptureLimit = 65536;
}

TrafficCapture::TrafficCapture(const char* target, std::string lead) : lead_(std::move(lead)) {
    const char* root = std::getenv(CaptureVariable);
    if (root != nullptr && *root != 0) folder_ = std::string(root) + "/" + target;
}

void TrafficCapture::Add(const void* bytes, size_t n) {
    if (folder_.empty()) return;
    const uint8_t* b = static_cast<const uint8_t*>(bytes);
    // Add stops at the limit, so this cannot wrap; bytes beyond it are dropped.
    size_t room = CaptureLimit - bytes_.size();
    bytes_.insert(bytes_.end(), b, b + (n < room ? n : room));
}

void TrafficCapture::Flush() {
    if (folder_.empty() || bytes_.empty()) return;
    mkdir(folder_.substr(0, folder_.rfind('/')).c_str(), 0777);  // the capture folder itself
    mkdir(folder_.c_str(), 0777);
    // The lead is not hashed: equal bytes give the same name and overwrite the earlier file.
    uint64_t h = 1469598103934665603ull;  // FNV-1a
    for (uint8_t b : bytes_) h = (h ^ b) * 1099511628211ull;
    char name[32];
    std::snprintf(name, sizeof name, "/%016llx", static_cast<unsigned long long>(h));
    if (FILE* f = std::fopen((folder_ + name).c_str(), "wb")) {
        std::fwrite(lead_.data(), 1, lead_.size(), f);
        std::fwrite(bytes_.data(), 1, bytes_.size(), f);
        std::fclose(f);
    }
    bytes_.clear();
}

}  // namespace host
