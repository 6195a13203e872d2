// The replay playback as a state machine, without threads: playlists walked
// over a small inbound store whose samples name their source and index, so
// that the output stream shows exactly which samples were played, in which
// order and with which gain.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/Process.h"
#include "modes/replay/Replay.h"
#include "modes/replay/ReplayPlayback.h"

namespace {

constexpr int32_t Resident = 4096;
constexpr int32_t Block = 1024;
constexpr int32_t Blocks = 8;
constexpr double Fs = 1000.0;
constexpr int32_t N = 512;
constexpr int32_t F = 256;

// Sample i of source k: (k + 1) x 100000 + i, so every value names its origin.
float Sample(int k, int64_t i) {
    return float((k + 1) * 100000 + i);
}

struct Store {
    DataServerRecord rec;
    std::vector<float> source[InboundChannels], secondary[InboundChannels];
    std::vector<float> ring, ring2;
    std::vector<int32_t> tags;
    std::vector<float> blockPeak, blockEnergy;

    Store() {
        rec.inboundBlockLength = Block;
        rec.inboundBlockCount = Blocks;
        rec.inboundRingLength = Block * Blocks;
        rec.residentSourceLength = Resident;
        rec.residentBlockCount = Resident / Block;
        ring.assign(size_t(Block * Blocks), 0.0f);
        ring2.assign(size_t(Block * Blocks), 0.0f);
        tags.assign(size_t(Blocks), InboundTagEmpty);
        rec.inboundRing = ring.data();
        rec.inboundRingSecondary = ring2.data();
        rec.blockTag = tags.data();
        for (int k = 0; k < InboundChannels; ++k) {
            source[k].assign(size_t(Resident), 0.0f);
            secondary[k].assign(size_t(Resident), 0.0f);
            rec.source[k] = source[k].data();
            rec.sourceSecondary[k] = secondary[k].data();
        }
    }
    // A source of `length` samples; its first Resident samples resident.
    void Source(int k, int32_t length, bool streamed = false) {
        rec.channelLength[k] = length;
        rec.streamed[k] = streamed ? 1 : 0;
        float peak = 0;
        double energy = 0;
        int32_t n = std::min(length, Resident);
        for (int32_t i = 0; i < n; ++i) {
            source[k][size_t(i)] = Sample(k, i);
            peak = std::max(peak, std::fabs(source[k][size_t(i)]));
            energy += double(source[k][size_t(i)]) * source[k][size_t(i)];
        }
        rec.sourcePeak[k] = peak;
        rec.sourceRms[k] = n > 0 ? std::sqrt(energy / n) : 0.0;
    }
    // Ring block b holds source k's samples from `first`.
    void RingBlock(int b, int k, int32_t first) {
        int32_t n = std::min(Block, rec.channelLength[k] - first);
        for (int32_t i = 0; i < n; ++i) ring[size_t(b * Block + i)] = Sample(k, first + i);
        tags[size_t(b)] = first;
        rec.inboundFill.fetch_add(1);
    }
};

struct Entry {
    int32_t control, source;
    float gain;
    int64_t count;
};

ReplayPlaylist Playlist(const std::vector<Entry>& entries) {
    ReplayPlaylist pl{};
    pl.count = int32_t(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        pl.control[i] = entries[i].control;
        pl.source[i] = entries[i].source;
        pl.gain[i] = entries[i].gain;
        pl.length[i] = entries[i].count;
    }
    return pl;
}

// One playback run over the store.
class Player {
public:
    Player(Store* store, const ReplayPlaylist& pl, double upRate = 2e5, int32_t hop = F)
        : store_(store), pl_(pl), hop_(hop) {
        int32_t capacity = ReplayStagingCapacity(hop, Block);
        staging_.assign(size_t(capacity), 0.0f);
        aux_.assign(size_t(capacity), 0.0f);
        ReplayPlaybackInit(&p, Fs, N, hop, staging_.data(), aux_.data(), capacity);
        ReplayGainSteps(&p, float(upRate));
    }
    void Run(int32_t startEntry = 0, int64_t offset = 0, uint32_t position = 0, bool uploadValid = true) {
        int32_t loopIndex[ReplayLoopLevels] = {};
        int64_t loopPasses[ReplayLoopLevels] = {};
        ReplayRunStart r{position, offset, startEntry, 0, -1, loopIndex, loopPasses};
        ReplayRunLoad(&p, r, &pl_, &store_->rec, uploadValid);
        p.running = true;
        p.waiting = 0;
        p.playing = true;
        ReplayPlaybackBegin(&p, &store_->rec);
    }
    // Output of n frames, the first six (history) samples dropped.
    std::vector<float> Frames(int n) {
        std::vector<float> all;
        std::vector<float> frame(static_cast<size_t>(hop_));
        for (int i = 0; i < n; ++i) {
            ReplayFillAndResample(&p, &pl_, &store_->rec, frame.data(), nullptr, hop_);
            all.insert(all.end(), frame.begin(), frame.end());
        }
        if (!dropped_) {
            all.erase(all.begin(), all.begin() + 6);
            dropped_ = true;
        }
        return all;
    }
    // One frame of F samples, as they come.
    std::vector<float> Frame() {
        std::vector<float> frame(size_t(hop_), std::numeric_limits<float>::quiet_NaN());
        ReplayFillAndResample(&p, &pl_, &store_->rec, frame.data(), nullptr, hop_);
        return frame;
    }
    ReplayPlayback p{};

private:
    Store* store_;
    ReplayPlaylist pl_;
    int32_t hop_;
    bool dropped_ = false;
    std::vector<float> staging_, aux_;
};

std::vector<float> Range(int k, int64_t first, int64_t n, float gain = 1.0f) {
    std::vector<float> v;
    for (int64_t i = 0; i < n; ++i) v.push_back(Sample(k, first + i) * gain);
    return v;
}

void Append(std::vector<float>* to, const std::vector<float>& v) {
    to->insert(to->end(), v.begin(), v.end());
}

// Compares the first expected.size() samples and checks silence after them.
void ExpectStream(const std::vector<float>& got, const std::vector<float>& expected, size_t silentAfter,
                  const std::string& name) {
    ASSERT_GE(got.size(), expected.size() + silentAfter) << name;
    for (size_t i = 0; i < expected.size(); ++i) ASSERT_EQ(got[i], expected[i]) << name << " sample " << i;
    for (size_t i = expected.size(); i < expected.size() + silentAfter; ++i)
        ASSERT_NEAR(got[i], 0.0f, 1e-3f) << name << " sample " << i << " after the end";
}

TEST(ReplayPlaylistWalk, TableOfPlaylistsPlaysTheExpectedSamples) {
    Store store;
    store.Source(0, 3000);
    store.Source(1, 2000);
    store.Source(2, 100);

    struct Case {
        std::string name;
        std::vector<Entry> entries;
        std::vector<float> expected;
        uint32_t entriesStarted;
    };
    std::vector<Case> cases;
    {
        // A loop back with a count of 3 plays its range three times; another
        // source always starts at its sample 0.
        std::vector<float> e;
        for (int pass = 0; pass < 3; ++pass) {
            Append(&e, Range(0, 0, 50));
            Append(&e, Range(1, 0, 30));
        }
        cases.push_back({"loop of three passes", {{1, 0, 1.0f, 50}, {1, 1, 1.0f, 30}, {3, 0, 0, 3}, {2, 0, 0, 0}}, e,
                         9});
    }
    {
        // Two segments of one source continue without a gap; the gain jumps.
        std::vector<float> e = Range(0, 0, 40);
        Append(&e, Range(0, 40, 25, 0.5f));
        cases.push_back({"same source gapless", {{1, 0, 1.0f, 40}, {1, 0, 0.5f, 25}, {2, 0, 0, 0}}, e, 2});
    }
    {
        // A segment longer than its source wraps to the source's start.
        std::vector<float> e = Range(2, 0, 100);
        Append(&e, Range(2, 0, 100));
        Append(&e, Range(2, 0, 50));
        cases.push_back({"wrap", {{1, 2, 1.0f, 250}, {2, 0, 0, 0}}, e, 1});
    }
    {
        // Sources outside 0..4 play source 0; unknown entry types are skipped.
        std::vector<float> e = Range(1, 0, 5);
        Append(&e, Range(0, 0, 7, 2.0f));
        cases.push_back({"source out of range", {{1, 1, 1.0f, 5}, {7, 0, 0, 0}, {1, 9, 2.0f, 7}, {2, 0, 0, 0}}, e, 3});
    }
    {
        // The last entry being a segment leads to the end: the gain target
        // falls to 0 after its count (a read position below 10 stops at once).
        cases.push_back({"last entry a segment", {{1, 1, 1.0f, 8}}, Range(1, 0, 8), 1});
    }
    for (const Case& k : cases) {
        Player player(&store, Playlist(k.entries));
        player.Run();
        std::vector<float> got = player.Frames(12);
        ExpectStream(got, k.expected, 8 * F, k.name);
        EXPECT_EQ(player.p.entryType, ReplayEntryEnd) << k.name;
        EXPECT_EQ(player.p.gainTarget, 0.0f) << k.name;
        EXPECT_EQ(player.p.entriesStarted, k.entriesStarted) << k.name;
        EXPECT_EQ(player.p.faults, 0u) << k.name;
    }
}

TEST(ReplayPlaylistWalk, EndEntryStopsOrFadesByTheReadPosition) {
    Store store;
    store.Source(0, 3000);
    // Up-rate for a per-sample step of 1.1 at Fs: the fade is visible.
    const double upRate = Fs * std::log(1.1) / std::log(1.12201845430196);
    {
        // The read position is 5 (below 10): nothing more is read.
        Player player(&store, Playlist({{1, 0, 1.0f, 5}, {2, 0, 0, 0}}), 2e5);
        player.Run();
        ExpectStream(player.Frames(10), Range(0, 0, 5), 8 * F, "stop");
        EXPECT_EQ(player.p.remaining, 0);
    }
    {
        // Past 10 the source goes on being read while the gain decays by the
        // down step per sample.
        Player player(&store, Playlist({{1, 0, 1.0f, 50}, {2, 0, 0, 0}}), upRate);
        player.Run();
        player.p.gain = 1.0f;  // the run starts at a tenth and ramps; here it is at the target
        std::vector<float> got = player.Frames(2);
        // The first sample ramps from 1.0 (the gain is at its target).
        for (int i = 0; i < 50; ++i) ASSERT_EQ(got[size_t(i)], Sample(0, i)) << i;
        double gain = 1.0;
        for (int j = 0; j < 20; ++j) {
            gain /= 1.1;
            EXPECT_NEAR(got[size_t(50 + j)], Sample(0, 50 + j) * gain, 1e-4 * Sample(0, 50 + j)) << j;
        }
        EXPECT_LT(player.p.remaining, 0);
    }
}

// The gain model of the playlist rules, sample by sample: the gain moves
// before each sample is read. A segment's gain moves its magnitude toward the
// entry's (by `up` or `down` per sample, not past it) with the entry's sign;
// an end entry's gain falls by `down` per sample. Source samples wrap at the
// source's length.
struct Expected {
    std::vector<float> samples;
    float gain = 1.0f;
    // n samples of source k from `first` toward gain `target`.
    Expected& Play(int k, int64_t length, int64_t first, int64_t n, float target, float up, float down) {
        for (int64_t i = 0; i < n; ++i) {
            float m = std::fabs(gain);
            const float t = std::fabs(target);
            if (m < t) m = std::min(m * up, t);
            if (m > t) m = std::max(m * down, t);
            gain = std::copysign(m, target);
            samples.push_back(Sample(k, (first + i) % length) * gain);
        }
        return *this;
    }
    // n samples of source k from `first` while an end entry fades them out.
    Expected& Fade(int k, int64_t length, int64_t first, int64_t n, float down) {
        for (int64_t i = 0; i < n; ++i) {
            gain *= down;
            samples.push_back(Sample(k, (first + i) % length) * gain);
        }
        return *this;
    }
};

// Playlists against the samples they must play: segments that end exactly at
// their source's end, one sample before and one after, in the resident part,
// in the ring of a source that is not streamed and of a streamed one, each
// followed by an end entry; segments counted inside the ring; a run that
// starts at an end entry; negative gains; a keep-gain entry after a gain of
// 0; a long source that is not streamed, played again after another source.
// After the expected samples the output must stay silent for eight frames:
// a test that has ended never plays its source again.
TEST(ReplayPlaylistWalk, PlaylistsPlayTheirSamplesAndThenStaySilent) {
    // Per-sample steps of 1.1 up and 1 / 1.1 down: ramps and fades show.
    const double upRate = Fs * std::log(1.1) / std::log(1.12201845430196);
    const float up = float(1.1), down = float(1.0 / 1.1);
    const int32_t Long = Resident + 2 * Block;  // resident part and two ring blocks
    // Source 0: 3000 samples, resident. Source 1: Long samples, not streamed,
    // its two blocks beyond the resident part in ring blocks 0 and 1. Source
    // 2: 100 samples. Source 3: Long samples, streamed (its ring blocks set
    // up by the case that plays it).
    auto common = [&](Store& s) {
        s.Source(0, 3000);
        s.Source(1, Long);
        s.Source(2, 100);
        s.RingBlock(0, 1, Resident);
        s.RingBlock(1, 1, Resident + Block);
    };
    auto streamed = [&](Store& s) {
        s.Source(3, Long, true);
        s.RingBlock(0, 3, Resident);
        s.RingBlock(1, 3, Resident + Block);
    };
    const int64_t fade = 300;  // samples of a fade worth comparing; after them the gain is below 1e-12

    struct Case {
        std::string name;
        std::function<void(Store&)> setup;
        std::vector<Entry> entries;
        std::vector<float> expected;
        uint32_t position = 0;          // start position in the source
        float startGain = 1.0f;         // the gain the playback begins with
        float referenceLevel = 0.0f;    // R of the frames before (0: none measured)
    };
    std::vector<Case> cases;
    auto play = [&](float gain) {
        Expected e;
        e.gain = gain;
        return e;
    };
    cases.push_back({"resident, ends at the source's end", common, {{1, 0, 1.0f, 3000}, {2, 0, 0, 0}},
                     play(1.0f).Play(0, 3000, 0, 3000, 1.0f, up, down).samples});
    // The read position stops at 2999, past 10: the end entry fades the source out.
    cases.push_back({"resident, ends one before the source's end", common, {{1, 0, 1.0f, 2999}, {2, 0, 0, 0}},
                     play(1.0f).Play(0, 3000, 0, 2999, 1.0f, up, down).Fade(0, 3000, 2999, fade, down).samples});
    // The segment wraps: the read position stops at 1, below 10: nothing more is read.
    cases.push_back({"resident, ends one after the source's end", common, {{1, 0, 1.0f, 3001}, {2, 0, 0, 0}},
                     play(1.0f).Play(0, 3000, 0, 3001, 1.0f, up, down).samples});
    cases.push_back({"ring, ends at the source's end", common, {{1, 1, 1.0f, Long}, {2, 0, 0, 0}},
                     play(1.0f).Play(1, Long, 0, Long, 1.0f, up, down).samples});
    cases.push_back({"ring, ends one before the source's end", common, {{1, 1, 1.0f, Long - 1}, {2, 0, 0, 0}},
                     play(1.0f).Play(1, Long, 0, Long - 1, 1.0f, up, down).Fade(1, Long, Long - 1, fade, down).samples});
    cases.push_back({"ring, ends one after the source's end", common, {{1, 1, 1.0f, Long + 1}, {2, 0, 0, 0}},
                     play(1.0f).Play(1, Long, 0, Long + 1, 1.0f, up, down).samples});
    cases.push_back({"streamed, ends at the source's end", streamed, {{1, 3, 1.0f, Long}, {2, 0, 0, 0}},
                     play(1.0f).Play(3, Long, 0, Long, 1.0f, up, down).samples});
    // Segments that start inside the ring: each plays its count, then fades.
    for (int64_t count : {1500, 1, 0}) {
        cases.push_back({"ring, " + std::to_string(count) + " samples from the ring's start", common,
                         {{1, 1, 1.0f, count}, {2, 0, 0, 0}},
                         play(1.0f)
                             .Play(1, Long, Resident, count, 1.0f, up, down)
                             .Fade(1, Long, Resident + count, fade, down)
                             .samples,
                         uint32_t(Resident)});
    }
    // The start's gain comes from the correction's initial level, not from
    // the end entry: whatever it is, nothing is read.
    cases.push_back({"run starting at an end entry", common, {{2, 0, 0, 0}, {1, 0, 1.0f, 500}}, {}, 0, 1.0f});
    // A polarity-inverted segment ramps its magnitude up from a tenth, then
    // a jump to the next entry's gain, then the fade keeps the sign.
    cases.push_back({"negative gains", common, {{1, 0, -1.0f, 200}, {1, 0, -0.5f, 100}, {2, 0, 0, 0}},
                     play(-0.1f)
                         .Play(0, 3000, 0, 200, -1.0f, up, down)
                         .Play(0, 3000, 200, 100, -0.5f, 1e30f, 0.0f)
                         .Fade(0, 3000, 300, fade, down)
                         .samples,
                     0, -0.1f});
    // A fade-in written as gain 0 and then keep-gain rises from the level
    // floor, on the same source and on another one (with a reference level
    // measured, so that the keep-gain limits apply).
    cases.push_back({"keep-gain after gain 0, same source", common, {{1, 0, 0.0f, 100}, {1 | 0x200, 0, 1.0f, 300}, {2, 0, 0, 0}},
                     [&] {
                         Expected e = play(0.0f).Play(0, 3000, 0, 100, 0.0f, up, down);
                         e.gain = LevelFloor;
                         return e.Play(0, 3000, 100, 300, 1.0f, up, down).Fade(0, 3000, 400, fade, down).samples;
                     }(),
                     0, 0.0f});
    cases.push_back({"keep-gain after gain 0, another source", common,
                     {{1, 0, 0.0f, 100}, {1 | 0x200, 1, 1.0f, 300}, {2, 0, 0, 0}},
                     [&] {
                         Expected e = play(0.0f).Play(0, 3000, 0, 100, 0.0f, up, down);
                         e.gain = LevelFloor;
                         return e.Play(1, Long, 0, 300, 1.0f, up, down).Fade(1, Long, 300, fade, down).samples;
                     }(),
                     0, 0.0f, 1000.0f});
    // A long source that is not streamed keeps its ring blocks across a
    // change of source: A into its ring, B, then A whole to its end.
    cases.push_back({"A, B, A over a long source that is not streamed", common,
                     {{1, 1, 1.0f, Resident + 1500}, {1, 2, 1.0f, 100}, {1, 1, 1.0f, Long}, {2, 0, 0, 0}},
                     play(1.0f)
                         .Play(1, Long, 0, Resident + 1500, 1.0f, up, down)
                         .Play(2, 100, 0, 100, 1.0f, up, down)
                         .Play(1, Long, 0, Long, 1.0f, up, down)
                         .samples});

    const size_t silentAfter = 8 * size_t(F);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Store store;
        k.setup(store);
        Player player(&store, Playlist(k.entries), upRate);
        player.Run(0, 0, k.position);
        player.p.gain = k.startGain;
        player.p.referenceLevel = k.referenceLevel;
        const size_t want = k.expected.size() + silentAfter;
        std::vector<float> got = player.Frames(int((want + 6) / size_t(F)) + 2);
        ASSERT_GE(got.size(), want);
        size_t wrong = 0;
        for (size_t i = 0; i < k.expected.size() && wrong < 3; ++i) {
            const float e = k.expected[i];
            if (!(std::fabs(got[i] - e) <= 1e-4f * std::fabs(e) + 1e-3f)) {
                ADD_FAILURE() << "sample " << i << ": " << got[i] << ", expected " << e;
                ++wrong;
            }
        }
        size_t loud = 0, first = 0;
        for (size_t i = k.expected.size(); i < want; ++i)
            if (std::fabs(got[i]) > 1e-3f && loud++ == 0) first = i;
        EXPECT_EQ(loud, 0u) << "samples after the end, the first " << got[first] << " at " << first
                            << " (source 0 sample " << got[first] - Sample(0, 0) << ")";
        EXPECT_EQ(player.p.entryType, ReplayEntryEnd);
        EXPECT_EQ(player.p.faults, 0u);
    }
}

