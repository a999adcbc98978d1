// Names as the tool prints them. A name from the folder published, the tree read or the server
// becomes input to the engineer's terminal once printed: an escape sequence in it can move the
// cursor, rewrite lines already shown or retitle the window, a line feed or carriage return can
// forge a line that scripts take for the last one, and bidirectional controls can show a name in
// another order than its bytes. So every name and every text carrying names that the tool prints
// goes through here, and nothing a terminal acts on reaches it raw.
#pragma once

#include <string>
#include <string_view>

namespace kst {

// `name` as it is when it holds nothing a terminal acts on or hides; else in double quotes, with
// '"' and '\' preceded by a backslash and every control character (C0, DEL, C1), bidirectional
// or invisible formatting character and byte that is not part of UTF-8 text escaped: "\xNN" for
// a byte, "\u{XXXX}" for a character. A name that begins with a double quote is quoted too, so a
// printed name in quotes is always the escaped form.
std::string shown_name(std::string_view name);

// A line of the tool's words that carries names (a release error's text, a refusal that names
// files): the same escapes wherever a control or formatting character or broken UTF-8 stands,
// nothing quoted, the rest as it is. Names already passed through shown_name are left alone.
std::string shown_text(std::string_view text);

}  // namespace kst
