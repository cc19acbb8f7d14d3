// Defaults and chunk metadata keys shared by every family.
#pragma once

#include <cstdint>

#include "kolv_core/value.hpp"
#include "kolv_datastore/constants.hpp"

namespace kolv_retrieval {

inline constexpr std::int64_t DEFAULT_TOP_K = kolv_datastore::DEFAULT_TOP_K;
inline constexpr double DEFAULT_REQUEST_TIMEOUT = kolv_datastore::DEFAULT_REQUEST_TIMEOUT;
// Never handed out itself: retrievers give each retrieval a fresh copy.
inline const kolv_core::Dict DEFAULT_RETRIEVAL_PARAMS{};
// Key under which a kept chunk records the metadata of its dropped duplicates, by their ids.
inline constexpr char DUPES_METADATA[] = "dupes";
// Key under which a merged chunk records the ids of its parts, in chain order.
inline constexpr char MERGED_IDS_METADATA[] = "merged_ids";

}  // namespace kolv_retrieval
