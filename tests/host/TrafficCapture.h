// Seeds for the fuzz targets, taken from the tests' own traffic: with the
// environment variable VEXUM_FUZZ_CAPTURE set to a folder, every command and
// data connection a test opens writes the bytes it sent, when it closes, into
// <folder>/<target>/ (the first 64 KiB behind the target's own leading
// bytes, if it has any, named after a hash of the bytes).
// Unset (the default), nothing is recorded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace host {

constexpr const char* CaptureVariable = "VEXUM_FUZZ_CAPTURE";

class TrafficCapture {
public:
    // lead: bytes every seed of the target starts with.
    explicit TrafficCapture(const char* target, std::string lead = std::string());
    void Add(const void* bytes, size_t n);
    // Writes what was sent since the last flush (if anything) and starts anew.
    void Flush();

private:
    std::string folder_;  // empty: not capturing
    std::string lead_;
    std::vector<uint8_t> bytes_;
};

}  // namespace host
