// The error kinds of the component framework. Every error carries its message (`what()`) and an
// optional cause. By default the cause is the exception being handled where the error is made, so
// an error raised inside a catch block records the one it replaces.
#pragma once

#include <exception>
#include <string>

namespace kolv_core {

class Error;

// Rethrows `error`; an Error without a cause first records `cause` as its cause. For an error that
// arose while `cause` was being handled but past a co_await, where C++ cannot keep the handler open.
// Other exceptions pass unchanged.
[[noreturn]] void rethrow_with_cause(const std::exception_ptr& error, const std::exception_ptr& cause);

class Error : public std::exception {
public:
    explicit Error(std::string message, std::exception_ptr cause = std::current_exception());
    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& message() const noexcept { return message_; }
    const std::exception_ptr& cause() const noexcept { return cause_; }

private:
    friend void rethrow_with_cause(const std::exception_ptr& error, const std::exception_ptr& cause);

    std::string message_;
    std::exception_ptr cause_;
};

// A bad argument or input value.
class InvalidArgumentError : public Error {
    using Error::Error;
};

// A value of the wrong type.
class TypeError : public Error {
    using Error::Error;
};

// A key missing from a map.
class KeyError : public Error {
    using Error::Error;
};

class RuntimeError : public Error {
    using Error::Error;
};

// Values nested deeper than the framework walks or reads (see MAX_VALUE_DEPTH).
class RecursionError : public RuntimeError {
    using RuntimeError::RuntimeError;
};

// An abstract step that a subclass must provide.
class NotImplementedError : public Error {
    using Error::Error;
};

// An operation that ran out of time.
class TimeoutError : public Error {
    using Error::Error;
};

// The error's message: `what()` of a standard exception, an empty text for anything else.
std::string error_message(const std::exception_ptr& error);

}  // namespace kolv_core