TEST(ReplayPlaylistWalk, KeepGainBitRampsUnderTheReferenceLimits) {
    Store store;
    store.Source(0, 3000);
    store.Source(1, 3000);
    const double upRate = Fs * std::log(1.1) / std::log(1.12201845430196);  // steps of 1.1
    {
        // Same source: the gain ramps from 1.0 down to 0.5 instead of jumping.
        Player player(&store, Playlist({{1, 0, 1.0f, 40}, {1 | 0x200, 0, 0.5f, 40}, {2, 0, 0, 0}}), upRate);
        player.Run();
        player.p.gain = 1.0f;
        std::vector<float> got = player.Frames(1);
        double gain = 1.0;
        for (int j = 0; j < 20; ++j) {
            gain = std::max(0.5, gain / 1.1);
            EXPECT_NEAR(got[size_t(40 + j)], Sample(0, 40 + j) * gain, 1e-4 * Sample(0, 40 + j)) << j;
        }
    }
    // Another source: the running gain, held below 6 R / peak and R / RMS.
    const float peak1 = store.rec.sourcePeak[1];
    const double rms1 = store.rec.sourceRms[1];
    struct Case {
        std::string name;
        float R;
        float expectedStart;  // gain before the first sample's step
    } cases[] = {
        {"6 R over the peak", peak1 / 12.0f, 0.5f},
        {"R over the RMS", float(0.25 * rms1), float(0.25)},
        {"no reference yet", 0.0f, 0.1f},
    };
    for (const Case& k : cases) {
        Player player(&store, Playlist({{1, 0, 1.0f, 40}, {1 | 0x200, 1, 1.0f, 40}, {2, 0, 0, 0}}), upRate);
        player.Run();
        player.p.gain = 1.0f;
        player.p.referenceLevel = k.R;
        std::vector<float> got = player.Frames(1);
        double gain = std::min(1.0, k.expectedStart * 1.1);
        EXPECT_NEAR(got[40], Sample(1, 0) * gain, 1e-4 * Sample(1, 0)) << k.name;
        gain = std::min(1.0, gain * 1.1);
        EXPECT_NEAR(got[41], Sample(1, 1) * gain, 1e-4 * Sample(1, 1)) << k.name;
    }
}

