/*
 * Builds errors with their cause, and works on errors held as exception_ptr by rethrowing them and
 * catching by kind, either to read a message or to attach a cause.
 */
#include "kolv_core/errors.hpp"

namespace kolv_core {

Error::Error(std::string message, std::exception_ptr cause)
    : message_(std::move(message)), cause_(std::move(cause)) {}

std::string error_message(const std::exception_ptr& error) {
    if (!error) return {};
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return {};
    }
}

void rethrow_with_cause(const std::exception_ptr& error, const std::exception_ptr& cause) {
    try {
        std::rethrow_exception(error);
    } catch (Error& e) {
        // An existing cause is kept, and an error is never made its own cause.
        if (!e.cause_ && error != cause) e.cause_ = cause;
        throw;
    }
}

}  // namespace kolv_core
