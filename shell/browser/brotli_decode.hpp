#pragma once
// Decompressing embedded assets for clients that do not accept brotli.

#include <optional>
#include <string>
#include <string_view>

namespace uvo {

std::optional<std::string> brotli_decode(std::string_view compressed);

}  // namespace uvo