TEST(ReplayPlaylistWalk, RunStartEntryAndOffset) {
    Store store;
    store.Source(0, 3000);
    ReplayPlaylist pl = Playlist({{1, 0, 1.0f, 1500}, {2, 0, 0, 0}});
    {
        // A start entry not below the count plays nothing.
        Player player(&store, pl);
        player.Run(2);
        EXPECT_EQ(player.p.currentEntry, 2);
        EXPECT_EQ(player.p.entryType, ReplayEntryEnd);
        EXPECT_EQ(player.p.gainTarget, 0.0f);
        ExpectStream(player.Frames(10), {}, 8 * F, "start past the count");
    }
    {
        // An offset not below the count starts floor(Fs + 0.5) before the end.
        Player player(&store, pl);
        player.Run(0, 5000);
        EXPECT_EQ(player.p.entryPosition, 500);
        EXPECT_EQ(player.p.remaining, 1000);
        player.p.gain = 1.0f;
        ExpectStream(player.Frames(6), Range(0, 0, 1000), 200, "offset past the count");
    }
    {
        // Without a valid uploaded transfer function the run starts held:
        // the segment does not run out.
        Player player(&store, pl);
        player.Run(0, 0, 0, false);
        EXPECT_TRUE(player.p.held);
        player.p.gain = 1.0f;
        std::vector<float> got = player.Frames(8);
        EXPECT_EQ(player.p.remaining, 1500);
        EXPECT_GT(player.p.holdCount, 1500);
        EXPECT_EQ(got[1600], Sample(0, 1600));
    }
}

