/*
 * Tests orv::zeb::shared_vector, a reference-counted buffer seen through an offset, an element
 * count and a capacity. It also tests freeze and thaw, which turn a mutable-element vector into a
 * const-element one and back. Copies share one buffer. freeze demands sole ownership and throws
 * otherwise. thaw reuses a buffer it owns alone and copies a shared one. A parameter table covers
 * when resize keeps the buffer and when it moves to a new one.
 */
#include <zeb/shared_vector.hpp>

#include <gtest/gtest.h>

#include <ostream>
#include <stdexcept>
#include <vector>

#include <case_names.hpp>

namespace {

using orv::zeb::freeze;
using orv::zeb::shared_vector;
using orv::zeb::thaw;

shared_vector<double const> makeFrozen(std::vector<double> const& values) {
    // Copies the range into a new buffer whose only owner is the returned vector.
    return shared_vector<double const>(values.begin(), values.end());
}

TEST(SharedVector, CopyingSharesTheBufferWithoutCopyingElements) {
    auto const a = makeFrozen({1.0, 2.0, 3.0});
    // Copying adds an owner of the same buffer: same data pointer, use count 2, no element copied.
    shared_vector<double const> const b = a;  // NOLINT(performance-unnecessary-copy-initialization)
    EXPECT_EQ(a.data(), b.data());
    EXPECT_EQ(a.use_count(), 2);
    EXPECT_FALSE(a.unique());
    EXPECT_EQ(b.size(), 3u);
    EXPECT_EQ(b[2], 3.0);
}

TEST(SharedVector, MovingTransfersTheBufferAndEmptiesTheSource) {
    auto a = makeFrozen({1.0, 2.0});
    auto const* data = a.data();
    shared_vector<double const> b = std::move(a);
    EXPECT_EQ(b.data(), data);
    EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move)
    // The moved-from vector keeps nothing: no buffer, no elements, capacity 0.
    EXPECT_EQ(a.data(), nullptr);
    EXPECT_EQ(a.capacity(), 0u);
    EXPECT_TRUE(b.unique());
}

TEST(SharedVector, DefaultIsEmptyWithoutBuffer) {
    shared_vector<int const> v;
    EXPECT_TRUE(v.empty());
    EXPECT_EQ(v.data(), nullptr);
    // A vector with no buffer has use count 0 yet counts as unique, since no other owner shares
    // anything with it.
    EXPECT_EQ(v.use_count(), 0);
    EXPECT_TRUE(v.unique());
    EXPECT_EQ(v.begin(), v.end());
}

TEST(SharedVector, FreezeOfAUniqueBufferKeepsItAndEmptiesTheSource) {
    shared_vector<float> w{1.f, 2.f, 3.f};
    auto const* data = w.data();
    // freeze takes an rvalue; with a single owner the buffer passes to the const-element vector
    // with no copy.
    auto r = freeze(std::move(w));
    EXPECT_EQ(r.data(), data);
    EXPECT_EQ(r.size(), 3u);
    EXPECT_TRUE(r.unique());
    EXPECT_TRUE(w.empty());  // NOLINT(bugprone-use-after-move)
}

TEST(SharedVector, FreezeOfASharedBufferIsRefusedAndLeavesTheSourceAlone) {
    shared_vector<float> w{1.f, 2.f};
    shared_vector<float> const other = w;
    try {
        // `other` still shares the buffer, so freeze throws std::runtime_error with exactly this
        // message.
        auto r = freeze(std::move(w));
        FAIL() << "freeze of a shared buffer succeeded";
    } catch (std::runtime_error const& e) {
        EXPECT_STREQ(e.what(), "Can't freeze non-unique vector");
    }
    // After the refused freeze, `w` still holds its two elements on the shared buffer.
    EXPECT_EQ(w.size(), 2u);
    EXPECT_EQ(w.data(), other.data());
}

TEST(SharedVector, ThawOfAUniqueBufferCopiesNothing) {
    auto r = makeFrozen({4.0, 5.0});
    auto const* data = r.data();
    auto w = thaw(std::move(r));
    EXPECT_EQ(w.data(), data);
    EXPECT_TRUE(r.empty());  // NOLINT(bugprone-use-after-move)
}

TEST(SharedVector, ThawOfASharedBufferCopiesSoOtherOwnersNeverSeeAChange) {
    shared_vector<int> big{0, 1, 2, 3, 4, 5, 6, 7};
    // Shrinking to 3 leaves capacity at 8, so the test can see whether thaw's copy keeps the
    // capacity.
    big.resize(3);  // capacity stays 8
    auto frozen = freeze(std::move(big));
    shared_vector<int const> const kept = frozen;

    // `kept` still shares the buffer, so thaw copies. The copy starts at offset 0, keeps capacity
    // 8, and holds only the 3 viewed elements.
    auto w = thaw(std::move(frozen));
    EXPECT_NE(w.data(), kept.data());
    EXPECT_EQ(w.dataOffset(), 0u);
    EXPECT_EQ(w.capacity(), 8u);
    ASSERT_EQ(w.size(), 3u);
    // Writing through the thawed copy must not reach the buffer that `kept` still owns.
    w[0] = 42;
    EXPECT_EQ(kept[0], 0);
    EXPECT_EQ(w[0], 42);
    EXPECT_EQ(w[2], 2);
}

