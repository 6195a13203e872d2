// Keeping the drive within a limit c before it is sent.
#pragma once

#include <cstdint>

// In place: samples beyond 0.8c bend smoothly toward c (a quartic meeting the
// identity at 0.8c with slope 1 and reaching c at 1.6c with slope 0), and are
// clipped at 1.6c. A limit that is not positive (or not a number) lets no
// drive through: every sample becomes 0.
void SoftClip(float* values, int32_t count, float c);

// Look-ahead peak reduction. The n samples of 'block' enter the end of
// 'buffer' (B samples); each excursion beyond 0.9c is scaled around its
// extreme by the window (W samples, -1 at its centre) so that the extreme
// lands on at most c, with a smooth knee between 0.9c and 1.1c; then the
// oldest n samples of the buffer leave as the block. The drive is delayed by
// B - n samples. A limit that is not positive is taken as 0.
// Returns false, touching nothing, when the sizes cannot work (n < 0, B < n,
// W < 1, W > B, or a missing array).
bool PeakReduce(float* block, int32_t n, float* buffer, int32_t B, float c, const float* window, int32_t W);
