// UTF-16 to UTF-8 for text that comes from Windows: command lines and process image paths; and
// how long a UTF-8 text is as Windows counts it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kvn {

// Nothing when the text holds an unpaired surrogate: such a text names nothing a player typed,
// and the caller decides what that means.
std::optional<std::string> utf8_from_utf16(std::u16string_view text);

// Every unpaired surrogate becomes U+FFFD, for text only compared or shown.
std::string utf8_from_utf16_lossy(std::u16string_view text);

// The UTF-16 units of the UTF-8 `text` (a character beyond U+FFFF counts two), which is what
// Windows' path limit counts; a byte that starts no character counts as one.
std::size_t utf16_length(std::string_view text);

}  // namespace kvn
