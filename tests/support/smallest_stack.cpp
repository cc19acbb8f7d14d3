/*
 * Scales the host stack figure for AddressSanitizer builds, detected by GCC's macro or Clang's
 * __has_feature, and runs the body on a thread of that size.
 */
#include "smallest_stack.hpp"

#include "kolv_core/utils/stack_thread.hpp"

namespace kolv_test {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t SANITIZER_FACTOR = 4;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr std::size_t SANITIZER_FACTOR = 4;
#else
constexpr std::size_t SANITIZER_FACTOR = 1;
#endif
#else
constexpr std::size_t SANITIZER_FACTOR = 1;
#endif

}  // namespace

// 1 << 20 bytes is 1 MiB in a plain build; under AddressSanitizer it becomes 4 MiB.
std::size_t smallest_stack_size() { return SMALLEST_HOST_STACK * SANITIZER_FACTOR; }

void run_on_smallest_stack(const std::function<void()>& body) {
    kolv_core::utils::run_with_stack(smallest_stack_size(), body);
}

}  // namespace kolv_test
