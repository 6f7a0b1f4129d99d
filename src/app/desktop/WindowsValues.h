#pragma once
// The platform's numbers that the application's windows and boxes use, under
// names of our own so that no header needs windows.h.

#include <cstdint>

namespace velkora::win {

inline constexpr std::uint32_t MbOk = 0x0;
inline constexpr std::uint32_t MbOkCancel = 0x1;
inline constexpr std::uint32_t MbYesNo = 0x4;
inline constexpr std::uint32_t MbIconError = 0x10;
inline constexpr std::uint32_t MbIconQuestion = 0x20;
inline constexpr std::uint32_t MbIconInformation = 0x40;

inline constexpr std::int32_t IdOk = 1;
inline constexpr std::int32_t IdYes = 6;

inline constexpr std::int32_t SwShowNormal = 1;
inline constexpr std::int32_t SwMinimize = 6;

inline constexpr std::uint32_t WmClose = 16;
// Another start of the program asks the running window to show itself with this.
inline constexpr std::uint32_t WmShowRunning = 0x400 + 16; // 1040

inline constexpr std::uint32_t ErrorAlreadyExists = 183;

} // namespace velkora::win