TEST(ReplaySeek, MarkRewindAndSkip) {
    Store store;
    store.Source(0, 3000);
    ReplayPlaylist pl = Playlist({{1, 0, 1.0f, 1000}, {2, 0, 0, 0}});
    {
        // Mark, play, rewind by exactly the hold count: only the hold ends.
        Player player(&store, pl);
        player.Run();
        ReplaySeekTake(&player.p, &pl, 1, 0, 0, 0);
        EXPECT_TRUE(player.p.held);
        player.Frames(1);
        int64_t hold = player.p.holdCount, remaining = player.p.remaining, position = player.p.entryPosition;
        EXPECT_GT(hold, 0);
        ReplaySeekTake(&player.p, &pl, 0, hold, 0, 0);
        EXPECT_FALSE(player.p.held);
        EXPECT_EQ(player.p.remaining, remaining);
        EXPECT_EQ(player.p.entryPosition, position);
        // A larger rewind moves the entry position back by the difference.
        ReplaySeekTake(&player.p, &pl, 0, hold + 70, 0, 0);
        EXPECT_EQ(player.p.remaining, remaining + 70);
        EXPECT_EQ(player.p.entryPosition, position - 70);
    }
    {
        // A skip shortens the segment by exactly its amount.
        Player player(&store, pl);
        player.Run();
        player.p.gain = 1.0f;
        ReplaySeekTake(&player.p, &pl, 0, 0, 300, 0);
        EXPECT_EQ(player.p.remaining, 700);
        EXPECT_EQ(player.p.entryPosition, 300);
        ExpectStream(player.Frames(4), Range(0, 0, 700), 200, "skip");
    }
    {
        // A skip past the end of the segment of a single unit ends it there;
        // amounts near the 64-bit limit neither overflow nor wrap.
        Player player(&store, pl);
        player.Run();
        ReplaySeekTake(&player.p, &pl, 0, 0, std::numeric_limits<int64_t>::max(), 0);
        EXPECT_EQ(player.p.remaining, 0);
        EXPECT_EQ(player.p.entryPosition, 1000);
        ReplaySeekTake(&player.p, &pl, 0, std::numeric_limits<int64_t>::max(), 0, 0);
        EXPECT_GT(player.p.remaining, 0);
    }
    EXPECT_EQ(ReplaySaturatingAdd(std::numeric_limits<int64_t>::max(), 5), std::numeric_limits<int64_t>::max());
    EXPECT_EQ(ReplaySaturatingAdd(std::numeric_limits<int64_t>::min(), -5), std::numeric_limits<int64_t>::min());
    EXPECT_EQ(ReplaySaturatingAdd(40, -5), 35);
}

