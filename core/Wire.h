// Little-endian wire words, serialised explicitly.
#pragma once

#include <cstdint>
#include <cstring>

// Reads and writes 32- and 64-bit values in little-endian order byte by byte, so neither the
// host's byte order nor the pointer's alignment matters; the signed and floating-point forms all
// go through the two unsigned 32-bit routines.
inline uint32_t GetU32(const void* p) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    // Widening comes before the shift: as a promoted int, a top byte of 0x80 or more would reach
    // the sign bit.
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}
inline int32_t GetI32(const void* p) { return int32_t(GetU32(p)); }
inline float GetF32(const void* p) {
    uint32_t u = GetU32(p);
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}
inline double GetF64(const void* p) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    uint64_t u = uint64_t(GetU32(b)) | uint64_t(GetU32(b + 4)) << 32;
    double d;
    std::memcpy(&d, &u, 8);
    return d;
}
inline void PutU32(void* p, uint32_t v) {
    uint8_t* b = static_cast<uint8_t*>(p);
    b[0] = uint8_t(v);
    b[1] = uint8_t(v >> 8);
    b[2] = uint8_t(v >> 16);
    b[3] = uint8_t(v >> 24);
}
inline void PutI32(void* p, int32_t v) { PutU32(p, uint32_t(v)); }
inline void PutF32(void* p, float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    PutU32(p, u);
}
inline void PutF64(void* p, double d) {
    uint64_t u;
    std::memcpy(&u, &d, 8);
    uint8_t* b = static_cast<uint8_t*>(p);
    PutU32(b, uint32_t(u));
    // The high half goes last: 1.0 (0x3FF0000000000000) is stored as 00 00 00 00 00 00 F0 3F.
    PutU32(b + 4, uint32_t(u >> 32));
}
