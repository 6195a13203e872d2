// Random-on-random bands: the band step over the working reference and the
// averaging counts, the equalisation frame's band pass, the band status.
#include "modes/random/RandomBands.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "core/Primitives.h"

namespace {

// Each control frame, the bands raise the working reference line by line, with the averaging
// counts adjusted where a band moves. NarrowbandFrame runs two passes: the first steps the bands
// through NarrowbandScheduleStep, the second reads back the edges those steps left in the band
// records and widens the control range to cover them. The band records carry position and level
// from one frame to the next, and NarrowbandStatusStore reports from the same fields. The step
// compares old edges with new ones, so a band's stored edges must stay those it last applied.
constexpr auto rx = std::memory_order_relaxed;

// Count of a line whose control r stands against its target t: far below,
// far above or near.
float CountFor(float r, float t) {
    // Both tests are strict: with t = 2, r = 0.5 and r = 8 still count as near. A NaN fails both
    // and is near too.
    if (r < 0.25f * t) return BandCountRestart;
    if (r > 4.0f * t) return BandCountHigh;
    return BandCountNear;
}

void SetCounts(float* counts, int32_t from, int32_t to, float v) {
    // Both ends are included, and a range with from above to writes nothing.
    for (int32_t l = from; l <= to; ++l) LineStore(counts, l, v);
}

}  // namespace

bool NarrowbandHasSchedule(const NarrowbandBand* b) {
    int32_t n = b->segmentCount.load(rx);
    return n >= RandomSegmentsMin && n <= RandomSegmentsMax;
}

int NarrowbandScheduleStep(float* reference, const float* control, int32_t H, float g2, float* counts,
                           double linesPerHz, NarrowbandBand* band, int lockHeld) {
    if (!NarrowbandHasSchedule(band) || H < 5) return 1;
    const int32_t lowest = 2, highest = H - 2;
    // Old edges, raw: 0 marks a band not placed yet.
    double storedLo = band->lowEdge.load(rx), storedHi = band->highEdge.load(rx);
    double storedF = band->frequency.load(rx);
    double f, L, lo, hi;
    if (lockHeld) {
        // Level 0 takes a disabled band out of later steps as well: without the lock, the
        // finite-and-positive test below rejects it.
        if (band->enabled.load(rx) == 0) {
            band->level.store(0.0, rx);
            return 1;
        }
        int32_t count = band->segmentCount.load(rx);
        int32_t step = std::max(band->step.load(rx), 0);
        int32_t segment = std::clamp(band->segment.load(rx), 0, count - 1);
        if (band->advancing.load(rx) != 0) {
            if (step < INT32_MAX) ++step;
            // With steps[segment] = 4, step 3 becomes 4 and turns into step 0 of the next segment;
            // after the last segment the schedule starts again at the first.
            if (step >= band->schedule.steps[segment]) {
                step = 0;
                if (++segment >= count) segment = 0;
            }
        }
        band->step.store(step, rx);
        band->segment.store(segment, rx);
        ScheduleValue v = ScheduleValueAt(&band->schedule, segment, step);
        f = v.frequency;
        L = v.level;
        double half = band->bandwidth.load(rx) / 2.0;
        lo = (f - half) * linesPerHz;
        hi = (f + half) * linesPerHz;
    } else {
        // For a placed band, reusing the stored position also leaves the counts alone, since
        // neither the edge lines nor the frequency differ from the old ones.
        f = storedF;
        L = band->level.load(rx);
        lo = storedLo;
        hi = storedHi;
    }
    // A band whose frequency, level or edges are not finite positive numbers
    // is skipped: it adds nothing and keeps its stored edges.
    if (!(L > 0.0 && f > 0.0 && std::isfinite(L) && std::isfinite(f) && std::isfinite(lo) && std::isfinite(hi))) {
        if (lockHeld) band->level.store(0.0, rx);
        return 1;
    }

    // This order keeps 2 <= lo <= hi <= H - 2. A band wholly outside collapses onto the nearest
    // limit instead of vanishing: with H = 100, edges 120 and 130 both become 98.
    lo = std::max(lo, double(lowest));
    hi = std::max(hi, lo);
    hi = std::min(hi, double(highest));
    lo = std::min(lo, hi);
    const int32_t i0 = int32_t(std::floor(lo)), i1 = int32_t(std::ceil(hi));

    // The band is a floor on the reference, with fractional edge lines.
    const float Lf = float(L);
    if (reference[i0] < Lf) {
        double w = lo - double(i0);
        reference[i0] = float((1.0 - w) * L + w * double(reference[i0]));
    }
    for (int32_t k = i0 + 1; k < i1; ++k)
        if (reference[k] < Lf) reference[k] = Lf;
    // When both edges fall on one line, the lower edge has already handled it, so it is not
    // blended twice.
    if (i1 > i0 && reference[i1] < Lf) {
        double w = double(i1) - hi;
        reference[i1] = float((1.0 - w) * L + w * double(reference[i1]));
    }

    // Lines whose membership changed restart their averaging. A band placed
    // for the first time has old edges 0: all its lines count as entered.
    int32_t oi0, oi1;
    double rawLo = std::floor(storedLo), rawHi = std::ceil(storedHi);
    if (rawLo == 0.0 || rawHi == 0.0) {
        oi0 = i1;
        oi1 = i0;
    } else {
        oi0 = int32_t(std::clamp(rawLo, double(lowest), double(highest)));
        oi1 = int32_t(std::clamp(rawHi, double(lowest), double(highest)));
    }
    if (counts != nullptr) {
        if (i1 < oi1) SetCounts(counts, i1 + 1, oi1, BandCountRestart);
        if (oi1 < i1) SetCounts(counts, oi1, i1 - 1, BandCountRestart);
        if (i0 < oi0) SetCounts(counts, i0 + 1, oi0, BandCountRestart);
        if (oi0 < i0) SetCounts(counts, oi0, i0 - 1, BandCountRestart);
    }

    // This runs after the restarts because it overrides them on the old and new edge lines,
    // judging each by its control against the reference just raised.
    if (f != storedF && counts != nullptr) {
        auto edge = [&](int32_t l) { LineStore(counts, l, CountFor(control[l], g2 * reference[l])); };
        edge(oi0);
        if (i0 != oi0) edge(i0);
        edge(oi1);
        if (i1 != oi1) edge(i1);
        // The line just outside the edge the band moves away from.
        int32_t away = f > storedF ? oi0 - 1 : oi1 + 1;
        if (away >= 0 && away < H) {
            float c = CountFor(control[away], g2 * reference[away]);
            // A near line keeps a count already below 5, so its averaging is not slowed by the
            // passing band.
            if (c == BandCountNear) c = std::min(LineLoad(counts, away), BandCountNear);
            LineStore(counts, away, c);
        }
    }

    if (lockHeld) {
        band->level.store(L, rx);
        band->frequency.store(f, rx);
        // The clamped edges are saved, so the next step compares against the lines really touched.
        band->highEdge.store(hi, rx);
        band->lowEdge.store(lo, rx);
    }
    return 1;
}

