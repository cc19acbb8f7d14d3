#include "kolv_retrieval/chunk_processor/dedupe_chunk_processor.hpp"

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <openssl/evp.h>

#include "kolv_core/errors.hpp"
#include "kolv_retrieval/constants.hpp"

namespace kolv_retrieval::chunk_processor {

using kolv_core::Dict;
using kolv_core::DictPtr;
using kolv_core::Value;
using kolv_core::schema::ChunkPtr;

namespace {

// SHA-256 of texts as 64 lowercase hex digits. The digest algorithm is fetched once per process
// and the context reused, so a digest costs the hashing alone.
class ContentHasher {
public:
    ContentHasher() : context_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
        if (!context_ || sha256() == nullptr) {
            throw kolv_core::RuntimeError("SHA-256 is not available from OpenSSL");
        }
    }

    std::string hex_digest(std::string_view text) {
        std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
        unsigned int size = 0;
        if (EVP_DigestInit_ex(context_.get(), sha256(), nullptr) != 1 ||
            EVP_DigestUpdate(context_.get(), text.data(), text.size()) != 1 ||
            EVP_DigestFinal_ex(context_.get(), digest.data(), &size) != 1) {
            throw kolv_core::RuntimeError("SHA-256 digest failed");
        }
        static constexpr char HEX[] = "0123456789abcdef";
        std::string hex(2 * static_cast<std::size_t>(size), '\0');
        for (unsigned int i = 0; i < size; ++i) {
            hex[2 * i] = HEX[digest[i] >> 4];
            hex[2 * i + 1] = HEX[digest[i] & 0x0F];
        }
        return hex;
    }

private:
    static const EVP_MD* sha256() {
        static const std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> md(
            EVP_MD_fetch(nullptr, "SHA256", nullptr), &EVP_MD_free);
        return md.get();
    }

    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context_;
};

// The first chunk met with one content digest, and the duplicates dropped for it so far.
struct ContentEntry {
    ChunkPtr chunk;
    DictPtr dupes;  // made at the first duplicate
};

// Content entries in order of first occurrence, found by digest.
class ContentHashMap {
public:
    explicit ContentHashMap(std::size_t expected) {
        entries_.reserve(expected);
        slot_of_.reserve(expected);
    }

    void add(std::string content_hash, const ChunkPtr& chunk) {
        const auto [slot, added] = slot_of_.try_emplace(std::move(content_hash), entries_.size());
        if (added) {
            entries_.push_back(ContentEntry{chunk, nullptr});
            return;
        }
        ContentEntry& entry = entries_[slot->second];
        if (!entry.dupes) entry.dupes = std::make_shared<Dict>();
        entry.dupes->set(chunk->id, Value(chunk->metadata));
    }

    const std::vector<ContentEntry>& entries() const noexcept { return entries_; }

private:
    std::vector<ContentEntry> entries_;
    std::unordered_map<std::string, std::size_t> slot_of_;
};

// The kept chunk with its duplicates recorded: new metadata, shallow copy plus "dupes".
ChunkPtr with_dupes(const ContentEntry& entry) {
    auto metadata = std::make_shared<Dict>(*entry.chunk->metadata);
    metadata->set(DUPES_METADATA, Value(entry.dupes));
    return kolv_core::schema::make_chunk(entry.chunk->id, entry.chunk->content, std::move(metadata));
}

}  // namespace

kolv_core::Task<std::vector<ChunkPtr>> DedupeChunkProcessor::process_chunks(std::vector<ChunkPtr> chunks) {
    ContentHasher hasher;
    std::unordered_set<std::string_view> id_set(2 * chunks.size());
    ContentHashMap content_hash_map(chunks.size());
    for (const ChunkPtr& chunk : chunks) {
        if (!id_set.insert(chunk->id).second) continue;
        content_hash_map.add(hasher.hex_digest(chunk->content), chunk);
    }

    std::vector<ChunkPtr> result;
    result.reserve(content_hash_map.entries().size());
    for (const ContentEntry& entry : content_hash_map.entries()) {
        result.push_back(entry.dupes ? with_dupes(entry) : entry.chunk);
    }
    co_return result;
}

}  // namespace kolv_retrieval::chunk_processor
