#pragma once
// Moving items to the freedesktop trash through GIO. Items are never deleted for good: where
// the trash is not supported the item stays and the call fails.

#include <expected>
#include <string>
#include <vector>

namespace uvo {

// Every path is checked first (made absolute, its folder resolved; the item itself is not, so
// a link goes to the trash rather than what it points to): one that cannot be used fails the
// call before anything moves. Then each item is trashed; the failure text names the first
// failed item and how many more failed. What was moved stays moved.
std::expected<void, std::string> move_to_trash(const std::vector<std::string>& paths);

}  // namespace uvo
