// The judge of a stop, fault or limit on the played output: after the
// trigger the envelope (peaks per 10-ms window, over a span of them where
// noise plays) never falls faster than the ramp the mode specifies, never
// rises, and reaches silence.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <sstream>
#include <string>
#include <vector>

#include "tests/host/PlayedDrive.h"

namespace e2e {

struct StopRamp {
    double rate = 0;            // samples per second of the capture
    double fallDbPerS = 0;      // the fastest fall the specified ramp may take
    double slackDb = 3.0;       // scatter allowed against the ramp line (window peaks, quantisation)
    double silence = 8.0;       // counts at or under which the output is silent
    double floor = 0;           // the ramp ends with a cut from below this many counts (0: silence)
    double latencyS = 0.6;      // how late the stop may act on the output (buffers already queued)
    double maxSeconds = 0;      // > 0: silence must come within this long after the trigger
    size_t smooth = 1;          // envelope = largest peak of this many windows (noise, slow tones)
    double loudest = 100.0;     // the envelope at the ramp's start must pass this, so a dead drive fails
    // > 0: the played waveform may end on its own before the ramp reaches
    // silence (a pulse that is over): a fall faster than the ramp is then no
    // fault as long as no sample after the trigger steps from the one before
    // by more than this fraction of the envelope's top, as a cut would.
    double smoothEnd = 0;
    // false: the timing is not judged (a build whose slowness moves the
    // output against the clock): only that the drive was loud after the
    // trigger, then reached silence and stayed silent.
    bool timing = true;
};

// The failures of one played channel (counts) against the judge, one line
// each; empty when the ramp holds. `trigger` is the sample at which the test
// triggered the stop (the capture's length then).
inline std::vector<std::string> StopRampFaults(const std::vector<double>& played, size_t trigger, const StopRamp& j) {
    std::vector<std::string> faults;
    auto fail = [&](const std::string& s) { faults.push_back(s); };
    const size_t window = std::max<size_t>(1, size_t(std::lround(j.rate * 0.01)));
    const std::vector<double> raw = host::WindowPeaks(played, window);
    const size_t first = trigger / window;
    if (raw.size() <= first + 2) {
        fail("the capture ends at the trigger");
        return faults;
    }
    // The envelope at window i: the largest peak of the `smooth` windows
    // from i on. It finds the ramp's top and its silence.
    std::vector<double> env(raw.size() - first);
    for (size_t i = 0; i < env.size(); ++i) {
        const size_t a = first + i, b = std::min(raw.size(), a + std::max<size_t>(1, j.smooth));
        env[i] = *std::max_element(raw.begin() + long(a), raw.begin() + long(b));
    }
    // The same peaks referred back to window i along the fastest ramp
    // allowed (each raised by the fall the ramp may take from i to it): the
    // envelope the fall is judged on. Noise at a low rate puts only a few
    // cycles in a 10-ms window, so one window's peak scatters by several dB;
    // taken plainly, the later windows of the span count for less on a ramp
    // (at 40 dB/s the last of twenty lies 8 dB down), the envelope rests on
    // the nearest few, and their scatter uses up the slack. Referred back,
    // every window of the span counts alike and a ramp at the allowed rate
    // reads as a steady line; a cut or a step still drops it by its whole
    // depth once the loud windows have left the span.
    const double perWindow = std::pow(10.0, std::max(j.fallDbPerS, 0.0) * 0.01 / 20.0);
    std::vector<double> referred(env.size(), 0.0);
    for (size_t i = 0; i < env.size(); ++i) {
        const size_t a = first + i, b = std::min(raw.size(), a + std::max<size_t>(1, j.smooth));
        double lift = 1.0;
        for (size_t k = a; k < b; ++k, lift *= perWindow) referred[i] = std::max(referred[i], raw[k] * lift);
    }
    auto db = [](double x) { return 20.0 * std::log10(std::max(x, 1e-3)); };
    size_t latency = std::min(env.size(), size_t(std::ceil(j.latencyS / 0.01)) + 1);
    if (!j.timing) {
        // The ramp's start: the loudest window from the first loud one to
        // the silence after it, however late that comes.
        size_t loud = 0;
        while (loud < env.size() && env[loud] <= j.loudest) ++loud;
        latency = loud;
        while (latency < env.size() && env[latency] > j.silence) ++latency;
        latency = std::max(latency, std::min(loud + 1, env.size()));
    }
    const size_t top = size_t(std::max_element(env.begin(), env.begin() + long(latency)) - env.begin());
    std::ostringstream o;
    if (env[top] <= j.loudest) {
        o << "the drive at the trigger is " << env[top] << " counts, not over " << j.loudest;
        fail(o.str());
        return faults;
    }
    const double floor = std::max(j.floor, j.silence);
    size_t silent = top;
    while (silent < env.size() && env[silent] > j.silence) ++silent;
    if (silent == env.size()) {
        o << "no silence after the trigger: " << env.back() << " counts at the end of the capture";
        fail(o.str());
    }
    for (size_t i = silent; i < env.size(); ++i)
        if (env[i] > 2.0 * j.silence) {
            std::ostringstream s;
            s << "the output comes back after silence: " << env[i] << " counts " << (i - silent) * 10 << " ms later";
            fail(s.str());
            break;
        }
    if (!j.timing) return faults;
    if (j.maxSeconds > 0 && double(silent) * 0.01 > j.maxSeconds) {
        std::ostringstream s;
        s << "silence comes " << double(silent) * 0.01 << " s after the trigger, not within " << j.maxSeconds << " s";
        fail(s.str());
    }
    // Never rises: no window over the lowest before it by more than the slack.
    double lowest = env[top];
    for (size_t i = top + 1; i < silent; ++i) {
        if (db(env[i]) > db(lowest) + j.slackDb) {
            std::ostringstream s;
            s << "the envelope rises " << db(env[i]) - db(lowest) << " dB at " << (i - top) * 10
              << " ms into the ramp (" << lowest << " to " << env[i] << " counts)";
            fail(s.str());
            break;
        }
        lowest = std::min(lowest, env[i]);
    }
    // A waveform that ends on its own, without a step, may fall faster.
    bool endsOnItsOwn = false;
    if (j.smoothEnd > 0) {
        double step = 0;
        for (size_t i = std::max<size_t>(trigger, 1); i < played.size(); ++i)
            step = std::max(step, std::fabs(played[i] - played[i - 1]));
        endsOnItsOwn = step <= j.smoothEnd * env[top];
    }
    // Never falls faster than the ramp: each window stays over the ramp line
    // drawn from every window before it, down to the floor where the ramp may
    // end (with the slack again, so that a ramp ending in noise at the floor
    // is no cut).
    double line = -1e300;  // the highest ramp line (dB at window i) seen so far
    const double step = j.fallDbPerS * 0.01;
    for (size_t i = top; i < std::min(silent + 1, env.size()); ++i) {
        if (i > top) line -= step;
        const double bound = line - j.slackDb;
        if (!endsOnItsOwn && i > top && bound - j.slackDb > db(floor) && db(referred[i]) < bound) {
            std::ostringstream s;
            s << "the envelope falls faster than " << j.fallDbPerS << " dB/s: " << referred[i] << " counts at "
              << (i - top) * 10 << " ms into the ramp, the ramp allows no less than " << std::pow(10.0, bound / 20.0);
            fail(s.str());
            break;
        }
        line = std::max(line, db(referred[i]));
    }
    return faults;
}

inline void ExpectStopRamp(const std::vector<double>& played, size_t trigger, const StopRamp& j,
                           const std::string& what = "") {
    for (const std::string& f : StopRampFaults(played, trigger, j)) ADD_FAILURE() << what << ": " << f;
}

}  // namespace e2e
