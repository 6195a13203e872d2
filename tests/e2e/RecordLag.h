// The lag of a record's input column behind its drive column, as the host
// sees it: a step of the drive from silence, both onsets found in the records
// that came since, and the shift that best gives the input as a gain times
// the drive.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

#include "tests/host/DataHost.h"

namespace recordlag {

// Around its onset, where a column first leaves the level `above`: the
// samples of the packet before and the Around packets from the onset's on,
// with the stamp of the first.
constexpr int Around = 8;
struct Stretch {
    uint32_t stamp = 0;
    std::vector<float> x;
};

// Records of input 0 and the drive (columns 0 and 4), `block` samples each.
struct Geometry {
    int32_t block;
    double ticksPerPacket;  // stream ticks (83,333,250 a second) per record
};

enum class Found { No, Yes, Gap };

// Found only when all the packets of the stretch came, one after another by
// their stamps: a packet the host never saw would move the onset.
inline Found Onset(const std::vector<host::ReceivedRecord>& records, int column, double above, const Geometry& g,
                   Stretch* at) {
    const size_t block = size_t(g.block);
    std::vector<const host::ReceivedRecord*> packets;
    for (const auto& r : records)
        if (r.slotMask == 0x11u && r.floats.size() == 2 * block) packets.push_back(&r);
    auto samples = [&](size_t p) { return packets[p]->floats.data() + (column == 0 ? 0 : block); };
    for (size_t p = 1; p < packets.size(); ++p) {
        const float* x = samples(p);
        if (std::none_of(x, x + block, [&](float v) { return std::fabs(v) > above; })) continue;
        if (p + Around > packets.size()) return Found::No;  // not all here yet
        at->stamp = packets[p - 1]->stamp;
        at->x.clear();
        for (size_t q = p - 1; q < p + Around; ++q) {
            if (q > p - 1 &&
                std::fabs(double(int32_t(packets[q]->stamp - packets[q - 1]->stamp)) - g.ticksPerPacket) >
                    0.01 * g.ticksPerPacket)
                return Found::Gap;
            at->x.insert(at->x.end(), samples(q), samples(q) + block);
        }
        return Found::Yes;
    }
    return Found::No;
}

// The whole packets between the two stretches by their stamps (master-time
// stamps wrap every 51.5 s), and the shift within a packet either way that
// best gives the input as `gain` times the drive (the onsets of a delay that
// is no whole number of packets may lie a packet more or less apart).
inline double LagSamples(const Stretch& drive, const Stretch& input, double gain, const Geometry& g) {
    const double packets = double(int32_t(input.stamp - drive.stamp)) / g.ticksPerPacket;
    const int32_t coarse = int32_t(std::lround(packets)) * g.block;
    const int32_t reach = g.block;
    int32_t best = 0;
    double bestError = 1e300;
    for (int32_t shift = -reach; shift <= reach; ++shift) {
        double error = 0.0;
        for (int32_t k = reach; k + reach < int32_t(input.x.size()); ++k) {
            const double d = input.x[size_t(k)] - gain * drive.x[size_t(k - shift)];
            error += d * d;
        }
        if (error < bestError) {
            bestError = error;
            best = shift;
        }
    }
    return double(coarse + best);
}

// Steps the drive up from silence (up()) and measures the lag in samples in
// the records that came since; a step whose onsets fell into a gap of the
// records is taken again after down() brought silence back (and the
// loopback's queue played it out). False when no whole step was seen.
inline bool MeasureLag(host::RecordReceiver* data, const Geometry& g, double level, double gain,
                       const std::function<void()>& up, const std::function<void()>& down, double* lag) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        const size_t before = data->Records().size();
        up();
        Stretch driveAt, inputAt;
        Found drive = Found::No, input = Found::No;
        for (int i = 0; i < 600 && input == Found::No; ++i) {
            std::vector<host::ReceivedRecord> r = data->Records();
            r.erase(r.begin(), r.begin() + long(std::min(before, r.size())));
            drive = Onset(r, 4, level, g, &driveAt);
            input = Onset(r, 0, gain * level, g, &inputAt);
            if (input == Found::No) usleep(50000);
        }
        if (drive == Found::Yes && input == Found::Yes) {
            *lag = LagSamples(driveAt, inputAt, gain, g);
            return true;
        }
        down();
    }
    return false;
}

}  // namespace recordlag
