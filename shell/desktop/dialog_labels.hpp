#pragma once
// The buttons of the native file dialogs carry the page's own words, in its language.

#include <string>
#include <string_view>

namespace uvo {

// A GTK button label with a mnemonic on its first character: the given text with every "_"
// doubled (so it shows as itself) and "_" in front, or `fallback` as it is when the text is empty
// or holds a control character.
std::string mnemonic_label(std::string_view text, std::string_view fallback);

}  // namespace uvo
