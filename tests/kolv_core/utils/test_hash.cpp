#include "kolv_core/utils/hash.hpp"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>

namespace {

using kolv_core::utils::hash_combine;
using kolv_core::utils::hash_text;
using kolv_core::utils::hash_word;

// Every byte of a text counts, whatever its place in the last, partial words.
TEST(Hash, EveryByteOfATextCounts) {
    for (std::size_t length = 1; length <= 40; ++length) {
        const std::string base(length, 'a');
        EXPECT_EQ(hash_text(base), hash_text(std::string(length, 'a')));
        std::unordered_set<std::size_t> seen{hash_text(base)};
        for (std::size_t place = 0; place < length; ++place) {
            std::string changed = base;
            changed[place] = 'b';
            EXPECT_TRUE(seen.insert(hash_text(changed)).second) << "length " << length << ", byte " << place;
        }
    }
    // Zero bytes past the end are not the same text.
    EXPECT_NE(hash_text(std::string("ab")), hash_text(std::string("ab\0", 3)));
}

TEST(Hash, CombiningIsOrderSensitiveAndWordsSpread) {
    EXPECT_NE(hash_combine(hash_word(1), hash_word(2)), hash_combine(hash_word(2), hash_word(1)));
    // Integers one bucket-count apart do not share low bits.
    std::unordered_set<std::size_t> low_bits;
    for (std::uint64_t k = 0; k < 512; ++k) low_bits.insert(hash_word((std::uint64_t{1} << 62) + (k << 20)) & 0xffff);
    EXPECT_GT(low_bits.size(), 500u);
}

}  // namespace
