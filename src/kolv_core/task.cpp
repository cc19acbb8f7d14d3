/*
 * Tells cancellations from failures by rethrowing the stored exception; only a system_error with
 * operation_aborted counts as a cancellation.
 */
#include "kolv_core/task.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace kolv_core {

bool is_cancellation(const std::exception_ptr& error) noexcept {
    // A null pointer holds no error, so it is no cancellation.
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
        return e.code() == boost::asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

void rethrow_if_cancellation(const std::exception_ptr& error) {
    if (is_cancellation(error)) std::rethrow_exception(error);
}

void rethrow_if_cancellation(const std::exception_ptr& error, boost::asio::cancellation_type run_state) {
    rethrow_if_cancellation(error);
    // Once the run is cancelled in any way, the caught error becomes an operation_aborted
    // system_error, whatever its kind.
    if (run_state != boost::asio::cancellation_type::none) {
        throw boost::system::system_error(boost::asio::error::operation_aborted);
    }
}

}  // namespace kolv_core
