#pragma once
// A small page served when the shell is given no front end: it asks the back end for its
// version over the scheme, shows it, logs it on the console and shows its window.

#include "shell/assets.hpp"

namespace uvo {

class BuiltinPage : public AssetSource {
 public:
  std::optional<Asset> find(std::string_view path) const override;
};

}  // namespace uvo
