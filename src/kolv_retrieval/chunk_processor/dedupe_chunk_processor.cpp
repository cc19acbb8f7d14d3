#include "kolv_retrieval/chunk_processor/dedupe_chunk_processor.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <openssl/evp.h>

#include "kolv_core/errors.hpp"
#include "kolv_core/utils/hash.hpp"
#include "kolv_core/utils/prefetch.hpp"
#include "kolv_retrieval/constants.hpp"

namespace kolv_retrieval::chunk_processor {

using kolv_core::Dict;
using kolv_core::DictPtr;
using kolv_core::Value;
using kolv_core::schema::ChunkPtr;

namespace {

// A SHA-256 digest. Two contents are the same exactly when their digests are; the bytes serve as
// the key directly, the hex form being only another spelling of them.
using Digest = std::array<unsigned char, 32>;

// SHA-256 straight from a text's bytes. The digest algorithm is fetched once per process and the
// context reused, so a digest costs the hashing alone.
class ContentHasher {
public:
    ContentHasher() : context_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
        if (!context_ || sha256() == nullptr) {
            throw kolv_core::RuntimeError("SHA-256 is not available from OpenSSL");
        }
    }

    Digest digest(std::string_view text) {
        Digest digest;
        unsigned int size = 0;
        if (EVP_DigestInit_ex(context_.get(), sha256(), nullptr) != 1 ||
            EVP_DigestUpdate(context_.get(), text.data(), text.size()) != 1 ||
            EVP_DigestFinal_ex(context_.get(), digest.data(), &size) != 1 || size != digest.size()) {
            throw kolv_core::RuntimeError("SHA-256 digest failed");
        }
        return digest;
    }

private:
    static const EVP_MD* sha256() {
        static const std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> md(
            EVP_MD_fetch(nullptr, "SHA256", nullptr), &EVP_MD_free);
        return md.get();
    }

    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context_;
};

// Slots of an open-addressing table for at most `expected` keys, at most half full, so that it
// never grows and a probe rarely looks past one slot. Each slot keeps a key's hash and a payload
// (0 for an empty slot), so most mismatches are settled without reading the key itself.
struct Slot {
    std::uint64_t hash;
    std::size_t payload;
};

std::vector<Slot> make_slots(std::size_t expected) {
    return std::vector<Slot>(std::bit_ceil(std::max<std::size_t>(2 * expected, 16)), Slot{0, 0});
}

std::size_t first_slot(std::uint64_t hash, const std::vector<Slot>& slots) {
    return hash & (slots.size() - 1);
}

std::size_t next_slot(std::size_t slot, const std::vector<Slot>& slots) {
    return (slot + 1) & (slots.size() - 1);
}

// The ids met so far; the texts stay in the caller's chunks.
class IdSet {
public:
    explicit IdSet(std::size_t expected) : slots_(make_slots(expected)) {}

    static std::uint64_t hash(const std::string& id) { return kolv_core::utils::hash_text(id); }

    // Starts loading the slot where an id of this hash is looked for first.
    KOLV_PREFETCH_HELPER void prefetch(std::uint64_t hash) const {
        kolv_core::utils::prefetch(&slots_[first_slot(hash, slots_)]);
    }

    // True when the id was not there yet.
    bool insert(const std::string& id, std::uint64_t hash) {
        for (std::size_t i = first_slot(hash, slots_);; i = next_slot(i, slots_)) {
            Slot& slot = slots_[i];
            if (slot.payload == 0) {
                slot = {hash, reinterpret_cast<std::size_t>(&id)};
                return true;
            }
            if (slot.hash == hash && *reinterpret_cast<const std::string*>(slot.payload) == id) return false;
        }
    }

private:
    std::vector<Slot> slots_;
};

// The first chunk met with each content digest, in order of first occurrence, and the duplicates
// dropped for it so far. A kept chunk enters the result list the moment it is met, while it is
// still in the cache.
class ContentHashMap {
public:
    explicit ContentHashMap(std::size_t expected) : slots_(make_slots(expected)) {
        kept_.reserve(expected);
        digests_.reserve(expected);
        dupes_.reserve(expected);
    }

