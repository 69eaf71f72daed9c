// Text helpers of the JSON reader: quoting names for error messages and matching member names
// without regard to letter case.
#pragma once

#include <string>
#include <string_view>

namespace json {

// `s` between double quotes, as error messages show a name: a backslash before '"' and '\\';
// \a \b \f \n \r \t \v for those characters; \xhh for other control characters below U+0020,
// for DEL and for each byte that is not valid UTF-8; \uhhhh (or \Uhhhhhhhh above U+FFFF) for
// other characters that are not printable. Every other character is kept as it is.
std::string Quote(std::string_view s);

// Whether a character is shown as itself by Quote: letters, marks, numbers, punctuation,
// symbols and the ASCII space. Not printable are the control characters, the other spaces and
// separators, the format characters, surrogates, private-use characters and the
// non-characters; characters not yet assigned are taken as printable.
bool IsPrint(char32_t r) noexcept;

// One representative of the character's simple case folding class (so 'k', 'K' and the
// Kelvin sign U+212A all give the same value). Covers ASCII, Latin-1, Latin Extended-A and
// the regular parts of Latin Extended-B, Greek and Cyrillic; other characters stand for
// themselves.
char32_t FoldRune(char32_t r) noexcept;

// Whether `a` and `b` are equal under FoldRune, character by character.
bool EqualFold(std::string_view a, std::string_view b) noexcept;

}  // namespace json