BandWidening NarrowbandFrame(RandomControl* c, float* reference, const float* control, int32_t H, float g2,
                             float* counts, double linesPerHz, int32_t first, int32_t last) {
    // A failed try-lock does not delay the frame; the bands are then applied where they last
    // stood.
    int lockHeld = (c->bandMutex.valid && MutexTryLock(&c->bandMutex) == 0) ? 1 : 0;
    int32_t count = std::clamp(c->BandCount.load(rx), 0, RandomBandCount);
    for (int32_t i = 0; i < count; ++i)
        NarrowbandScheduleStep(reference, control, H, g2, counts, linesPerHz, &c->band[i], lockHeld);
    for (int32_t i = 0; i < count; ++i) {
        const NarrowbandBand& b = c->band[i];
        if (b.enabled.load(rx) == 0 || !NarrowbandHasSchedule(&b) || !(b.level.load(rx) > 0.0)) continue;
        // Applied edges lie in [2, H - 2].
        first = std::min(first, int32_t(std::floor(b.lowEdge.load(rx))));
        last = std::max(last, int32_t(std::ceil(b.highEdge.load(rx))));
    }
    if (lockHeld) MutexUnlock(&c->bandMutex);
    return BandWidening{std::max(first, 2), std::min(last, H - 1)};
}

void NarrowbandStatusStore(NarrowbandStatus* status, const NarrowbandBand* b, const float* control, int32_t H,
                           float g2) {
    status->enabled.store(b->enabled.load(rx), rx);
    status->segment.store(b->segment.load(rx), rx);
    status->frequency.store(float(b->frequency.load(rx)), rx);
    status->level.store(float(b->level.load(rx) * double(g2)), rx);
    float mean = 0.0f;
    double lo = b->lowEdge.load(rx), hi = b->highEdge.load(rx);
    // A band not placed yet has edges 0 and fails this test, so its mean reads 0.
    if (control != nullptr && H >= 5 && lo >= 2.0 && hi <= double(H - 2) && lo <= hi) {
        int32_t i0 = int32_t(std::floor(lo)), i1 = int32_t(std::ceil(hi));
        if (i1 - i0 >= 2) {
            double sum = 0.0;
            for (int32_t k = i0 + 1; k < i1; ++k) sum += control[k];
            mean = float(sum / double(i1 - i0 - 1));
        } else {
            mean = 0.5f * (control[i0] + control[i1]);
        }
    }
    status->controlMean.store(mean, rx);
}
