#include "kolv_inference/cross_encoder/sentencepiece_tokenizer.hpp"

#include <algorithm>

#include <sentencepiece_processor.h>

#include "kolv_core/errors.hpp"
#include "kolv_inference/cross_encoder/model_file.hpp"

namespace kolv_inference::cross_encoder {

namespace {

// SentencePiece's mark of a blank: U+2581.
constexpr std::string_view kBlankMark = "\xe2\x96\x81";

// Where a text is cut before it is encoded: its end, a blank (the pieces before it are those of the
// whole text), or the end of the first bytes of a very long word.
struct Cut {
    enum class At { End, Blank, LongWord };
    std::size_t end = 0;
    At at = At::End;
};

// Moves `pos` back to the start of the UTF-8 character it falls in.
std::size_t character_start(std::string_view text, std::size_t pos) {
    for (int back = 0; back < 3 && pos > 0 && pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80;
         ++back) {
        --pos;
    }
    return pos;
}

}  // namespace

struct SentencePieceTokenizer::Impl {
    sentencepiece::SentencePieceProcessor processor;
    // No piece holds a blank past its start, so a text cut before a blank keeps its pieces.
    bool blanks_start_pieces = true;
    std::size_t longest_piece = 1;

    std::vector<TokenId> encode_all(std::string_view text) const;
    Cut cut(std::string_view text, std::size_t reach, std::size_t longest_word) const;
};

SentencePieceTokenizer::SentencePieceTokenizer(const std::filesystem::path& model_file)
    : impl_(std::make_unique<Impl>()) {
    const std::string model = read_model_file(model_file, "SentencePiece model");
    const auto status = impl_->processor.LoadFromSerializedProto(model);
    if (!status.ok()) {
        throw kolv_core::InvalidArgumentError(
            "Cannot load the SentencePiece model " + model_file.string() + ": " + status.ToString(), nullptr);
    }
    for (int id = 0; id < impl_->processor.GetPieceSize(); ++id) {
        const std::string& piece = impl_->processor.IdToPiece(id);
        impl_->longest_piece = std::max(impl_->longest_piece, piece.size());
        const std::size_t rest = std::min(piece.size(), piece.rfind(kBlankMark, 0) == 0 ? kBlankMark.size() : std::size_t{1});
        if (piece.find(kBlankMark, rest) != std::string::npos || piece.find(' ', rest) != std::string::npos) {
            impl_->blanks_start_pieces = false;
        }
    }
}

SentencePieceTokenizer::~SentencePieceTokenizer() = default;
SentencePieceTokenizer::SentencePieceTokenizer(SentencePieceTokenizer&&) noexcept = default;

std::vector<std::string> SentencePieceTokenizer::tokenize(std::string_view text) const {
    std::vector<std::string> pieces;
    const auto status = impl_->processor.Encode(text, &pieces);
    if (!status.ok()) throw kolv_core::RuntimeError("SentencePiece failed: " + status.ToString(), nullptr);
    return pieces;
}

std::vector<TokenId> SentencePieceTokenizer::Impl::encode_all(std::string_view text) const {
    std::vector<int> ids;
    const auto status = processor.Encode(text, &ids);
    if (!status.ok()) throw kolv_core::RuntimeError("SentencePiece failed: " + status.ToString(), nullptr);
    std::vector<TokenId> out;
    out.reserve(ids.size());
    const int unk = processor.unk_id();
    for (const int id : ids) out.push_back(id == unk ? kUnkId : static_cast<TokenId>(id) + kOffset);
    return out;
}

// The text up to the first blank at or past `reach` bytes. A word longer than `longest_word`
// bytes ends the text there instead.
Cut SentencePieceTokenizer::Impl::cut(std::string_view text, std::size_t reach, std::size_t longest_word) const {
    if (!blanks_start_pieces) {
        if (text.size() <= longest_word) return {text.size(), Cut::At::End};
        return {character_start(text, longest_word), Cut::At::LongWord};
    }
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find(' ', start);
        if (end == std::string_view::npos) end = text.size();
        if (end - start > longest_word) return {character_start(text, start + longest_word), Cut::At::LongWord};
        if (end == text.size()) break;
        if (end >= reach) return {end, Cut::At::Blank};
        start = end + 1;
    }
    return {text.size(), Cut::At::End};
}

std::vector<TokenId> SentencePieceTokenizer::encode(std::string_view text, std::size_t limit) const {
    if (limit == 0) return {};
    // A word of this many bytes gives at least twice the wanted pieces, unless it is made of
    // characters the vocabulary lacks.
    const std::size_t wanted = std::min(limit, text.size());
    const std::size_t longest_word = limit == kAllTokens ? text.size() : (2 * wanted + 8) * impl_->longest_piece;
    // Twice as far each round while the pieces do not suffice: linear in the bytes they need.
    for (std::size_t reach = 8 * wanted;; reach *= 2) {
        const Cut cut = impl_->cut(text, reach, longest_word);
        std::vector<TokenId> ids = impl_->encode_all(text.substr(0, cut.end));
        if (ids.size() >= limit || cut.at != Cut::At::Blank) {
            if (ids.size() > limit) ids.resize(limit);
            return ids;
        }
    }
}

EncodedPair SentencePieceTokenizer::build_pair(const std::vector<TokenId>& first,
                                               const std::vector<TokenId>& second) const {
    EncodedPair pair;
    pair.input_ids.reserve(first.size() + second.size() + 4);
    pair.input_ids.push_back(kClsId);
    pair.input_ids.insert(pair.input_ids.end(), first.begin(), first.end());
    pair.input_ids.push_back(kSepId);
    pair.input_ids.push_back(kSepId);
    pair.input_ids.insert(pair.input_ids.end(), second.begin(), second.end());
    pair.input_ids.push_back(kSepId);
    pair.token_type_ids.assign(pair.input_ids.size(), 0);
    return pair;
}

std::size_t SentencePieceTokenizer::vocab_size() const noexcept {
    return static_cast<std::size_t>(impl_->processor.GetPieceSize()) + kOffset + 1;
}

std::size_t SentencePieceTokenizer::id_limit() const noexcept {
    return std::max<std::size_t>(static_cast<std::size_t>(impl_->processor.GetPieceSize()) + kOffset,
                                 static_cast<std::size_t>(kUnkId) + 1);
}

}  // namespace kolv_inference::cross_encoder
