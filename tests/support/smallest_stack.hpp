// Runs a deep-input test on a thread whose stack is the smallest the README names for a host
// thread, so that an input the library accepts but that needs more stack fails the test.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>

namespace kolv_test {

// The README's figure: the smallest stack a host thread needs for the deepest accepted input.
inline constexpr std::size_t SMALLEST_HOST_STACK = std::size_t{1} << 20;

// The stack given to the test thread: the README's figure, times four under AddressSanitizer,
// whose frames and redzones take several times the memory of a plain build's.
std::size_t smallest_stack_size();

// Runs `body` on a new thread of `smallest_stack_size()` bytes and waits for it; an exception
// thrown by `body` is thrown again here.
void run_on_smallest_stack(const std::function<void()>& body);

}  // namespace kolv_test
