// The error a call ends with, for tests that inspect its message or cause.
#pragma once

#include <gtest/gtest.h>

namespace kolv_test {

// Runs `action` and returns the `Error` it throws; records a test failure when it throws none.
template <class Error, class Action>
Error error_of(Action action) {
    try {
        action();
    } catch (const Error& error) {
        return error;
    }
    ADD_FAILURE() << "no error of the expected kind";
    return Error("", nullptr);
}

}  // namespace kolv_test
