#include "kolv_core/utils/merger_method.hpp"

#include <algorithm>
#include <random>
#include <string>
#include <string_view>
#include <utility>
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

// Short texts over two letters share runs everywhere; long ones over more letters take the search
// through whole blocks of starts and past chance candidates.
TEST(MergerMethodTest, AgreesWithThePlainSearchOnRandomTexts) {
    struct Shape {
        std::size_t letters;
        std::size_t longest;
    };
    std::mt19937 random(7);
    const auto merge = MergerMethod::merge_overlapping_strings();
    for (const Shape shape : {Shape{2, 24}, Shape{2, 200}, Shape{4, 120}, Shape{26, 300}}) {
        auto random_text = [&random, shape] {
            std::string text(random() % shape.longest, 'a');
            for (char& c : text) c = static_cast<char>('a' + random() % shape.letters);
            return text;
        };
        for (int round = 0; round < 5000; ++round) {
            std::string first = random_text();
            std::string next = random_text();
            // Often make `next` begin with an end of `first`, as overlapping chunks do.
            if (round % 2 == 0 && !first.empty()) next.insert(0, first.substr(random() % first.size()));
            List list = texts({first, next});
            ASSERT_EQ(merge(list), plain_merge(first, next)) << first << " + " << next;
        }
    }
}

// Texts where nearly every start is a candidate and each fails late: the answer stays that of the
// plain search.
TEST(MergerMethodTest, RepetitiveTextsKeepTheLongestRun) {
    const std::string run(300, 'a');
    for (const auto& [first, next] : std::vector<std::pair<std::string, std::string>>{
             {run, run.substr(150) + "b" + run.substr(150)},
             {run + "b", run.substr(100) + "b" + run},
             {"ab" + run, run + "ab"},
         }) {
        List list = texts({first, next});
        EXPECT_EQ(MergerMethod::merge_overlapping_strings()(list), plain_merge(first, next));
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
