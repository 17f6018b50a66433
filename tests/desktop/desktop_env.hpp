#pragma once
// What the desktop tests share: the private folders the process runs with, running the GLib
// main loop until a condition holds, and looking at the X server.

#include <functional>
#include <string>

namespace uvo::desktop_test {

// The temporary folder that HOME and the XDG folders point into for this test process.
const std::string& test_root();

// Iterates the default main context until done() holds or `ms` pass; whether it held.
bool spin_until(const std::function<bool()>& done, int ms);

// A fresh empty folder under the test root.
std::string fresh_folder(const std::string& name);

}  // namespace uvo::desktop_test
