#include "kolv_core/utils/merger_method.hpp"

#include <algorithm>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "kolv_core/errors.hpp"

namespace {

using kolv_core::List;
using kolv_core::Value;
using kolv_core::utils::MergerMethod;

List texts(const std::vector<std::string>& items) {
    List list;
    for (const std::string& item : items) list.emplace_back(item);
    return list;
}

TEST(MergerMethodTest, ConcatenateJoinsWithTheDelimiterInOrder) {
    const auto concatenate = MergerMethod::concatenate();
    List ids = texts({"a1", "a2", "b"});
    EXPECT_EQ(concatenate(ids), "a1-a2-b");
    List one = texts({"x"});
    EXPECT_EQ(concatenate(one), "x");
    List none;
    EXPECT_EQ(concatenate(none), "");
}

struct OverlapCase {
    std::vector<std::string> inputs;
    std::string expected;
    friend void PrintTo(const OverlapCase& c, std::ostream* os) {
        *os << c.inputs.size() << " texts -> \"" << c.expected << '"';
    }
};

class MergeOverlappingStringsTest : public ::testing::TestWithParam<OverlapCase> {};

TEST_P(MergeOverlappingStringsTest, WritesASharedRunOnce) {
    List list = texts(GetParam().inputs);
    EXPECT_EQ(MergerMethod::merge_overlapping_strings()(list), GetParam().expected);
    const std::vector<std::string_view> views(GetParam().inputs.begin(), GetParam().inputs.end());
    EXPECT_EQ(MergerMethod::merge_overlapping(views), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MergeOverlappingStringsTest,
    ::testing::Values(
        OverlapCase{{}, ""}, OverlapCase{{"only one"}, "only one"},
        // A chunk splitter's overlap is written once.
        OverlapCase{{"The quick brown fox jumps", "brown fox jumps over the dog"},
                    "The quick brown fox jumps over the dog"},
        // Exactly the minimum (8 code points) counts; one less does not.
        OverlapCase{{"abc12345678", "12345678xyz"}, "abc12345678xyz"},
        OverlapCase{{"abc1234567", "1234567xyz"}, "abc12345671234567xyz"},
        // One shared letter, or a short word, is chance: the texts are joined as they are.
        OverlapCase{{"apple", "elephant"}, "appleelephant"},
        OverlapCase{{"in the", "the end"}, "in thethe end"},
        // Without overlap nothing is put between the texts, so adjacent splits rejoin exactly.
        OverlapCase{{"Hello world. ", "This is next."}, "Hello world. This is next."},
        // The longest shared run wins over a shorter one.
        OverlapCase{{"xx abababababab", "abababababab yy"}, "xx abababababab yy"},
        // A next text wholly repeated at the end adds nothing; a previous text wholly repeated at
        // the start of the next is replaced by it.
        OverlapCase{{"prefix 0123456789", "0123456789"}, "prefix 0123456789"},
        OverlapCase{{"0123456789", "0123456789 suffix"}, "0123456789 suffix"},
        // The minimum counts code points, not bytes: 4 two-byte letters are too short.
        OverlapCase{{"x \xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9 y"},
                    "x \xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9 y"},
        OverlapCase{{"a \xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9",
                     "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9 b"},
                    "a \xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9 b"},
        // Empty texts add nothing and break no chain of overlaps.
        OverlapCase{{"", "first part 12345", "", "part 12345 second"}, "first part 12345 second"},
        // Three pieces, each overlapping the next.
        OverlapCase{{"one two three four", "three four five six", "five six seven"},
                    "one two three four five six seven"}));

// The plain search for the longest shared run, on two texts.
std::string plain_merge(const std::string& first, const std::string& next) {
    for (std::size_t k = std::min(first.size(), next.size()); k >= MergerMethod::MIN_OVERLAP; --k) {
        if (first.compare(first.size() - k, k, next, 0, k) == 0) return first + next.substr(k);
    }
    return first + next;
}

TEST(MergerMethodTest, AgreesWithThePlainSearchOnRandomTexts) {
    std::mt19937 random(7);
    auto random_text = [&random] {
        std::string text(random() % 24, 'a');
        for (char& c : text) c = static_cast<char>('a' + random() % 2);
        return text;
    };
    const auto merge = MergerMethod::merge_overlapping_strings();
    for (int round = 0; round < 20000; ++round) {
        const std::string first = random_text();
        const std::string next = random_text();
        List list = texts({first, next});
        ASSERT_EQ(merge(list), plain_merge(first, next)) << first << " + " << next;
    }
}

TEST(MergerMethodTest, RecognisesOnlyTheOverlapMerger) {
    EXPECT_TRUE(MergerMethod::is_merge_overlapping_strings(MergerMethod::merge_overlapping_strings()));
    EXPECT_FALSE(MergerMethod::is_merge_overlapping_strings(MergerMethod::concatenate()));
    EXPECT_FALSE(MergerMethod::is_merge_overlapping_strings(kolv_core::utils::MergerFunc{}));
    EXPECT_FALSE(MergerMethod::is_merge_overlapping_strings([](List&) { return std::string("x"); }));
}

TEST(MergerMethodTest, ItemsThatAreNotTextsAreATypeError) {
    List mixed{Value("a"), Value(1)};
    EXPECT_THROW(MergerMethod::concatenate()(mixed), kolv_core::TypeError);
    EXPECT_THROW(MergerMethod::merge_overlapping_strings()(mixed), kolv_core::TypeError);
}

}  // namespace
