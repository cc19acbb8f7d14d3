// Threads of a stack size of our choosing, for work whose stack use grows with outside input (a
// parser of SQL written by a model) and must not depend on the stack of the caller's thread.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace kolv_core::utils {

// A thread of `stack_bytes` running `body`, which must not throw. RuntimeError when it cannot start.
class StackThread {
public:
    StackThread(std::size_t stack_bytes, std::function<void()> body);
    ~StackThread();  // joins, if not joined yet
    StackThread(const StackThread&) = delete;
    StackThread& operator=(const StackThread&) = delete;
    void join();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Runs `body` on a StackThread of `stack_bytes` and waits for it; what `body` throws is thrown
// again here.
void run_with_stack(std::size_t stack_bytes, const std::function<void()>& body);

}  // namespace kolv_core::utils
