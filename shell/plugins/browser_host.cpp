/*
 * Answers plugin calls at once from the plugin and command names, without reading the arguments,
 * in one of three ways: a null result, a coded refusal, or a "not found" text.
 */
#include "shell/plugins/browser_host.hpp"

#include <nlohmann/json.hpp>

#include "core/error/command_error.hpp"
#include "core/json/dump.hpp"

namespace uvo {
namespace {

// Sends the error as a JSON record, so the page can tell refusals apart by code.
void refuse(Invocation& invocation, const char* code, std::string_view message) {
  nlohmann::ordered_json error = command_error(code, message);
  invocation.answer(Reply::error(dump_json(error)));
}

}  // namespace

void BrowserShellHost::plugin_call(Invocation& invocation, std::string_view plugin,
                                   std::string_view command) {
  // Decided by plugin alone, so a window command added to the capability needs no change here.
  if (plugin == "window" || plugin == "webview" || plugin == "window-state")
    return invocation.answer(Reply::json("null"));
  if (plugin == "dialog")
    return refuse(invocation, "dialog.unavailable",
                  "native file dialogs are not available in browser mode");
  if (plugin == "process" && command == "restart")
    return refuse(invocation, "process.unavailable",
                  "the program cannot be restarted from browser mode");
  invocation.answer(Reply::bridge_text("Command " + invocation.command + " not found"));
}

}  // namespace uvo
