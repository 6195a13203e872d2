// The record ring under its three real actors at once: an I/O thread that
// starts over and over (each start a new packet geometry) and puts packets, the
// data server's consumer, and the main thread sending stop-and-discard and
// set-up commands. Whatever the interleaving, the host must never get a packet
// read with another geometry's length, nor a record older than one it already
// has.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "net/RecordRing.h"

namespace {

int32_t State(DataServerRecord* rec) {
    return RecordStreamState(rec);
}

// Each packet's input column holds its packet length in every sample and its
// drive column its serial number; the stamp is the serial number too.
struct Probe {
    DataServerRecord* rec = new DataServerRecord;
    std::atomic<bool> stop{false};
    std::atomic<int64_t> received{0};
    std::atomic<int64_t> foreignLength{0};
    std::atomic<int64_t> stampsBack{0};
    std::atomic<int64_t> badSerial{0};

    explicit Probe(int32_t slotsOfTheSmallestPacket) {
        DataServerRecordClear(rec);
        DataServerDefaults(rec, 48000);
        rec->RecordBufferLength = slotsOfTheSmallestPacket * RecordColumns * RecordPacketLengthMin;
        rec->recordCapacity = slotsOfTheSmallestPacket;
        rec->RecordCount.store(slotsOfTheSmallestPacket);
        RecordRingAllocate(rec);
        rec->thread.handle.valid = true;  // the record-stream commands act
    }
    ~Probe() {
        rec->thread.handle.valid = false;
        RecordRingFree(rec);
        delete rec;
    }

    // The I/O thread: a new start (geometry) every few packets, lengths
    // cycling through three sizes, so that the slot count changes too.
    void Producer() {
        const int32_t sources[] = {64, 128, 256};
        std::vector<float> input(RecordPacketLengthMax), drive(RecordPacketLengthMax);
        const float* columns[RecordColumns] = {input.data(), nullptr, nullptr, nullptr, drive.data(), nullptr};
        uint32_t serial = 0;
        int32_t len = 0;
        for (int start = 0; !stop.load(std::memory_order_relaxed); ++start) {
            len = RecordGeometry(rec, sources[start % 3], "%d %d\n");
            for (auto& v : input) v = float(len);
            int32_t packets = 50 + (start * 37) % 400;
            for (int k = 0; k < packets && !stop.load(std::memory_order_relaxed); ++k) {
                ++serial;
                for (auto& v : drive) v = float(serial);
                RecordPut(rec, columns, serial);
                if (k % 16 == 0) std::this_thread::yield();
            }
        }
    }

    // The data server's part: discard, resynchronise, stream.
    void Consumer() {
        std::vector<float> buffer(RecordColumns * RecordPacketLengthMax);
        uint32_t lastStamp = 0;
        while (!stop.load(std::memory_order_relaxed)) {
            int32_t state = State(rec);
            if (state == RecordDiscard) {
                RecordDiscardSlots(rec);
                continue;
            }
            if (state == RecordResynchronise) {
                if (RecordReadSlotFull(rec) && RecordStateChange(rec, RecordResynchronise, RecordStreaming))
                    RecordSkipToNewest(rec);
                else
                    std::this_thread::yield();
                continue;
            }
            int32_t mask = 0, stamp = 0;
            int32_t floats = RecordReadSlot(rec, buffer.data(), &mask, &stamp);
            if (floats < 0) {
                std::this_thread::yield();
                continue;
            }
            RecordReadSlotRelease(rec);
            received.fetch_add(1, std::memory_order_relaxed);
            int32_t len = floats / 2;
            bool lengthOk = (mask & 0x3F) == 0x11 && floats == 2 * len && len >= RecordPacketLengthMin;
            for (int32_t s = 0; lengthOk && s < len; ++s) lengthOk = buffer[size_t(s)] == float(len);
            if (!lengthOk) foreignLength.fetch_add(1, std::memory_order_relaxed);
            // The serial in the drive column must be the stamp's (a slot's
            // columns and stamp are one packet).
            if (lengthOk && buffer[size_t(len)] != float(uint32_t(stamp)))
                badSerial.fetch_add(1, std::memory_order_relaxed);
            if (uint32_t(stamp) <= lastStamp) stampsBack.fetch_add(1, std::memory_order_relaxed);
            lastStamp = uint32_t(stamp);
        }
    }

    // The main thread: the host's set-up of the input and drive columns as
    // soon as an I/O-thread start has cleared them (its state part: the mask,
    // then 0 -> 1), and now and then a stop-and-discard.
    void Commands() {
        for (uint32_t round = 0; !stop.load(std::memory_order_relaxed); ++round) {
            if (rec->channelMask.load() == 0) {
                rec->channelMask.store(0x11);
                RecordStateChange(rec, RecordStreaming, RecordResynchronise);
            }
            if (round % 64 == 0) RecordStreamDiscard(rec);
            if (round % 8 == 0) std::this_thread::yield();
        }
    }

