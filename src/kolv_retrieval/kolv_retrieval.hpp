// kolv_retrieval: Manages the retrieval of relevant information.
//
// This root loads nothing: every family of components, the constants and the utilities are
// included by their own paths, so using one family pulls in neither the others nor the outside
// libraries that only they need.
#pragma once

namespace kolv_retrieval {

inline constexpr char description[] = "Manages the retrieval of relevant information.";

}  // namespace kolv_retrieval