TEST(ReplaySeek, MultiUnitSkipPastTheSegmentThenAnotherSourceStaysInside) {
    Store store;
    store.Source(0, 3000);
    store.Source(1, 1000);
    ReplayPlaylist pl = Playlist({{1, 0, 1.0f, 1000}, {1, 1, 1.0f, 500}, {2, 0, 0, 0}});
    Player player(&store, pl);
    player.Run();
    player.Frames(1);
    // Two units listed: remaining stays negative, and the source change
    // that follows must keep reading inside source 1.
    ReplaySeekTake(&player.p, &pl, 0, 0, int64_t(1) << 40, 2);
    EXPECT_LT(player.p.remaining, 0);
    std::vector<float> got = player.Frames(4);
    EXPECT_LT(player.p.readPosition, 1000u);
    for (float v : got) EXPECT_TRUE(v == 0.0f || (v >= Sample(1, 0) && v < Sample(1, 1000)) || v < Sample(0, 3000));
    EXPECT_EQ(player.p.faults, 0u);
}

TEST(ReplayFieldData, RingBlocksOfResidentAndStreamedSources) {
    {
        // A source that is not streamed: its blocks beyond the resident part
        // stay in the ring and are read again after the wrap.
        Store store;
        store.Source(0, Resident + 2 * Block);
        store.RingBlock(0, 0, Resident);
        store.RingBlock(1, 0, Resident + Block);
        Player player(&store, Playlist({{1, 0, 1.0f, 2 * (Resident + 2 * Block)}, {2, 0, 0, 0}}));
        player.Run();
        player.p.gain = 1.0f;
        std::vector<float> got = player.Frames(50);
        std::vector<float> e = Range(0, 0, Resident + 2 * Block);
        Append(&e, Range(0, 0, Resident + 2 * Block));
        ExpectStream(got, e, 100, "not streamed");
        EXPECT_EQ(store.tags[0], Resident);
        EXPECT_EQ(store.rec.inboundFill.load(), 2);
    }
    {
        // A streamed source: each ring block is freed after use; a block that
        // has not arrived ends the playback as missing data, with zeros.
        Store store;
        store.Source(0, 2000000, true);
        store.RingBlock(0, 0, Resident);
        store.RingBlock(1, 0, Resident + Block);
        store.tags[2] = InboundTagReserved;
        Player player(&store, Playlist({{1, 0, 1.0f, 2000000}, {2, 0, 0, 0}}));
        player.Run();
        player.p.gain = 1.0f;
        std::vector<float> got = player.Frames(30);
        ExpectStream(got, Range(0, 0, Resident + 2 * Block), 500, "streamed");
        EXPECT_EQ(store.tags[0], InboundTagEmpty);
        EXPECT_EQ(store.tags[1], InboundTagEmpty);
        EXPECT_EQ(store.rec.inboundFill.load(), 0);
        EXPECT_FALSE(player.p.playing);
        EXPECT_EQ(player.p.faults, ReplayFaultMissingData);
    }
}

