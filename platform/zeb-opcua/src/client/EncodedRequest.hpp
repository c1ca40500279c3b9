#pragma once

// A request kept in its binary encoding, in memory the client reuses, until
// the thread that hands requests to open62541 takes it.

#include <atomic>
#include <cstddef>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include <open62541/types.h>

#include "RecordPool.hpp"

namespace orv::zeb::opcua::detail {

/// Where a client's encoded requests are kept: the buffers it reuses, and
/// how many bytes its encodings hold now (part of what the client keeps for
/// its server, which is bounded).
struct EncodingStore {
    RecordPool buffers;
    std::atomic<std::size_t> held{0};
};

/// A caller that does not wait for its request to be sent cannot leave it
/// as the view of its own items. A deep copy would be made of many blocks on
/// the caller's thread and freed on the sending one; the encoding is one
/// block, from the client's own buffers, written and read without any
/// allocation but the decoded request's, which the sending thread makes and
/// frees itself.
class EncodedRequest {
public:
    EncodedRequest() = default;
    EncodedRequest(EncodedRequest&& other) noexcept
        : store_(std::move(other.store_)),
          data_(std::exchange(other.data_, nullptr)),
          size_(other.size_),
          capacity_(other.capacity_) {}
    EncodedRequest& operator=(EncodedRequest&& other) noexcept {
        if (this != &other) {
            release();
            store_ = std::move(other.store_);
            data_ = std::exchange(other.data_, nullptr);
            size_ = other.size_;
            capacity_ = other.capacity_;
        }
        return *this;
    }
    EncodedRequest(EncodedRequest const&) = delete;
    EncodedRequest& operator=(EncodedRequest const&) = delete;
    ~EncodedRequest() { release(); }

    /// `request` of `type`, encoded into a buffer of `store`.
    static EncodedRequest of(void const* request, UA_DataType const* type, std::shared_ptr<EncodingStore> store) {
        EncodedRequest encoded;
        encoded.size_ = UA_calcSizeBinary(request, type);
        encoded.capacity_ = sizeClass(encoded.size_);
        encoded.data_ = static_cast<UA_Byte*>(encoded.capacity_ ? store->buffers.take(encoded.capacity_)
                                                                : ::operator new(encoded.size_));
        store->held.fetch_add(encoded.size_, std::memory_order_relaxed);
        encoded.store_ = std::move(store);
        UA_ByteString out{encoded.size_, encoded.data_};
        if (UA_encodeBinary(request, type, &out) != UA_STATUSCODE_GOOD)
            throw std::runtime_error(std::string("cannot encode an OPC UA ") + type->typeName);
        return encoded;
    }

    /// Throws what of() would, without keeping a copy: for a request handed
    /// to open62541 from its caller's items, which open62541 would
    /// otherwise find it cannot encode only once it is on the connection.
    /// Each thread keeps a buffer for it, as large as the largest request it
    /// has checked up to the largest size of the client's buffers; a larger
    /// request gets one of its own, let go of at once: a caller thread that
    /// once sent a large request does not keep that much for good.
    /// Returns the size of the encoding.
    static std::size_t check(void const* request, UA_DataType const* type) {
        thread_local std::unique_ptr<UA_Byte[]> scratch;
        thread_local std::size_t capacity = 0;
        std::size_t const size = UA_calcSizeBinary(request, type);
        std::unique_ptr<UA_Byte[]> large;
        UA_Byte* target = scratch.get();
        if (size > largestKept) {
            large.reset(new UA_Byte[size]);
            target = large.get();
        } else if (size > capacity) {
            scratch.reset(new UA_Byte[size]);
            capacity = size;
            target = scratch.get();
        }
        UA_ByteString out{size, target};
        if (UA_encodeBinary(request, type, &out) != UA_STATUSCODE_GOOD)
            throw std::runtime_error(std::string("cannot encode an OPC UA ") + type->typeName);
        return size;
    }

    explicit operator bool() const { return data_ != nullptr; }
    std::size_t size() const { return data_ ? size_ : 0; }

    /// Decodes the request into `target`, uninitialised memory of the
    /// type's size; its owner clears it.
    UA_StatusCode decodeInto(void* target, UA_DataType const* type) const {
        UA_ByteString const in{size_, data_};
        return UA_decodeBinary(&in, target, type, nullptr);
    }

    /// Gives the buffer back.
    void release() noexcept {
        if (!data_) return;
        if (capacity_)
            store_->buffers.give(data_, capacity_);
        else
            ::operator delete(data_);
        data_ = nullptr;
        store_->held.fetch_sub(size_, std::memory_order_relaxed);
        store_.reset();
    }

private:
    // Buffers of a few sizes are kept; larger ones (0) come from the
    // allocator each time.
    static constexpr std::size_t largestKept = 16384;
    static std::size_t sizeClass(std::size_t size) {
        for (std::size_t c : {std::size_t{256}, std::size_t{1024}, std::size_t{4096}, largestKept})
            if (size <= c) return c;
        return 0;
    }

    std::shared_ptr<EncodingStore> store_;
    UA_Byte* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

}  // namespace orv::zeb::opcua::detail