    // Starts loading the slot where this digest is looked for first.
    KOLV_PREFETCH_HELPER void prefetch(const Digest& content_hash) const {
        kolv_core::utils::prefetch(&slots_[first_slot(hash(content_hash), slots_)]);
    }

    void add(const Digest& content_hash, const ChunkPtr& chunk) {
        const std::uint64_t hash = ContentHashMap::hash(content_hash);
        for (std::size_t i = first_slot(hash, slots_);; i = next_slot(i, slots_)) {
            Slot& slot = slots_[i];
            if (slot.payload == 0) {
                kept_.push_back(chunk);
                digests_.push_back(content_hash);
                dupes_.emplace_back();
                slot = {hash, kept_.size()};
                return;
            }
            const std::size_t entry = slot.payload - 1;
            if (slot.hash == hash && digests_[entry] == content_hash) {
                if (!dupes_[entry]) dupes_[entry] = std::make_shared<Dict>();
                dupes_[entry]->set(chunk->id, Value(chunk->metadata));
                return;
            }
        }
    }

    // The kept chunks, each that gained duplicates replaced by its new record.
    std::vector<ChunkPtr> take_result() {
        for (std::size_t entry = 0; entry < kept_.size(); ++entry) {
            if (dupes_[entry]) kept_[entry] = with_dupes(*kept_[entry], dupes_[entry]);
        }
        return std::move(kept_);
    }

private:
    // The digest's leading bytes are as good as any hash of it.
    static std::uint64_t hash(const Digest& content_hash) {
        std::uint64_t hash;
        std::memcpy(&hash, content_hash.data(), sizeof hash);
        return hash;
    }

    // New metadata, a shallow copy of the kept chunk's own plus "dupes".
    static ChunkPtr with_dupes(const kolv_core::schema::Chunk& kept, const DictPtr& dupes) {
        auto metadata = std::make_shared<Dict>(*kept.metadata);
        metadata->set(DUPES_METADATA, Value(dupes));
        return kolv_core::schema::make_chunk(kept.id, kept.content, std::move(metadata));
    }

    std::vector<Slot> slots_;  // payload: entry position + 1
    std::vector<ChunkPtr> kept_;
    std::vector<Digest> digests_;
    std::vector<DictPtr> dupes_;  // made at an entry's first duplicate
};

// Starts loading the first bytes of a text; the hardware follows on from there.
KOLV_PREFETCH_HELPER void prefetch_start(const std::string& text) {
    constexpr std::size_t START = 256;
    kolv_core::utils::prefetch_bytes(text.data(), std::min(text.size(), START));
}

}  // namespace

// The memory one step needs is loaded during the hashing of the step before: the next chunk, the
// slot of its id and the start of its content are prefetched, and a content digest is added to
// the map only after the next content is hashed. Ids and digests are still added in the order of
// the chunks.
kolv_core::Task<std::vector<ChunkPtr>> DedupeChunkProcessor::process_chunks(std::vector<ChunkPtr> chunks) {
    ContentHasher hasher;
    IdSet id_set(chunks.size());
    ContentHashMap content_hash_map(chunks.size());
    struct Pending {
        Digest digest;
        const ChunkPtr* chunk;
    };
    std::optional<Pending> pending;  // a digest not yet added

    std::uint64_t id_hash = chunks.empty() ? 0 : IdSet::hash(chunks.front()->id);
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        const ChunkPtr& chunk = chunks[i];
        const std::uint64_t this_id_hash = id_hash;
        if (i + 2 < chunks.size()) kolv_core::utils::prefetch(chunks[i + 2].get());
        if (i + 1 < chunks.size()) {
            const kolv_core::schema::Chunk& next = *chunks[i + 1];
            id_hash = IdSet::hash(next.id);
            id_set.prefetch(id_hash);
            prefetch_start(next.content);
        }
        if (!id_set.insert(chunk->id, this_id_hash)) continue;
        const Digest digest = hasher.digest(chunk->content);
        content_hash_map.prefetch(digest);
        if (pending) content_hash_map.add(pending->digest, *pending->chunk);
        pending = Pending{digest, &chunk};
    }
    if (pending) content_hash_map.add(pending->digest, *pending->chunk);
    co_return content_hash_map.take_result();
}

}  // namespace kolv_retrieval::chunk_processor