TEST(ReplayFieldData, NoDataAndEndlessPlaylistsNeverHang) {
    Store store;
    store.Source(0, 0);  // announced without samples
    store.Source(1, 500);
    {
        Player player(&store, Playlist({{1, 0, 1.0f, 1000}, {2, 0, 0, 0}}));
        player.Run();
        ExpectStream(player.Frames(3), {}, 600, "empty source");
        EXPECT_EQ(player.p.faults, ReplayFaultMissingData);
        EXPECT_FALSE(player.p.playing);
    }
    struct Case {
        std::string name;
        std::vector<Entry> entries;
    } cases[] = {
        {"loop back to itself", {{3, 0, 0, std::numeric_limits<int64_t>::max()}}},
        {"empty segments in an endless loop",
         {{1, 1, 1.0f, 0}, {1, 1, 1.0f, 0}, {3, 0, 0, std::numeric_limits<int64_t>::max()}}},
    };
    for (const Case& k : cases) {
        Player player(&store, Playlist(k.entries));
        player.Run();
        ExpectStream(player.Frames(2), {}, 400, k.name);
        EXPECT_EQ(player.p.entryType, ReplayEntryEnd) << k.name;
    }
}

TEST(ReplayInterpolatorTable, GivenRowsAndRowSums) {
    const float row0[12] = {0.000957f, -0.004707f, 0.010661f, -0.017740f, 0.023706f, -0.023993f,
                            1.035439f, -0.042625f, 0.031195f, -0.021134f, 0.012057f, -0.005143f};
    const float row50[12] = {-0.004496f, 0.015523f, -0.038762f, 0.084366f, -0.185081f, 0.640093f,
                             0.612022f,  -0.179969f, 0.081628f, -0.037171f, 0.014715f, -0.004196f};
    const float row99[12] = {-0.004935f, 0.011383f, -0.019479f, 0.027521f, -0.033464f, 1.036624f,
                             -0.033464f, 0.027521f, -0.019479f, 0.011383f, -0.004935f, 0.0f};
    for (int k = 0; k < 12; ++k) {
        EXPECT_EQ(ReplayInterpolatorRow(0)[k], row0[k]);
        EXPECT_EQ(ReplayInterpolatorRow(50)[k], row50[k]);
        EXPECT_EQ(ReplayInterpolatorRow(99)[k], row99[k]);
    }
    // Every phase: taps summing to 0.998673, and a slow sine read at the
    // point 6 - p/100 samples behind (the value computed from the sine itself).
    const double pi = 3.14159265358979323846;
    for (int p = 0; p < ReplayInterpolatorPhases; ++p) {
        const float* taps = ReplayInterpolatorRow(p);
        double sum = 0;
        for (int k = 0; k < 12; ++k) sum += taps[k];
        EXPECT_NEAR(sum, 0.998673, 5e-6) << p;
        const double f = 0.02;  // cycles per sample
        const double r = 100.0;
        double acc = 0;
        for (int k = 0; k < 12; ++k) acc += taps[k] * std::cos(2 * pi * f * (r - k));
        double delay = 6.0 - p / 100.0;
        EXPECT_NEAR(acc, 0.998673 * std::cos(2 * pi * f * (r - delay)), 0.01) << p;
    }
}

