// Defaults of the data stores.
#pragma once

#include <cstdint>

namespace kolv_datastore {

// Chunks returned by a query that names no count.
inline constexpr std::int64_t DEFAULT_TOP_K = 10;
// Seconds a request to a data store may take.
inline constexpr double DEFAULT_REQUEST_TIMEOUT = 30.0;

}  // namespace kolv_datastore
