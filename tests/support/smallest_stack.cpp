#include "smallest_stack.hpp"

#include <pthread.h>

#include <stdexcept>
#include <string>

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

struct Job {
    const std::function<void()>* body;
    std::exception_ptr failure;
};

void* run_job(void* argument) {
    auto* job = static_cast<Job*>(argument);
    try {
        (*job->body)();
    } catch (...) {
        job->failure = std::current_exception();
    }
    return nullptr;
}

void check(int code, const char* what) {
    if (code != 0) throw std::runtime_error(std::string(what) + " failed with code " + std::to_string(code));
}

}  // namespace

std::size_t smallest_stack_size() { return SMALLEST_HOST_STACK * SANITIZER_FACTOR; }

void run_on_smallest_stack(const std::function<void()>& body) {
    Job job{&body, nullptr};
    pthread_attr_t attributes;
    check(pthread_attr_init(&attributes), "pthread_attr_init");
    const int sized = pthread_attr_setstacksize(&attributes, smallest_stack_size());
    pthread_t thread;
    const int created = sized == 0 ? pthread_create(&thread, &attributes, run_job, &job) : sized;
    pthread_attr_destroy(&attributes);
    check(created, "starting the small-stack thread");
    check(pthread_join(thread, nullptr), "pthread_join");
    if (job.failure) std::rethrow_exception(job.failure);
}

}  // namespace kolv_test
