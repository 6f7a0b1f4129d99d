/*
 * Makes each error one shared, unchangeable message-and-code block that copies share; an empty
 * error reads as an empty message and a default code.
 */
#include "api/Error.h"

namespace tessel {

Error Error::New(std::string message, std::error_code code) {
    Error e;
    e.mInfo = std::make_shared<const Info>(Info{std::move(message), code});
    return e;
}

const std::string& Error::Message() const noexcept {
    static const std::string empty;
    return mInfo ? mInfo->Message : empty;
}

std::error_code Error::Code() const noexcept {
    return mInfo ? mInfo->Code : std::error_code{};
}

} // namespace tessel
