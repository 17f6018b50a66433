#pragma once
// A small page served when the shell is given no front end: it reports what it sees of the
// shell on the console, calls the back end over the scheme and shows its window.

#include "shell/assets.hpp"

namespace uvo {

class BuiltinPage : public AssetSource {
 public:
  std::optional<Asset> find(std::string_view path) const override;
};

}  // namespace uvo