TEST(ReplaySpeed, HostSpeedsAndExactFramesWhileResampling) {
    Store store;
    store.Source(0, Resident);
    {
        // 1.000005 is 1.0: no resampling. 1.25 is outside 0.8..1.2: ignored.
        Player player(&store, Playlist({{1, 0, 1.0f, 1000000}}));
        ReplaySyncTake(&player.p, 0, 1.000005f, false, Resident);
        EXPECT_FALSE(player.p.resampling);
        EXPECT_EQ(player.p.speed, 1.0);
        ReplaySyncTake(&player.p, 0, 1.25f, false, Resident);
        EXPECT_FALSE(player.p.resampling);
        EXPECT_EQ(player.p.speed, 1.0);
        EXPECT_EQ(player.p.hostSpeed, 1.0);
        ReplaySyncTake(&player.p, 0, 1.0f, true, Resident);
        EXPECT_TRUE(player.p.resampling);  // a follower always resamples
        ReplaySyncTake(&player.p, 0, 1.1f, false, Resident);
        EXPECT_TRUE(player.p.resampling);
        EXPECT_FLOAT_EQ(float(player.p.speed), 1.1f);
    }
    for (int32_t hop : {16, 256, 4096}) {
        // At 1.2, the fastest speed, the source is read 1.2 times faster, in frames of exactly F
        // samples: after n frames the read index has moved about 1.2 n F.
        // A host speed stays below 1.2; the lock laws reach it at their clamp.
        Player player(&store, Playlist({{1, 0, 1.0f, 100000000}}), 2e5, hop);
        player.Run();
        player.p.resampling = true;
        player.p.speed = 1.2;
        // The first frame ramps the speed from 1.0 to 1.2; the source (4096
        // samples) is not read to its end before the last frame.
        std::vector<float> frame;
        int32_t frames = std::max(2, 2400 / hop);
        for (int i = 0; i < frames; ++i) {
            frame = player.Frame();
            for (float v : frame) ASSERT_TRUE(std::isfinite(v)) << hop;
        }
        double played = double(player.p.positionCounter);
        EXPECT_NEAR(played / (double(frames) * hop), 1.2 - 0.1 / frames, 0.01) << hop;
        // The samples follow the source's ramp at the speed.
        if (hop < 4096) {
            double slope = double(frame[size_t(hop - 1)] - frame[0]) / (hop - 1);
            EXPECT_NEAR(slope, 1.2 * 0.998673, 0.02) << hop;
        }
    }
}

TEST(ReplayRunRequest, PayloadWordsSentOnlyAndStackTop) {
    uint32_t words[16] = {};
    words[17 - 3] = 25;  // stack top beyond the eleven levels
    words[15 - 3] = 3;
    words[13 - 3] = 0xFFFFFFFFu;
    words[14 - 3] = 0x7;
    std::vector<char> payload(21 * 4, 0);
    for (int i = 0; i < 21; ++i) {
        uint32_t v = 1000 + uint32_t(i);
        std::memcpy(payload.data() + 4 * i, &v, 4);
    }
    ReplayRunRequest r{};
    ReplayRunRequestDecode(&r, words, payload.data(), 12);  // three words sent
    EXPECT_EQ(r.loopTop, 10);
    EXPECT_EQ(r.startEntry, 3);
    EXPECT_EQ(r.startOffset, int64_t(0x7FFFFFFFFLL));
    EXPECT_EQ(r.loopIndex[0], 1000);
    EXPECT_EQ(r.loopIndex[2], 1002);
    EXPECT_EQ(r.loopIndex[3], 0);
    EXPECT_EQ(r.loopPasses[0], 0);
    ReplayRunRequestDecode(&r, words, payload.data(), 21 * 4);
    EXPECT_EQ(r.loopIndex[10], 1010);
    EXPECT_EQ(r.loopPasses[0], 1010);  // payload word 10 is read for both
    EXPECT_EQ(r.loopPasses[10], 1020);
    words[17 - 3] = uint32_t(-1);
    ReplayRunRequestDecode(&r, words, payload.data(), 21 * 4);
    EXPECT_EQ(r.loopTop, -1);
    EXPECT_EQ(r.loopIndex[0], 0);
}

}  // namespace

