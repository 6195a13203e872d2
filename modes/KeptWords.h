// The words a command handler writes for one request, each with the value it
// had before: when the request is answered 0 (its post not taken, whatever
// gave the wait up) the handler puts them all back, so that a refused request
// leaves nothing in the record for a later post to carry in, and a read-back
// shows what is in force.
//
// Call Store (or Keep before a write of one's own) under the mailbox lock;
// PutBack under the same lock, before the consumer can take the mailbox
// again. A word written twice is kept twice and put back in reverse order,
// so it ends at its value before the first write.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <type_traits>

class KeptWords {
public:
    template <typename T>
    void Keep(std::atomic<T>* word) {
        static_assert(sizeof(T) <= sizeof(uint64_t) && std::is_trivially_copyable_v<T>);
        if (count_ >= Capacity) return;  // never: Capacity covers the largest request
        Entry& e = entries_[count_++];
        e.word = word;
        const T old = word->load(std::memory_order_relaxed);
        e.old = 0;
        std::memcpy(&e.old, &old, sizeof(T));
        e.restore = [](void* w, uint64_t bits) {
            T v;
            std::memcpy(&v, &bits, sizeof(T));
            static_cast<std::atomic<T>*>(w)->store(v, std::memory_order_relaxed);
        };
    }
    template <typename T, typename V>
    void Store(std::atomic<T>* word, V value) {
        Keep(word);
        word->store(T(value), std::memory_order_relaxed);
    }
    // Every kept word back to its value before this request.
    void PutBack() {
        while (count_ > 0) {
            Entry& e = entries_[--count_];
            e.restore(e.word, e.old);
        }
    }
    // Forget the kept values (the request was taken).
    void Clear() { count_ = 0; }
    int Count() const { return count_; }

    // The largest request: the sine channel set-up (4 + 3 x 4 + 3 x 32 words).
    static constexpr int Capacity = 128;

private:
    struct Entry {
        void* word;
        uint64_t old;
        void (*restore)(void*, uint64_t);
    };
    Entry entries_[Capacity];
    int count_ = 0;
};
