#pragma once

// The memory of one queue's events: blocks of one size, carved in order from
// large chunks and given back from any thread, with the allocator through
// which std::allocate_shared places an event and its reference counts in
// one of them. Events made one after the other lie side by side, so that a
// reader walking the queue walks memory in order.
//
// A block is taken only by the queue, under its lock; it comes back from
// whichever thread drops the event's last reference, which may be long after
// the queue is gone. The chunks therefore live until the queue and every
// block are gone.

#include <atomic>
#include <cstddef>
#include <new>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define M2_QUEUE_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define M2_QUEUE_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define M2_QUEUE_POISON(p, n) ((void)(p), (void)(n))
#define M2_QUEUE_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace orv::zeb::ps::queue::detail {

class EventBlocks {
public:
    /// Shared by the queue (one share) and by every block taken.
    static EventBlocks* make() { return new EventBlocks(); }

    /// A block of `bytes`, or nothing when the blocks have another size:
    /// the first request fixes it.
    void* take(std::size_t bytes) {
        if (size == 0) size = roundUp(bytes);
        if (roundUp(bytes) != size) return nullptr;
        if (!own) own = returned.exchange(nullptr, std::memory_order_acquire);
        void* block;
        if (own) {
            block = own;
            M2_QUEUE_UNPOISON(block, size);
            own = *static_cast<void**>(block);
        } else {
            if (cursor == limit) grow();
            block = cursor;
            cursor += size;
        }
        shares.fetch_add(1, std::memory_order_relaxed);
        return block;
    }

    /// Gives a block back, from any thread.
    void giveBack(void* block) noexcept {
        // Poisoned before it is published: once it is, the queue may take it.
        M2_QUEUE_POISON(static_cast<char*>(block) + sizeof(void*), size - sizeof(void*));
        void* head = returned.load(std::memory_order_relaxed);
        do {
            *static_cast<void**>(block) = head;
        } while (!returned.compare_exchange_weak(head, block, std::memory_order_release, std::memory_order_relaxed));
        release();
    }

    /// The block size fixed by the first request; 0 before it.
    std::size_t blockSize() const { return size; }

    /// The queue's share; the chunks go with the last share.
    void release() noexcept {
        if (shares.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
    }

    EventBlocks(EventBlocks const&) = delete;
    EventBlocks& operator=(EventBlocks const&) = delete;

private:
    EventBlocks() = default;
    ~EventBlocks() {
        for (char* chunk : chunks) {
            M2_QUEUE_UNPOISON(chunk, chunkBlocks * size);
            ::operator delete(chunk);
        }
    }

    static std::size_t roundUp(std::size_t bytes) {
        constexpr std::size_t align = alignof(std::max_align_t);
        return (bytes + align - 1) / align * align;
    }

    void grow() {
        chunks.reserve(chunks.size() + 1);
        char* const chunk = static_cast<char*>(::operator new(chunkBlocks * size));
        chunks.push_back(chunk);
        cursor = chunk;
        limit = chunk + chunkBlocks * size;
    }

    /// Blocks per chunk: a chunk of events is some tens of kilobytes.
    static constexpr std::size_t chunkBlocks = 512;

    std::size_t size = 0;
    /// Blocks given back and not yet taken, linked through their first
    /// word: pushed by any thread, taken all at once by the queue.
    std::atomic<void*> returned{nullptr};
    /// Blocks taken from `returned`, for the queue alone.
    void* own = nullptr;
    char* cursor = nullptr;
    char* limit = nullptr;
    std::vector<char*> chunks;
    /// The queue's share and one per block taken.
    std::atomic<std::size_t> shares{1};
};

/// Places what std::allocate_shared makes (an event with its reference
/// counts) in a block of the queue's; anything else, or when no blocks are
/// given, comes from the general-purpose allocator.
template <class U>
struct EventBlockAllocator {
    using value_type = U;

    explicit EventBlockAllocator(EventBlocks* b) noexcept : blocks(b) {}
    template <class V>
    EventBlockAllocator(EventBlockAllocator<V> const& other) noexcept : blocks(other.blocks) {}

    U* allocate(std::size_t n) {
        if (blocks && n == 1)
            if (void* block = blocks->take(sizeof(U))) return static_cast<U*>(block);
        return static_cast<U*>(::operator new(n * sizeof(U)));
    }

    void deallocate(U* p, std::size_t n) noexcept {
        if (blocks && n == 1 && blocks->blockSize() == roundedSize()) {
            blocks->giveBack(p);
            return;
        }
        ::operator delete(p);
    }

    static std::size_t roundedSize() {
        constexpr std::size_t align = alignof(std::max_align_t);
        return (sizeof(U) + align - 1) / align * align;
    }

    template <class V>
    bool operator==(EventBlockAllocator<V> const& other) const noexcept {
        return blocks == other.blocks;
    }
    template <class V>
    bool operator!=(EventBlockAllocator<V> const& other) const noexcept {
        return blocks != other.blocks;
    }

    EventBlocks* blocks;
};

}  // namespace orv::zeb::ps::queue::detail
