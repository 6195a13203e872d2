/*
 * Turns each drive block into four noisy, resonant, clipped and quantised inputs and hands them
 * back one or two calls later. ShakerModelOpen reads the settings, has ReadShakerIni design two
 * filter sections per channel and allocates the history. ShakerModelBlock gives out stored results
 * first, then replaces them with the response to the new drive. Filter memory, history and random
 * generator live in ShakerState, which must be open before its first block.
 */
#include "sim/ShakerModel.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/Primitives.h"
#include "platform/profile/Profile.h"

const char* const ShakerIniPath = "shaker.ini";

namespace {

constexpr double Pi = 3.14159265358979;

// The frequency the sections are designed at: 2 pi tan(f / (2 fs)).
double ModelFrequency(double f, double sampleRate) {
    return 2.0 * Pi * std::tan(f / (2.0 * sampleRate));
}

double LimitFrequency(double f, double sampleRate) {
    if (f > 0.2 * sampleRate) f = 0.2 * sampleRate;
    if (f < 1.0) f = 1.0;
    return f;
}

constexpr int64_t BackgroundMax = int64_t(1) << 29;

// The leading signed decimal integer of a setting (blanks, a sign, digits),
// held at +-2^62 instead of wrapping, so that a value beyond 32 bits is still
// "above the limit" and not a small or negative number; no number gives 0.
int64_t SettingInteger(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    constexpr int64_t Held = int64_t(1) << 62;
    int64_t v = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        // Testing before multiplying keeps v * 10 plus a digit below 2^62; once held, v stays
        // there through further digits.
        v = v >= Held / 10 ? Held : v * 10 + (text[i] - '0');
    }
    return negative ? -v : v;
}

double KeyNumber(const Profile* ini, const char* section, const char* key, const char* def, size_t maxChars) {
    return ProfileNumber(ProfileGetString(ini, section, key, def, maxChars));
}

// Uniform over 0..32767, one generator per plant.
inline int Draw(ShakerState* s) {
    s->randomState = s->randomState * 214013u + 2531011u;
    return int((s->randomState >> 16) & 0x7FFF);
}

// Two uniform draws sum to 0..65534, scaled to -bg..+bg and most likely near zero: with bg 512,
// two draws of 0 give -512 and two of 32767 give +512.
inline double Noise(ShakerState* s) {
    double bg = s->model.background;
    int r = Draw(s);
    int r2 = Draw(s);
    return double(r + r2) * bg / 32767.0 - bg;
}

// y is formed before the reset, so the sample that breaks a section can still leave as infinity or
// NaN; ShakerModelBlock clips or zeroes it.
inline double RunSection(BiquadSection* q, double x) {
    double w = x - q->a1 * q->w1 - q->a2 * q->w2;
    double y = q->b0 * w + q->b1 * q->w1 + q->b2 * q->w2;
    q->w2 = q->w1;
    q->w1 = w;
    // A state that has left the finite numbers never comes back: start the
    // section again rather than feed NaN to every later sample.
    if (!std::isfinite(w) || !std::isfinite(q->w2)) q->w1 = q->w2 = 0.0;
    return y;
}

}  // namespace