TEST(SharedVector, ThawThenFreezeRoundTripKeepsContents) {
    auto r = makeFrozen({1.0, 2.0, 3.0});
    auto w = thaw(std::move(r));
    w[1] = 20.0;
    auto back = freeze(std::move(w));
    // `back` and the new vector have different buffers, so operator== must compare elements.
    EXPECT_EQ(back, makeFrozen({1.0, 20.0, 3.0}));
}

struct ResizeCase {
    char const* name;
    std::size_t initial;    // elements and capacity at start
    std::size_t firstResize;
    bool shared;            // another handle shares the buffer at the second resize
    std::size_t secondResize;
    bool sameBuffer;        // the second resize keeps the buffer
    std::size_t capacity;   // capacity after the second resize
};

void PrintTo(ResizeCase const& c, std::ostream* os) {
    *os << c.initial << " elements, resized to " << c.firstResize << (c.shared ? ", shared" : "") << ", then to "
        << c.secondResize << ": " << (c.sameBuffer ? "same" : "new") << " buffer of capacity " << c.capacity;
}

class SharedVectorResize : public ::testing::TestWithParam<ResizeCase> {};

TEST_P(SharedVectorResize, KeepsOrReplacesTheBufferAsTheRulesSay) {
    auto const& c = GetParam();
    shared_vector<int> w(c.initial);
    // Values 1..initial make the kept elements recognisable, while new elements must read 0.
    for (std::size_t i = 0; i < c.initial; ++i) w[i] = static_cast<int>(i + 1);
    w.resize(c.firstResize);
    shared_vector<int> other;
    // In shared cases `other` becomes a second owner of the buffer before the second resize.
    if (c.shared) other = w;
    auto const* before = w.data();

    w.resize(c.secondResize);

    EXPECT_EQ(w.size(), c.secondResize);
    EXPECT_EQ(w.capacity(), c.capacity);
    // The pointer comparison is skipped for a resize to zero or when there was no buffer before.
    if (c.secondResize != 0 && before != nullptr) {
        EXPECT_EQ(w.data() == before, c.sameBuffer);
    }
    // Kept elements keep their values; new ones are zero.
    for (std::size_t i = 0; i < c.secondResize; ++i) {
        // Take RegrowWithinCapacityInPlaceZeroesNewElements (6, then 3, then 6). Indices 0-2
        // expect 1, 2, 3. Indices 3-5 expect 0, even though the buffer once held 4, 5, 6 there.
        int const expected = i < std::min(c.firstResize, c.initial) ? static_cast<int>(i + 1) : 0;
        EXPECT_EQ(w[i], expected) << "element " << i;
    }
    if (c.shared) {
        // The other owner sees its elements unchanged.
        ASSERT_EQ(other.size(), c.firstResize);
        // The other owner must still see its firstResize elements, with their original values.
        for (std::size_t i = 0; i < std::min(c.firstResize, c.initial); ++i) {
            EXPECT_EQ(other[i], static_cast<int>(i + 1));
        }
    }
}

// Rows read: name, initial, firstResize, shared, secondResize, sameBuffer, capacity. Growing from
// 6 to 62 gives a new buffer of capacity 62. Shrinking a shared buffer copies into a new one that
// keeps capacity 6. Resizing to the same count is left alone even when shared. Resizing to zero
// keeps capacity 6.
INSTANTIATE_TEST_SUITE_P(
    Rules, SharedVectorResize,
    ::testing::Values(ResizeCase{"ShrinkInPlace", 6, 6, false, 3, true, 6},
                      ResizeCase{"RegrowWithinCapacityInPlaceZeroesNewElements", 6, 3, false, 6, true, 6},
                      ResizeCase{"GrowBeyondCapacityReallocates", 6, 6, false, 62, false, 62},
                      ResizeCase{"SharedBufferIsNeverResizedInPlace", 6, 6, true, 3, false, 6},
                      ResizeCase{"SameCountChangesNothingEvenWhenShared", 6, 6, true, 6, true, 6},
                      ResizeCase{"ToZeroKeepsTheCapacity", 6, 6, false, 0, true, 6}),
    m2test::CaseName());

TEST(SharedVector, SwapExchangesBufferOffsetCountAndCapacity) {
    shared_vector<int> a{1, 2, 3};
    // `a` becomes two elements with capacity 3, so the swap can show that size and capacity travel
    // separately.
    a.resize(2);
    shared_vector<int> b{9};
    auto const* da = a.data();
    auto const* db = b.data();
    a.swap(b);
    EXPECT_EQ(a.data(), db);
    EXPECT_EQ(b.data(), da);
    EXPECT_EQ(a.size(), 1u);
    EXPECT_EQ(b.size(), 2u);
    EXPECT_EQ(b.capacity(), 3u);
    // Swapping moves no reference, so each buffer still has a single owner.
    EXPECT_EQ(a.use_count(), 1);
}

TEST(SharedVector, BufferLivesUntilItsLastOwnerGoes) {
    auto r = shared_vector<int const>{1, 2};
    shared_vector<int const> const copy = r;
    // clear drops only r's reference. `copy` becomes the sole owner, and its elements stay
    // readable.
    r.clear();
    EXPECT_EQ(r.data(), nullptr);
    EXPECT_EQ(copy.use_count(), 1);
    EXPECT_EQ(copy[1], 2);
}

}  // namespace
