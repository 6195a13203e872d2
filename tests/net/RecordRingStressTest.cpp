// The record ring under its three real actors at once: an I/O thread that
// starts over and over (each start a new packet geometry) and puts packets, the
// data server's consumer, and the main thread sending stop-and-discard and
// set-up commands. Whatever the interleaving, the host must never get a packet
// read with another geometry's length, nor a record older than one it already
// has.
#include <gtest/gtest.h>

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

}  // namespace