void ReadShakerIni(const Profile* ini, const char* section, int i, double sampleRate, double* b0, double* b1,
                   double* b2, double* a1, double* a2) {
    char key[32];
    std::snprintf(key, sizeof key, "Peak%dFrequency", i);
    double peak = KeyNumber(ini, section, key, "-1", 50);
    std::snprintf(key, sizeof key, "Peak%dQ", i);
    double q = KeyNumber(ini, section, key, "0", 50);
    std::snprintf(key, sizeof key, "Notch%dFrequency", i);
    double notch = KeyNumber(ini, section, key, "0", 50);
    std::snprintf(key, sizeof key, "Notch%dQ", i);
    double qn = KeyNumber(ini, section, key, "0", 50);
    double gain = 1.0;
    // Read for the second section only, so the gain applies once per channel.
    if (i >= 2) {
        gain = KeyNumber(ini, section, "Gain", "1", 50);
        if (!(gain > 0.0)) gain = 1.0;
    }

    bool poles = true;
    // A missing key reads as -1, so negative means default: section 1 resonates at 500 Hz with Q
    // 18, whatever Peak1Q says, and section 2 has no poles. An explicit 0 removes the poles of
    // section 1 too.
    if (peak < 0.0) {
        if (i == 1) {
            peak = 500.0;
            q = 18.0;
        } else {
            poles = false;
        }
    } else if (!(peak > 0.0)) {
        // 0, or text that reads as no number. An infinite frequency is only
        // a frequency above the limit, and is limited below like any other.
        poles = false;
    }
    double p1 = 0.0, p2 = 0.0;
    int order = 0;
    if (poles) {
        double wp = ModelFrequency(LimitFrequency(peak, sampleRate), sampleRate);
        if (q > 0.0) {
            double d = 1.0 + wp / q + wp * wp;
            p1 = (2.0 * wp * wp - 2.0) / d;
            p2 = (1.0 - wp / q + wp * wp) / d;
            order = 2;
        } else {
            p1 = (wp - 1.0) / (wp + 1.0);
            order = 1;
        }
    }
    double z1, z2;
    if (notch > 0.0) {
        double wn = ModelFrequency(LimitFrequency(notch, sampleRate), sampleRate);
        if (qn > 0.0) {
            double d = 1.0 + wn / qn + wn * wn;
            z1 = (2.0 * wn * wn - 2.0) / d;
            z2 = (1.0 - wn / qn + wn * wn) / d;
        } else {
            z1 = (wn - 1.0) / (wn + 1.0);
            z2 = 0.0;
        }
    } else {
        // Without a notch the zeros sit at half the sample rate, one per pole: (1 + z^-1)^2 gives
        // 1, 2, 1. Without poles either, the section just multiplies by gain.
        z1 = order == 2 ? 2.0 : order == 1 ? 1.0 : 0.0;
        z2 = order == 2 ? 1.0 : 0.0;
    }
    // Makes the response to a constant input equal gain. With two poles and no notch the zeros sum
    // to 1 + 2 + 1 = 4, so k is gain * (1 + p1 + p2) / 4.
    double k = gain * (1.0 + p1 + p2) / (1.0 + z1 + z2);
    *b0 = k;
    *b1 = k * z1;
    *b2 = k * z2;
    *a1 = p1;
    *a2 = p2;
}

int32_t ShakerQuantise(const ShakerModel* m, int32_t s) {
    // The mask floors to a multiple of halfStep; adding the halfStep bit again carries odd
    // multiples up to a full step of 2 * halfStep. At 24 bits halfStep is 128: 200 becomes 128 +
    // 128 = 256, 300 becomes 256 and -128 becomes 0. The sum can reach 2^31, hence 64 bits.
    int64_t r = (int64_t(s) & int64_t(m->stepMask)) + (int64_t(s) & int64_t(m->halfStep));
    if (r > INT32_MAX) r = (int64_t(1) << 31) - (int64_t(m->halfStep) << 1);
    return int32_t(r);
}

void ShakerModelOpen(ShakerState* s, int32_t n, double sampleRate, const char* iniPath) {
    Profile ini;
    ProfileLoad(&ini, iniPath);
    s->n = n;
    s->sampleRate = sampleRate;

    double exponent = ProfileNumber(ProfileGetString(&ini, "Simulation", "Nonlinearity", "1.0", 100));
    s->model.exponent = exponent > 0.0 && std::isfinite(exponent) ? exponent : 1.0;

    static const char* const filterKeys[4] = {"Filter1", "Filter2", "Filter3", "Filter4"};
    for (int ch = 0; ch < 4; ++ch) {
        std::string name = ProfileGetString(&ini, "Simulation", filterKeys[ch], "default", 100);
        for (int i = 1; i <= 2; ++i) {
            BiquadSection* q = &s->sections[2 * ch + i - 1];
            ReadShakerIni(&ini, name.c_str(), i, sampleRate, &q->b0, &q->b1, &q->b2, &q->a1, &q->a2);
            q->w1 = q->w2 = 0.0;
        }
    }

    // Taken as unsigned: a negative entry is a huge number and becomes 31.
    uint32_t bits = ProfileGetUnsigned(&ini, "Simulation", "Bits", 24);
    // These limits keep the shifts below within 0..27.
    if (bits < 4) bits = 4;
    if (bits > 31) bits = 31;
    s->model.bits = int32_t(bits);
    s->model.halfStep = int32_t(uint32_t(1) << (31 - bits));
    s->model.stepMask = int32_t(~uint32_t(0) << (31 - bits));

    // Two converter steps, 512 at 24 bits; at 4 bits it is 2^29, exactly BackgroundMax.
    const int64_t defaultBackground = int64_t(4) * int64_t(s->model.halfStep);
    int64_t background = SettingInteger(
        ProfileGetString(&ini, "Simulation", "Background", std::to_string(defaultBackground).c_str(), 100));
    if (background < 0) background = 0;
    if (background > BackgroundMax) background = BackgroundMax;
    s->model.background = double(background);

    s->c1 = AllocInt(2 * n);
    s->c2 = AllocInt(2 * n);
    s->p1 = AllocInt(2 * n);
    s->p2 = AllocInt(2 * n);
    s->randomState = TimeMicros();
}

