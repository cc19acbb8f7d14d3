#include "kolv_inference/cross_encoder/sentencepiece_tokenizer.hpp"

#include <sentencepiece_processor.h>

#include "kolv_core/errors.hpp"

namespace kolv_inference::cross_encoder {

struct SentencePieceTokenizer::Impl {
    sentencepiece::SentencePieceProcessor processor;
};

SentencePieceTokenizer::SentencePieceTokenizer(const std::filesystem::path& model_file)
    : impl_(std::make_unique<Impl>()) {
    const auto status = impl_->processor.Load(model_file.string());
    if (!status.ok()) {
        throw kolv_core::InvalidArgumentError(
            "Cannot load the SentencePiece model " + model_file.string() + ": " + status.ToString(), nullptr);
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

std::vector<TokenId> SentencePieceTokenizer::encode(std::string_view text) const {
    std::vector<int> ids;
    const auto status = impl_->processor.Encode(text, &ids);
    if (!status.ok()) throw kolv_core::RuntimeError("SentencePiece failed: " + status.ToString(), nullptr);
    std::vector<TokenId> out;
    out.reserve(ids.size());
    const int unk = impl_->processor.unk_id();
    for (const int id : ids) out.push_back(id == unk ? kUnkId : static_cast<TokenId>(id) + kOffset);
    return out;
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

}  // namespace kolv_inference::cross_encoder
