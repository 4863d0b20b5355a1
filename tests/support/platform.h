// What the tests expect of the platform they run on, where the Linux and the
// Windows build differ: layouts, C runtime locale names, where errors come from.
#pragma once

#include <cstddef>

namespace ostrel::test::platform {

#if defined(_WIN32)
inline constexpr bool windows = true;
#else
inline constexpr bool windows = false;
#endif

// tVariant: Windows x64 has a 36-byte struct tm, so the union is 40 bytes.
inline constexpr std::size_t variant_size = windows ? 48 : 64;
inline constexpr std::size_t variant_cb_elements = windows ? 40 : 56;
inline constexpr std::size_t variant_vt = windows ? 44 : 60;

// The log is written in text mode: a line feed is stored as CR LF on Windows.
inline constexpr const char* line_end = windows ? "\r\n" : "\n";

// C runtime locales (setlocale): msvcrt, the runtime of the MinGW build, has
// no UTF-8 locales and none of the names of glibc. A name the runtime accepts
// and reports back as it stands, and one whose decimal separator is a comma.
inline constexpr const char* known_locale = windows ? "Russian_Russia.1251" : "C.UTF-8";
inline constexpr const char* comma_locale = windows ? "Russian_Russia.1251" : "ru_RU.UTF-8";

// Resolver failures: Winsock's values in the system category on Windows,
// getaddrinfo's in a category of Asio's own elsewhere.
inline constexpr bool resolver_errors_are_system_errors = windows;

} // namespace ostrel::test::platform
