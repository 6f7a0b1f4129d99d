#pragma once
// Error: the failure of an operation, or none. Operations that can fail return
// an Error (or a Result holding one); an empty Error means success. Errors are
// compared by identity, so a constant error can be recognised where it returns.

#include <memory>
#include <string>
#include <system_error>

namespace tessel {

class Error {
public:
    Error() = default;

    // A new error with its own identity. `code` keeps the platform's error, if any.
    static Error New(std::string message, std::error_code code = {});

    explicit operator bool() const noexcept { return mInfo != nullptr; }
    // The message; empty for no error.
    const std::string& Message() const noexcept;
    std::error_code Code() const noexcept;

    friend bool operator==(const Error& a, const Error& b) noexcept { return a.mInfo == b.mInfo; }

private:
    struct Info {
        std::string Message;
        std::error_code Code;
    };
    std::shared_ptr<const Info> mInfo;
};

// A value or the error that kept it from being made.
template <class T> struct Result {
    T Value{};
    Error Err;
};

} // namespace tessel
