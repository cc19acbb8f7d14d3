/*
 * Wraps a SentencePiece processor as a Tokenizer with ids in the fairseq layout. The constructor
 * loads the model and records whether any piece holds a blank past its start. encode_all shifts
 * the processor's ids into that layout. encode_read_part encodes ever longer prefixes cut just
 * before a space, stopping once they give enough ids. build_pair and the id counts follow the same
 * layout.
 */
#include "kolv_inference/cross_encoder/sentencepiece_tokenizer.hpp"

#include <algorithm>

#include <sentencepiece_processor.h>

#include "kolv_core/errors.hpp"
#include "kolv_inference/cross_encoder/model_file.hpp"

namespace kolv_inference::cross_encoder {

namespace {

// SentencePiece's mark of a blank: U+2581.
constexpr std::string_view kBlankMark = "\xe2\x96\x81";

}  // namespace

// Keeps the SentencePiece header out of the public one; moves and destruction are defaulted in
// this file, where Impl is complete.
struct SentencePieceTokenizer::Impl {
    sentencepiece::SentencePieceProcessor processor;
    // No piece holds a blank past its start, so a text cut before a blank keeps its pieces.
    bool blanks_start_pieces = true;

    std::vector<TokenId> encode_all(std::string_view text) const;
    // The end of the text's first blank at or past `reach`, or of the text.
    std::size_t cut(std::string_view text, std::size_t reach) const;
};

SentencePieceTokenizer::SentencePieceTokenizer(const std::filesystem::path& model_file)
    : impl_(std::make_unique<Impl>()) {
    const std::string model = read_model_file(model_file, "SentencePiece model", kMaxVocabularyBytes);
    const auto status = impl_->processor.LoadFromSerializedProto(model);
    if (!status.ok()) {
        throw kolv_core::InvalidArgumentError(
            "Cannot load the SentencePiece model " + model_file.string() + ": " + status.ToString(), nullptr);
    }
    for (int id = 0; id < impl_->processor.GetPieceSize(); ++id) {
        const std::string& piece = impl_->processor.IdToPiece(id);
        // The length of the piece's leading mark: three bytes for a leading U+2581, otherwise one
        // byte, and never past the piece's end, so an empty piece is searched from zero. Examples:
        // "▁ab" is searched from byte 3 and passes; "a▁b" is searched from byte 1, finds the mark
        // and turns off the cut.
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
    // The processor's unknown id becomes kUnkId; every other id moves up by kOffset, so
    // SentencePiece id 5 becomes 6.
    for (const int id : ids) out.push_back(id == unk ? kUnkId : static_cast<TokenId>(id) + kOffset);
    return out;
}

std::size_t SentencePieceTokenizer::Impl::cut(std::string_view text, std::size_t reach) const {
    // The returned offset is that of the space itself, so the prefix stops just before it and the
    // next piece, which starts with the blank, lies wholly outside it. Only an ASCII space is
    // searched; a text without one after `reach` is encoded whole.
    if (!blanks_start_pieces || text.size() <= reach) return text.size();
    const std::size_t blank = text.find(' ', reach);
    return blank == std::string_view::npos ? text.size() : blank;
}

std::vector<TokenId> SentencePieceTokenizer::encode_read_part(std::string_view text, std::size_t limit) const {
    if (limit == 0) return {};
    if (limit == kAllTokens) return impl_->encode_all(text);
    // Twice as far each round while the pieces do not suffice: linear in the bytes they need, and
    // within the read part, which the caller has cut.
    for (std::size_t reach = 8 * std::min(limit, text.size());; reach *= 2) {
        const std::size_t end = impl_->cut(text, reach);
        std::vector<TokenId> ids = impl_->encode_all(text.substr(0, end));
        if (ids.size() >= limit || end == text.size()) {
            // The last round may give more ids than wanted; only the first `limit` are kept.
            if (ids.size() > limit) ids.resize(limit);
            return ids;
        }
    }
}

EncodedPair SentencePieceTokenizer::build_pair(const std::vector<TokenId>& first,
                                               const std::vector<TokenId>& second) const {
    EncodedPair pair;
    pair.input_ids.reserve(first.size() + second.size() + 4);
    // Four special ids per pair, one <s> and three </s>; token_type_ids are all zero.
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
    // The largest id encode_all gives is (N - 1) + kOffset, so N + kOffset is one past it. The max
    // keeps kUnkId below the limit even for a model with fewer than three pieces.
    return std::max<std::size_t>(static_cast<std::size_t>(impl_->processor.GetPieceSize()) + kOffset,
                                 static_cast<std::size_t>(kUnkId) + 1);
}

}  // namespace kolv_inference::cross_encoder
