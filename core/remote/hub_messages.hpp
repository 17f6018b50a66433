#pragma once
// What the hub says on a window's socket: keep-alives, control messages (devices asking to pair,
// joining, leaving; hub errors; the end of the session) and the sealed requests of paired
// devices, which are opened, checked for expiry and replay, and handed to the front end or
// refused with a sealed error.

#include <optional>
#include <string>
#include <string_view>

#include "core/remote/session.hpp"

namespace uvo::remote {

// A frame larger than this is not read as JSON at all.
inline constexpr size_t kMaxHubFrameBytes = 4 << 20;

// Pairing requests waiting for the user beyond this many drop the oldest.
inline constexpr size_t kMaxPendingDevices = 32;

// The reply to send back, if any. Never fails: what it cannot use, it drops.
std::optional<std::string> handle_hub_text(const SecretAccess& store, std::string_view window, RemoteTable& remote,
                                           std::string_view text);

// Removes the window's live session and its stored record (the lock must not be held).
void forget_session(const SecretAccess& store, std::string_view window, RemoteTable& remote);

}  // namespace uvo::remote
