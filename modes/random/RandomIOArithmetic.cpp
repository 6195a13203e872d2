// The random I/O thread's arithmetic (see RandomIO.h).
#include <algorithm>
#include <cmath>

#include "core/Process.h"
#include "modes/random/RandomIO.h"

// Entry i belongs to k = 0.1 i. The values fall to exactly 1.0 at the last entry, so the scale
// meets the 1.0 returned from 4.1 upwards without a step.
const float RandomClipTableSoft[RandomClipTableLength] = {
    4.0f,      4.0f,      4.0f,      3.632981f, 2.811692f, 2.324153f, 2.003656f, 1.778801f, 1.613829f,
    1.488893f, 1.392042f, 1.315665f, 1.254702f, 1.205578f, 1.165783f, 1.133386f, 1.107f,    1.085487f,
    1.067983f, 1.053759f, 1.042265f, 1.033006f, 1.025613f, 1.019714f, 1.015065f, 1.011406f, 1.008582f,
    1.006392f, 1.004722f, 1.003454f, 1.002507f, 1.001803f, 1.001284f, 1.000904f, 1.000631f, 1.000437f,
    1.000299f, 1.000203f, 1.000136f, 1.000090f, 1.000059f, 1.0f};

const float RandomClipTablePeak[RandomClipTableLength] = {
    4.0f,      4.0f,      4.0f,      4.0f,      4.0f,      3.775475f, 3.082594f, 2.605461f, 2.261262f,
    2.004298f, 1.807404f, 1.653480f, 1.531266f, 1.433051f, 1.353378f, 1.288318f, 1.234944f, 1.191002f,
    1.154788f, 1.124953f, 1.100382f, 1.080213f, 1.063713f, 1.050279f, 1.039388f, 1.030630f, 1.023634f,
    1.018082f, 1.013719f, 1.010312f, 1.007675f, 1.005666f, 1.004145f, 1.003002f, 1.002152f, 1.001528f,
    1.001073f, 1.000746f, 1.000513f, 1.000350f, 1.000237f, 1.0f};

float RandomClipScale(int32_t clipMode, double k) {
    const float* table = nullptr;
    if (clipMode == 1 || clipMode == 2)
        table = RandomClipTableSoft;
    else if (clipMode == 4)
        table = RandomClipTablePeak;
    if (table == nullptr) return 1.0f;
    // Held in floating point before the index is taken: a huge or broken
    // level must not reach the conversion.
    if (!(k >= 0.0) || !(k < 4.1)) return 1.0f;
    // For k = 1.05 in a soft mode, i is 10 and the result lies halfway between 1.392042 and
    // 1.315665, about 1.3539.
    const int32_t i = int32_t(std::floor(10.0 * k));
    // Just below 4.1 the product 10 k can round up to 41, which would make the interpolation read
    // past the table's end. The 1.0 returned then equals the last entry.
    if (i < 0 || i > RandomClipTableLength - 2) return 1.0f;
    return float(double(table[i]) + (double(table[i + 1]) - double(table[i])) * (k - 0.1 * i) * 10.0);
}

RandomClipState RandomClipTake(const RandomLevelParams& p) {
    RandomClipState c;
    c.mode = p.clipMode.load(std::memory_order_relaxed) & 0xF;
    c.k = p.clipLevel.load(std::memory_order_relaxed);
    c.scale = RandomClipScale(c.mode, double(c.k));
    return c;
}

float RandomFullScaleGain(const RandomClipState& clip, float scale, float offset) {
    constexpr double NoClipDeviations = 3.0;
    // Mode 3 counts as clipping here although its scale stays 1.0, so its k still sets the gain.
    const bool clips = clip.mode >= 1 && clip.mode <= 4;
    double k = clips ? double(clip.k) : NoClipDeviations;
    if (!(k > 0.0) || !std::isfinite(k)) k = NoClipDeviations;
    // A clip level above three deviations clips hardly anything: the count
    // clamp then takes the same few peaks as without clipping, and the
    // drive is not held below what the output can play.
    k = std::min(k, NoClipDeviations);
    const double s = clips && clip.scale > 0.0f && std::isfinite(clip.scale) ? double(clip.scale) : 1.0;
    if (!(scale > 0.0f) || !std::isfinite(scale)) return 0.0f;
    // The offset is added to the drive before scaling, so it uses up room in drive units,
    // whichever its sign. With room 10, k 2 and scale 1.042265 the gain is 10 / 2.08453, about
    // 4.8.
    const double room = double(CountMaxF) / double(scale) - std::fabs(double(offset));
    return room > 0.0 ? float(room / (k * s)) : 0.0f;
}

double RandomSmoothing(double averageNumber, int32_t lengthSubBlock, int32_t blockLength, int32_t driveMode) {
    double x = 1.0 - 1.0 / averageNumber;
    // An averaging number of 1 gives x = 0, whose logarithm is infinite. The negated test also
    // catches a value that is not a number.
    if (!(x >= 0.00001)) x = 0.00001;
    // With A = 100 and a sub-block of an eighth of the block, alpha is the square root of 0.99,
    // about 0.995.
    double alpha = std::exp(std::log(x) * 4.0 * double(lengthSubBlock) / double(blockLength));
    const double low = driveMode == DriveModeOff ? 0.1 : 0.2;
    if (!(alpha >= low)) alpha = low;
    return std::min(alpha, 0.9999);
}

int32_t RandomSecondWord(int32_t type, float drive, float second, bool secondInUse, float tone0, float parameter,
                         float offset, float scale, bool* finite, bool* secondBroken) {
    *finite = true;
    *secondBroken = false;
    switch (type) {
    // Only the drive changes sign; the offset keeps its own.
    case 1: return ChainDriveCount((offset - drive) * scale, finite);
    case 2: case 3: case 6: case 7: case 8: case 9: case 10: return ChainDriveCount((tone0 + offset) * scale, finite);
    case 4: return ChainDriveCount((offset + parameter) * scale, finite);
    case 11: {
        // The count comes first because the next line reads the finite flag that this call sets.
        const int32_t w = ChainDriveCount(((secondInUse ? second : drive) + offset) * scale, finite);
        *secondBroken = secondInUse && !*finite;
        return w;
    }
    // Types 0 and 5 and unknown ones send the offset alone.
    default: return ChainDriveCount(offset * scale, finite);
    }
}

// The I/O thread asks twice: with the nearest board rate before the start, then with the rate
// reached, whose answer replaces the first.
RandomExchangeRule RandomExchangeRuleFor(const ChainGeometry& g, double sampleRate, bool boardTypeFlag) {
    RandomExchangeRule r;
    r.pipelined = ChainPipelined(sampleRate, g.packetLength, boardTypeFlag);
    r.offerMask = r.pipelined ? ChainOfferMaskPipelined(g.SubBlocks) : OfferEverySecond;
    return r;
}