void ShakerModelBlock(ShakerState* s, const DRIVERTYPE* drive, int32_t* in12, int32_t* in34, bool twoStage,
                      bool auxType11, std::atomic<uint32_t>* slotDriveWord) {
    const size_t words = size_t(2 * s->n);
    const size_t bytes = words * sizeof(int32_t);
    // Stored results must leave before they are overwritten. With twoStage, the response made in
    // call k moves to p1 and p2 in call k + 1 and leaves in call k + 2.
    if (twoStage) {
        std::memcpy(in12, s->p1, bytes);
        std::memcpy(in34, s->p2, bytes);
        std::memcpy(s->p1, s->c1, bytes);
        std::memcpy(s->p2, s->c2, bytes);
    } else {
        std::memcpy(in12, s->c1, bytes);
        std::memcpy(in34, s->c2, bytes);
    }
    std::memcpy(s->c1, drive, bytes);
    std::memcpy(s->c2, drive, bytes);

    if (s->sampleRate == 100000.0) {
        // A rare spike in the drive, as a converter glitch would give.
        int u = Draw(s);
        // With 1024 frames, 2048 of the 32768 possible draws hit, about one block in 16. An even u
        // strikes out1, an odd one out2, which is heard only with auxType11.
        if (size_t(u) < words) {
            int64_t v = int64_t(s->c1[u]) * 1000;
            s->c1[u] = (v > INT32_MAX || v < INT32_MIN) ? INT32_MIN : int32_t(v);
        }
    }

    const ShakerModel* m = &s->model;
    uint32_t clipped = 0;
    for (int32_t j = 0; j < s->n; ++j) {
        // Channels 1 and 2 overwrite these words in c1, so both are read before the channel loop.
        const double out1 = double(s->c1[2 * j]);
        const double out2 = double(s->c1[2 * j + 1]);
        for (int ch = 3; ch >= 0; --ch) {
            double x = (ch == 1 && auxType11) ? out2 : out1;
            double v = x + Noise(s);
            // pow of a negative number with a fractional exponent is NaN, so the law works on the
            // magnitude.
            if (m->exponent != 1.0) v = std::copysign(std::pow(std::fabs(v), m->exponent), v);
            double y = RunSection(&s->sections[2 * ch + 1], RunSection(&s->sections[2 * ch], v));
            double z = y + Noise(s);
            int32_t sample;
            // Infinities end in the clip branches and NaN in its own, so the final conversion sees
            // only values that fit int32_t.
            if (z > PlantFullScale) {
                sample = int32_t(PlantFullScale);
                clipped |= SlotInputClipBits[ch];
            } else if (z < -PlantFullScale) {
                sample = -int32_t(PlantFullScale);
                clipped |= SlotInputClipBits[ch];
            } else if (z != z) {
                sample = 0;  // NaN: nothing sensible to convert
            } else {
                sample = int32_t(z);
            }
            sample = ShakerQuantise(m, sample);
            int32_t* dst = ch < 2 ? s->c1 : s->c2;
            dst[2 * j + (ch & 1)] = sample;
        }
    }
    if (clipped != 0 && slotDriveWord != nullptr) slotDriveWord->fetch_or(clipped, std::memory_order_relaxed);
}

void ShakerModelClose(ShakerState* s) {
    std::free(s->c1);
    std::free(s->c2);
    std::free(s->p1);
    std::free(s->p2);
    // With null pointers a second close frees nothing.
    s->c1 = s->c2 = s->p1 = s->p2 = nullptr;
}