namespace {

TEST(ReplaySpeed, LockLawsSteerTheTargetSpeed) {
    ReplayPlayback p{};
    std::vector<float> staging(2000), aux(2000);
    ReplayPlaybackInit(&p, 1000.0, 512, 256, staging.data(), aux.data(), 2000);
    // 2000 samples per pass with 100 cycles: a pass ratio of 0.02.
    ReplaySyncTake(&p, 100, 1.0f, false, 2000);
    ASSERT_DOUBLE_EQ(p.passRatio, 0.02);
    EXPECT_TRUE(p.resampling);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        ReplaySpeedInputs in;
        double positionCounter;
        double expected;
    } cases[] = {
        // External reference: in phase, the speed is frequency x pass ratio.
        {"in phase", {50.0, 0.1, 0.1, false, false, 0, 0, 0, 0.0, 0.0}, 0, 1.0},
        // 0.3 cycles behind: past the dead band the law gives min(0.3 e, G e^3/D^2, 0.1) = 0.09.
        {"behind", {50.0, 0.1, 0.4, false, false, 0, 0, 0, 0.0, 0.0}, 0, (50.0 - 1000.0 * 0.09 / 256) * 0.02},
        // The phase error is brought into -0.5..0.5 by whole cycles.
        {"wrapped", {50.0, -0.4, 0.9, false, false, 0, 0, 0, 0.0, 0.0}, 0, (50.0 - 1000.0 * 0.09 / 256) * 0.02},
        {"clamped", {100.0, 0.0, 0.0, false, false, 0, 0, 0, 0.0, 0.0}, 0, 1.2},
        {"not a number", {50.0, nan, 0.0, false, false, 0, 0, 0, 0.0, 0.0}, 0, 1.0},
        // A follower: without a master position, or before the I/O thread
        // has set the ticks per sample, the host speed.
        {"master at 0", {0, 0, 0, true, true, 0, 0, 0, 1000.0, 0.0}, 500, 1.0},
        {"no ticks yet", {0, 0, 0, true, true, 0, 500, 0, 0.0, 0.0}, 500, 1.0},
        // In step (stamps and positions agree): the host speed times 1 + rate.
        {"in step", {0, 0, 0, true, true, 1000, 500, 1000, 1000.0, 0.0003}, 500, 1.0003},
        {"rate held", {0, 0, 0, true, true, 1000, 500, 1000, 1000.0, 0.01}, 500, 1.0004},
        {"rate not a number", {0, 0, 0, true, true, 1000, 500, 1000, 1000.0, nan}, 500, 1.0},
        // Apart by a million samples or more: the speed stays as it was.
        {"far apart", {0, 0, 0, true, true, 1000, 5000000, 1000, 1000.0, 0.0}, 500, 1.0},
    };
    for (const Case& k : cases) {
        p.positionCounter = int32_t(k.positionCounter);
        p.phase = 0.0;
        p.speed = 1.0;
        if (k.in.follower) p.passRatio = 0.0;
        EXPECT_NEAR(ReplayTargetSpeed(&p, k.in), k.expected, 1e-9) << k.name;
    }
    EXPECT_EQ(ReplayLockLaw(0.005, 0.001, 0.01, 1e4), 0.001 * 0.005);
    EXPECT_EQ(ReplayLockLaw(-0.3, 0.001, 0.01, 1e4), std::max({-0.09, 0.001 * -0.027 * 1e4, -0.1}));
    // The expected phase: nothing without cycles or without data.
    p.cyclesPerPass = 0;
    EXPECT_EQ(ReplayExpectedPhase(&p, 100, 10, 2000), 0.0);
    p.cyclesPerPass = 100;
    EXPECT_EQ(ReplayExpectedPhase(&p, 100, 10, 0), 0.0);
    double x = (100.0 + 0.0 - (256.0 + 10.0) * 1.0) / 2000.0 * 100.0;
    EXPECT_NEAR(ReplayExpectedPhase(&p, 100, 10, 2000), x - std::floor(x), 1e-12);
}

}  // namespace

namespace {

TEST(ReplayReference, FrameLevelsSpanTwoFrames) {
    // Frame 1: first half 1.0, second half 3.0; frame 2: first half 2.0,
    // second half 0.5. Frame 2's RMS joins its first half with frame 1's
    // second half: sqrt((4 x 4 + 4 x 9) / 8).
    const float one[8] = {1, -1, 1, -1, 3, -3, 3, 3};
    const float two[8] = {2, 2, -2, 2, 0.5f, 0.5f, -0.5f, 0.5f};
    ReplayHeldHalf held{0.0, 0.0f};
    ReplayFrameLevel a = ReplayFrameLevels(&held, one, 8);
    EXPECT_FLOAT_EQ(a.rms, float(std::sqrt(4.0 / 8)));
    EXPECT_EQ(a.peak1, 1.0f);
    EXPECT_EQ(a.peak2, 3.0f);
    ReplayFrameLevel b = ReplayFrameLevels(&held, two, 8);
    EXPECT_FLOAT_EQ(b.rms, float(std::sqrt((16.0 + 36.0) / 8)));
    EXPECT_EQ(b.peak1, 3.0f);  // the previous second half's peak
    EXPECT_EQ(b.peak2, 0.5f);
}

TEST(ReplayReference, LimitsTable) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const ReplayReferenceLimits none{1e20f, 1e20f, 0, 1e20f, 1e20f};
    struct Case {
        const char* name;
        ReplayFrameLevel level;
        ReplayReferenceLimits limits;
        uint32_t latched;
        uint32_t bits;
        bool clip, channel;
    } cases[] = {
        {"quiet", {1, 2, 2}, none, 0, 0, false, false},
        {"rms over the alarm", {5, 6, 6}, {4, 1e20f, 0, 1e20f, 1e20f}, 0, 0x100, false, false},
        {"peak 2 over the limit", {1, 2, 7}, {1e20f, 6, 0, 1e20f, 1e20f}, 0, 0x2000000, true, false},
        {"channel rms abort first", {5, 9, 9}, {1e20f, 1e20f, 1, 4, 8}, 0, 0x4, false, true},
        {"channel peak abort", {3, 9, 2}, {1e20f, 1e20f, 1, 4, 8}, 0, 0x4000000, false, true},
        {"channel limit not enabled", {5, 9, 9}, {1e20f, 1e20f, 0, 4, 8}, 0, 0, false, false},
        {"a fault latched already", {5, 9, 9}, {1e20f, 1e20f, 1, 4, 8}, 0x100, 0, false, false},
        {"a level that is not a number trips", {nan, nan, nan}, {1e20f, 1e20f, 1, 4, 8}, 0, 0x2000104, true, true},
        {"an infinite peak trips", {1, inf, 0}, none, 0, 0x2000000, true, false},
        {"a limit that is not a number clips nothing", {1, 2, 2}, {1e20f, nan, 0, 1e20f, 1e20f}, 0, 0, false,
         false},
    };
    for (const Case& k : cases) {
        bool clip = true, channel = true;
        EXPECT_EQ(ReplayReferenceCheck(k.level, k.limits, k.latched, &clip, &channel), k.bits) << k.name;
        EXPECT_EQ(clip, k.clip) << k.name;
        EXPECT_EQ(channel, k.channel) << k.name;
    }
}

}  // namespace
