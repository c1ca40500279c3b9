// The memory a client keeps for its requests: their records, their
// encodings, and what their futures hold once settled.

#include "../../platform/zeb-opcua/src/client/RecordPool.hpp"

#include "../../platform/zeb-opcua/src/client/EncodedRequest.hpp"
#include "../../platform/zeb-opcua/src/client/Pending.hpp"

#include <gtest/gtest.h>

#include <malloc.h>

#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using orv::zeb::opcua::detail::asBoostException;
using orv::zeb::opcua::detail::EncodedRequest;
using orv::zeb::opcua::detail::Pending;
using orv::zeb::opcua::detail::PendingOf;
using orv::zeb::opcua::detail::PoolAllocator;
using orv::zeb::opcua::detail::RecordPool;

TEST(RecordPool, ABlockGivenBackIsHandedOutAgainForItsOwnSizeOnly) {
    RecordPool pool;
    void* const small = pool.take(64);
    void* const large = pool.take(256);
    pool.give(small, 64);
    pool.give(large, 256);
    EXPECT_EQ(pool.take(256), large);
    EXPECT_EQ(pool.take(64), small);
    void* const another = pool.take(64);
    EXPECT_NE(another, small) << "handed out twice";
    pool.give(another, 64);
    pool.give(small, 64);
    pool.give(large, 256);
}

TEST(RecordPool, KeepsABoundedNumberOfBlocks) {
    RecordPool pool;
    std::vector<void*> blocks;
    for (std::size_t i = 0; i < RecordPool::kept + 10; ++i) blocks.push_back(pool.take(48));
    for (void* b : blocks) pool.give(b, 48);  // the last ten go back to the allocator
    std::set<void*> again;
    for (std::size_t i = 0; i < RecordPool::kept; ++i) again.insert(pool.take(48));
    EXPECT_EQ(again, std::set<void*>(blocks.begin(), blocks.begin() + RecordPool::kept));
    for (void* b : again) pool.give(b, 48);
}

TEST(RecordPool, ARecordKeepsItsPoolAliveToTheEnd) {
    auto pool = std::make_shared<RecordPool>();
    auto record = std::allocate_shared<int>(PoolAllocator<int>(pool), 7);
    std::weak_ptr<int> const weak = record;
    pool.reset();
    record.reset();  // the control block stays, and with it the pool
    EXPECT_TRUE(weak.expired());
    auto again = std::allocate_shared<int>(PoolAllocator<int>(std::make_shared<RecordPool>()), 8);
    EXPECT_EQ(*again, 8);
}

TEST(RecordPool, CountsTheBlocksHandedOutAndNotGivenBack) {
    RecordPool pool;
    std::vector<std::size_t> const sizes{48, 64, 96, 128, 160};  // the last beyond the kept sizes
    std::vector<void*> blocks;
    for (std::size_t size : sizes) blocks.push_back(pool.take(size));
    EXPECT_EQ(pool.inUse(), sizes.size());
    for (std::size_t i = 0; i < sizes.size(); ++i) pool.give(blocks[i], sizes[i]);
    EXPECT_EQ(pool.inUse(), 0u);
    pool.give(pool.take(48), 48);  // handed out again from the shelf
    EXPECT_EQ(pool.inUse(), 0u);
}

// What a request's future holds once it is settled: a caller may keep it
// long after. The future carries a hook with a weak reference to its record,
// by which the caller that waits on it drives the client (the client's own
// does so); the record and its reference counts are one block of the pool.
using CallRecord = PendingOf<UA_CallResponse>;

struct DrivingHook {
    using result_type = void;
    std::weak_ptr<Pending> record;
    void operator()(decltype(CallRecord::promise)&) const {}
};

TEST(RecordPool, ASettledRequestsFutureKeptByItsCallerHoldsNoneOfItsRecord) {
    struct Settlement {
        char const* name;
        std::function<void(CallRecord&)> settle;
        bool answered;
    };
    std::vector<Settlement> const settlements{
        {"a reply",
         [](CallRecord& r) {
             r.response = UA_new(r.responseType);
             r.complete();
         },
         true},
        {"a reply that stands for a failure",
         [](CallRecord& r) {
             r.response = UA_new(r.responseType);
             r.failure = UA_STATUSCODE_BADTIMEOUT;
             r.complete();
         },
         false},
        {"a failure", [](CallRecord& r) { r.fail(asBoostException(std::runtime_error("closed"))); }, false},
    };
    for (auto const& s : settlements) {
        auto pool = std::make_shared<RecordPool>();
        auto record = std::allocate_shared<CallRecord>(PoolAllocator<CallRecord>(pool));
        record->what = "call";
        record->requestType = &UA_TYPES[UA_TYPES_CALLREQUEST];
        record->responseType = &UA_TYPES[UA_TYPES_CALLRESPONSE];
        record->promise.set_wait_callback(DrivingHook{record});
        auto future = record->promise.get_future();
        s.settle(*record);
        record.reset();  // the client lets go of it
        EXPECT_EQ(pool->inUse(), 0u) << "the future of a request settled by " << s.name << " holds its record";
        ASSERT_TRUE(future.is_ready()) << s.name;
        if (s.answered)
            EXPECT_NO_THROW(future.get()) << s.name;
        else
            EXPECT_ANY_THROW(future.get()) << s.name;
    }
}

// Bytes allocated and not freed, in the whole process.
std::size_t liveHeap() {
    struct mallinfo2 const m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

TEST(RecordPool, ACallerThreadKeepsNoBufferOfTheSizeOfALargeRequestItSent) {
    // A write of a large value, checked for whether it can be encoded as
    // the request of a caller that waits for it is.
    std::vector<UA_Byte> data(std::size_t{4} << 20, 0x5a);
    UA_WriteValue value;
    UA_WriteValue_init(&value);
    value.nodeId = UA_NODEID_STRING(1, const_cast<char*>("M2ByteStringValue0"));
    value.attributeId = UA_ATTRIBUTEID_VALUE;
    UA_ByteString bytes{data.size(), data.data()};
    UA_Variant_setScalar(&value.value.value, &bytes, &UA_TYPES[UA_TYPES_BYTESTRING]);
    value.value.hasValue = true;
    UA_WriteRequest request;
    UA_WriteRequest_init(&request);
    request.nodesToWrite = &value;
    request.nodesToWriteSize = 1;

    std::size_t kept = 0;
    std::thread caller([&] {
        std::size_t const before = liveHeap();
        EncodedRequest::check(&request, &UA_TYPES[UA_TYPES_WRITEREQUEST]);
        std::size_t const after = liveHeap();
        kept = after > before ? after - before : 0;
    });
    caller.join();
    EXPECT_LT(kept, data.size() / 4);
}

}  // namespace
