#pragma once

// The memory of a client's request records, kept and reused by the client.

#include <algorithm>
#include <array>
#include <cstddef>
#include <memory>
#include <mutex>
#include <new>

namespace orv::zeb::opcua::detail {

/// Blocks of a few sizes, handed out again once given back. A record is
/// made on the caller's thread and mostly let go of on the thread that
/// receives its reply; through the process's allocator every such free
/// would reach into the arena of another thread, which under a stream of
/// requests makes that arena's lock the busiest thing around. Here a block
/// goes back to a list of this client's own, under a lock held for a few
/// instructions. At most `kept` blocks of each size are kept; blocks of a
/// size beyond the first few come from the allocator.
class RecordPool {
public:
    RecordPool() = default;
    RecordPool(RecordPool const&) = delete;
    RecordPool& operator=(RecordPool const&) = delete;
    ~RecordPool() {
        for (auto& shelf : shelves_) {
            while (shelf.top) {
                Block* const next = shelf.top->next;
                ::operator delete(shelf.top);
                shelf.top = next;
            }
        }
    }

    void* take(std::size_t size) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++inUse_;  // given back if the allocator fails
            for (auto& shelf : shelves_) {
                if (shelf.size == size && shelf.top) {
                    Block* const block = shelf.top;
                    shelf.top = block->next;
                    --shelf.count;
                    return block;
                }
                if (shelf.size == 0) {
                    shelf.size = size;  // a new size gets the first free shelf
                    break;
                }
                if (shelf.size == size) break;
            }
        }
        try {
            return ::operator new(std::max(size, sizeof(Block)));
        } catch (...) {
            std::lock_guard<std::mutex> lock(mutex_);
            --inUse_;
            throw;
        }
    }

    void give(void* memory, std::size_t size) noexcept {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            --inUse_;
            for (auto& shelf : shelves_) {
                if (shelf.size != size) continue;
                if (shelf.count == kept) break;
                auto* const block = static_cast<Block*>(memory);
                block->next = shelf.top;
                shelf.top = block;
                ++shelf.count;
                return;
            }
        }
        ::operator delete(memory);
    }

    /// Blocks handed out and not given back: the memory of the records
    /// that still exist, or that something still holds on to.
    std::size_t inUse() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return inUse_;
    }

    static constexpr std::size_t kept = 1024;

private:
    struct Block {
        Block* next;
    };
    struct Shelf {
        std::size_t size = 0;  // 0: not used yet
        Block* top = nullptr;
        std::size_t count = 0;
    };

    mutable std::mutex mutex_;
    std::array<Shelf, 4> shelves_;
    std::size_t inUse_ = 0;
};

/// An allocator drawing on a RecordPool, for std::allocate_shared: the
/// record and its control block are one block, which keeps the pool alive
/// for as long as it exists (a weak reference to the record may outlive
/// the client).
template <class T>
struct PoolAllocator {
    using value_type = T;

    explicit PoolAllocator(std::shared_ptr<RecordPool> p) noexcept : pool(std::move(p)) {}
    template <class U>
    PoolAllocator(PoolAllocator<U> const& other) noexcept : pool(other.pool) {}

    T* allocate(std::size_t n) { return static_cast<T*>(pool->take(n * sizeof(T))); }
    void deallocate(T* p, std::size_t n) noexcept { pool->give(p, n * sizeof(T)); }

    template <class U>
    bool operator==(PoolAllocator<U> const& other) const noexcept {
        return pool == other.pool;
    }
    template <class U>
    bool operator!=(PoolAllocator<U> const& other) const noexcept {
        return pool != other.pool;
    }

    std::shared_ptr<RecordPool> pool;
};

}  // namespace orv::zeb::opcua::detail