    void Run(std::chrono::milliseconds duration) {
        std::thread producer([this] { Producer(); });
        std::thread consumer([this] { Consumer(); });
        std::thread commands([this] { Commands(); });
        std::this_thread::sleep_for(duration);
        stop.store(true);
        producer.join();
        consumer.join();
        commands.join();
    }
};

TEST(RecordRingStress, GeometryStartsDiscardsAndTheConsumerNeverMixLengthsOrReorder) {
    // A ring of 24 slots of the smallest packet: 6 of the largest, so that the
    // ring wraps often and full-ring drops happen as well.
    Probe probe(24);
    probe.Run(std::chrono::milliseconds(3000));
    EXPECT_GT(probe.received.load(), 0);
    EXPECT_EQ(probe.foreignLength.load(), 0) << "of " << probe.received.load();
    EXPECT_EQ(probe.badSerial.load(), 0) << "of " << probe.received.load();
    EXPECT_EQ(probe.stampsBack.load(), 0) << "of " << probe.received.load();
}

// The discard of a new geometry is the consumer's only chance to take that
// geometry over. A discard that the host asked for under the old geometry,
// and that ends while the I/O thread starts anew, must not use it up: when the
// I/O thread sees the stream leave discard, the consumer reads with its
// packet length.
TEST(RecordRingStress, AnOlderDiscardNeverEndsANewerGeometrysDiscard) {
    Probe probe(24);
    DataServerRecord* rec = probe.rec;
    std::atomic<bool> stop{false};
    std::thread consumer([&] {
        while (!stop.load(std::memory_order_relaxed)) {
            RecordStreamDiscard(rec);  // the host's stop-and-discard
            RecordDiscardSlots(rec);
        }
    });
    const int32_t sources[] = {64, 128, 256};
    int64_t starts = 0, mismatches = 0;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (starts < 20000 && std::chrono::steady_clock::now() < until) {
        int32_t len = RecordGeometry(rec, sources[starts % 3], "%d %d\n");
        int32_t count = rec->RecordCount.load();
        ++starts;
        int32_t state;
        while ((state = State(rec)) == RecordDiscard && std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
        if (state == RecordDiscard) break;
        // The stream left discard: the consumer's copies are published with it.
        if (rec->consumerPacketLength != len || rec->consumerCount != count) ++mismatches;
    }
    stop.store(true);
    consumer.join();
    EXPECT_GT(starts, 100);
    EXPECT_EQ(mismatches, 0) << "of " << starts << " starts";
}

// The consumer sleeps on the wake-up with nothing but the hand-shake to tell
// it that a record came: it says it sleeps, looks at the ring once more and
// waits. A record published in the gap between its look and its wait must
// still wake it. The producer puts packets at irregular moments (bursts,
// single packets, pauses of every length down to none), so that publishes
// land on every side of the consumer's announcement. A lost wake-up shows as
// a wait that ran to its time-out with a record in the ring.
TEST(RecordRingWakeUp, EveryPublishedPacketWakesASleepingConsumerAndArrivesInOrder) {
    DataServerRecord* rec = new DataServerRecord;
    DataServerRecordClear(rec);
    DataServerDefaults(rec, 48000);
    const int32_t slots = 64;
    rec->RecordBufferLength = slots * RecordColumns * RecordPacketLengthMin;
    rec->recordCapacity = slots;
    rec->RecordCount.store(slots);
    RecordRingAllocate(rec);
    rec->thread.handle.valid = true;
    ASSERT_TRUE(RecordWakeOpen(rec));
    RecordGeometry(rec, RecordPacketLengthMin, "%d %d\n");
    RecordDiscardSlots(rec);
    rec->channelMask.store(0x1);
    RecordStateChange(rec, RecordResynchronise, RecordStreaming);

    const uint32_t total = 20000;
    std::atomic<bool> done{false};
    std::thread producer([&] {
        std::vector<float> input(RecordPacketLengthMin);
        const float* columns[RecordColumns] = {input.data(), nullptr, nullptr, nullptr, nullptr, nullptr};
        uint32_t state = 12345;
        for (uint32_t serial = 1; serial <= total && !done.load();) {
            // Never into a full ring: a drop is not what this test is about.
            if (RecordBacklog(rec) >= slots - 2) {
                std::this_thread::yield();
                continue;
            }
            for (auto& v : input) v = float(serial);
            RecordPut(rec, columns, serial);
            ++serial;
            state = state * 1103515245u + 12345u;
            uint32_t pause = (state >> 16) % 8;
            if (pause == 0) continue;  // a burst
            if (pause < 5)
                std::this_thread::yield();
            else
                std::this_thread::sleep_for(std::chrono::microseconds(pause * 20));
        }
    });
    std::vector<float> buffer(RecordColumns * RecordPacketLengthMin);
    uint32_t expected = 1;
    int64_t misordered = 0, timedOut = 0, sleeps = 0;
    const int fd = rec->wakeFd.load();
    while (expected <= total && timedOut < 5) {
        int32_t mask = 0, stamp = 0;
        if (RecordReadSlot(rec, buffer.data(), &mask, &stamp) >= 0) {
            RecordReadSlotRelease(rec);
            if (uint32_t(stamp) != expected || buffer[0] != float(expected)) ++misordered;
            expected = uint32_t(stamp) + 1;
            continue;
        }
        RecordConsumerSleeping(rec, true);
        if (!RecordReadSlotFull(rec)) {
            ++sleeps;
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 2000) == 0) {
                ++timedOut;
            } else {
                uint64_t count;
                ssize_t n = read(fd, &count, sizeof count);
                (void)n;
            }
        }
        RecordConsumerSleeping(rec, false);
    }
    done.store(true);
    producer.join();
    EXPECT_EQ(expected, total + 1);
    EXPECT_EQ(misordered, 0);
    EXPECT_EQ(timedOut, 0) << "waits that no wake-up ended, of " << sleeps;
    EXPECT_GT(sleeps, 100);
    RecordWakeClose(rec);
    rec->thread.handle.valid = false;
    RecordRingFree(rec);
    delete rec;
}

}  // namespace
