// The memory a client keeps for its request records.

#include "../../platform/zeb-opcua/src/client/RecordPool.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <vector>

namespace {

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

}  // namespace
