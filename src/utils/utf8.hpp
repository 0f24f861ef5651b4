// UTF-8 validation for texts that arrive as raw bytes (C callers, Arrow
// schemas).
#pragma once

#include <string_view>

namespace tessark {

// True when `bytes` is well-formed UTF-8: no overlong forms, no surrogates,
// nothing above U+10FFFF, no truncated sequence. NUL bytes are well-formed.
bool is_valid_utf8(std::string_view bytes);

}  // namespace tessark
