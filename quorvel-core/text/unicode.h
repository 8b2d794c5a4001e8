#pragma once

#include <string>
#include <string_view>

namespace quorvel::text {

// True for the code points with the Unicode White_Space property.
bool is_unicode_whitespace(char32_t cp);

// Decodes one UTF-8 code point at `pos`; returns the code point and sets `len` to the number
// of bytes read (1 for an invalid byte, which decodes as U+FFFD so it is never white space).
char32_t decode_utf8(std::string_view s, size_t pos, size_t& len);

// Trims leading and trailing Unicode White_Space (UTF-8 aware, locale independent).
std::string_view trim_unicode(std::string_view s);
std::string_view trim_unicode_start(std::string_view s);
std::string_view trim_unicode_end(std::string_view s);

// ASCII-only case mapping: other bytes are left as they are.
std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);
bool ascii_iequals(std::string_view a, std::string_view b);

}  // namespace quorvel::text
