/*
 * Turns a text into a fixed-length vector without a model: words_of splits it into lower-cased
 * words, and embed hashes each word and each pair of neighbouring words to one slot, adding or
 * subtracting a weight there. invoke only wraps embed in a task, so the same text always gives the
 * same vector.
 */
#include "kolv_inference/em_invoker/em_invoker.hpp"

#include <cctype>
#include <cmath>
#include <functional>
#include <string_view>

#include "kolv_core/errors.hpp"

namespace kolv_inference::em_invoker {

namespace {

// Lower-cased runs of letters and digits; bytes of non-ASCII text count as word characters.
std::vector<std::string> words_of(const std::string& text) {
    std::vector<std::string> words;
    std::string current;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // Bytes at or above 0x80 count as word characters, so a multi-byte UTF-8 character never
        // splits a word.
        if (std::isalnum(byte) || byte >= 0x80) {
            current += static_cast<char>(std::tolower(byte));
        } else if (!current.empty()) {
            words.push_back(std::move(current));
            current.clear();
        }
    }
    // Keeps the last word when the text ends on a word character.
    if (!current.empty()) words.push_back(std::move(current));
    return words;
}

}  // namespace

HashingEMInvoker::HashingEMInvoker(std::size_t dimensions) : dimensions_(dimensions) {
    // Zero dimensions would make the `h % dimensions_` in embed divide by zero.
    if (dimensions_ == 0) throw kolv_core::InvalidArgumentError("dimensions must be positive", nullptr);
}

kolv_core::Task<Vector> HashingEMInvoker::invoke(std::string text) { co_return embed(text); }

Vector HashingEMInvoker::embed(const std::string& text) const {
    Vector vector(dimensions_, 0.0);
    const auto words = words_of(text);
    const std::hash<std::string_view> hash;
    const auto add = [&](std::string_view feature, double weight) {
        const std::size_t h = hash(feature);
        // The top bit of the hash picks the sign, so unrelated features that share a slot tend to
        // cancel rather than pile up. For example, with 256 dimensions a hash of 1000 lands in
        // slot 232.
        vector[h % dimensions_] += (h >> 63) ? -weight : weight;
    };
    for (std::size_t i = 0; i < words.size(); ++i) {
        add(words[i], 1.0);
        // For the words [x, y, z], this adds x, y and z at weight 1.0 and "x y" and "y z" at 0.5.
        if (i + 1 < words.size()) add(words[i] + " " + words[i + 1], 0.5);
    }
    return vector;
}

}  // namespace kolv_inference::em_invoker
