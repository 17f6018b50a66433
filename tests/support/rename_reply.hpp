#pragma once
// The rename_find command's reply, read back from its JSON text.

#include <utility>

#include "app/rename/find.hpp"

namespace uvo::testing_support {

template <class... Args>
Result<Json> rename_find_json(Args&&... args) {
  auto reply = rename::rename_find_body(std::forward<Args>(args)...);
  if (!reply) return std::unexpected(reply.error());
  return Json::parse(reply->text);
}

}  // namespace uvo::testing_support
