/*
 * Starts a POSIX thread with a chosen stack size through a heap-held State that carries the body
 * and the thread handle. The thread runs the body through a pointer to that State, so the State
 * must outlive it; the destructor joins before state_ is freed. run_with_stack catches what the
 * body throws and throws it again on the caller's thread after joining.
 */
#include "kolv_core/utils/stack_thread.hpp"

#include <pthread.h>

#include <exception>
#include <string>
#include <utility>

#include "kolv_core/errors.hpp"

namespace kolv_core::utils {

struct StackThread::State {
    std::function<void()> body;
    pthread_t thread{};
    bool joined = false;

    static void* run(void* self) {
        static_cast<State*>(self)->body();
        return nullptr;
    }
};

// Any failing step, such as a stack size the system refuses, starts no thread and throws with the
// POSIX error code. A throwing constructor never reaches the destructor's join.
StackThread::StackThread(std::size_t stack_bytes, std::function<void()> body) : state_(std::make_unique<State>()) {
    state_->body = std::move(body);
    pthread_attr_t attributes;
    int code = pthread_attr_init(&attributes);
    if (code == 0) {
        code = pthread_attr_setstacksize(&attributes, stack_bytes);
        if (code == 0) code = pthread_create(&state_->thread, &attributes, &State::run, state_.get());
        pthread_attr_destroy(&attributes);
    }
    if (code != 0) throw RuntimeError("cannot start a thread: error " + std::to_string(code), nullptr);
}

StackThread::~StackThread() { join(); }

void StackThread::join() {
    // The flag makes a second join, or the destructor after an explicit join, do nothing.
    if (state_->joined) return;
    state_->joined = true;
    pthread_join(state_->thread, nullptr);
}

void run_with_stack(std::size_t stack_bytes, const std::function<void()>& body) {
    std::exception_ptr failure;
    StackThread thread(stack_bytes, [&body, &failure] {
        try {
            body();
        } catch (...) {
            failure = std::current_exception();
        }
    });
    thread.join();
    // The thread writes failure and the caller reads it only after join, which orders the two.
    if (failure) std::rethrow_exception(failure);
}

}  // namespace kolv_core::utils
