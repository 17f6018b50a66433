#pragma once
// The addresses the application hands to the desktop: checked web addresses, pages of the
// maker's site and a mail to the maker.

#include <string>
#include <string_view>

#include "core/error/command_error.hpp"

namespace uvo {

inline constexpr std::string_view kMakerSite = "https://uvorudi.quenlow.com/";
inline constexpr std::string_view kMakerMail = "hello@quenlow.com";

// The address itself when it is an http(s) address of at most 4,096 bytes without white space,
// control characters or double quotes; else "bad url".
Result<std::string> checked_web_address(std::string_view url);

// The maker's site followed by the path without its leading slashes; "bad site path" unless
// the rest is ASCII letters, digits and "/-_.#".
Result<std::string> site_address(std::string_view path);

// "mailto:" with the subject "Uvo Rudi <version>", the version reduced to ASCII letters,
// digits, "-" and ".".
std::string contact_address(std::string_view version);

}  // namespace uvo
