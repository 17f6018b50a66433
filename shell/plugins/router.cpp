/*
 * Takes a plugin command from its name to whoever answers it: the name is split at the bar,
 * checked against the capability, and then served by a method here or passed to the host. The
 * serving methods read their arguments from the payload or their values from the app's
 * configuration, and send events through the app's hub. The app and the host are held by reference
 * and must outlive the router.
 */
#include "shell/plugins/router.hpp"

#include <nlohmann/json.hpp>

#include "core/json/dump.hpp"
#include "core/text/excerpt.hpp"
#include "shell/app.hpp"
#include "shell/events.hpp"
#include "shell/parsed_payload.hpp"
#include "shell/plugins/acl.hpp"
#include "shell/plugins/path_plugin.hpp"

namespace uvo {
namespace {

using Json = nlohmann::ordered_json;

// Turns a Result into one reply, a success or an error. The error is converted to its JSON record
// first, so the page can read its fields.
void answer(Invocation& invocation, const Result<Json>& result) {
  if (result) return invocation.answer(Reply::json(dump_json(*result)));
  Json error = result.error();
  invocation.answer(Reply::error(dump_json(error)));
}

// The payload's value, moved out (each service reads its arguments once); null when not JSON.
Json arguments(Invocation& invocation) {
  ParsedPayload* parsed = parsed_payload(invocation.payload);
  if (!parsed) return Json::object();
  return parsed->value ? std::move(*parsed->value) : Json();
}

// The page's event names: letters, digits and "-", "/", ":", "_".
bool valid_event_name(const Json& name) {
  if (!name.is_string() || name.get_ref<const std::string&>().empty()) return false;
  // unsigned char matters: std::isalnum is undefined for the negative values that a plain char can
  // hold in UTF-8 text.
  for (unsigned char c : name.get_ref<const std::string&>())
    if (!(std::isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_')) return false;
  return true;
}

// emit_to names its window as a label, or as a record holding `label`.
std::optional<std::string> target_label(const Json& target) {
  if (target.is_string()) return target.get<std::string>();
  if (target.is_object() && target.contains("label") && target["label"].is_string())
    return target["label"].get<std::string>();
  return std::nullopt;
}

}  // namespace

PluginRouter::PluginRouter(App& app, ShellHost& host, Options options)
    : app_(app), host_(host), options_(options) {}

bool PluginRouter::route(Invocation& invocation) {
  std::string_view name = invocation.command;
  if (!name.starts_with(kPluginPrefix)) return false;
  std::string_view rest = name.substr(kPluginPrefix.size());
  // These views point into invocation.command, which must stay unchanged while they are in use.
  // With no bar, substr(0, npos) takes the whole rest as the plugin and the command is empty;
  // probes aside, acl_admits then refuses the name.
  size_t bar = rest.find('|');
  std::string_view plugin = rest.substr(0, bar);
  std::string_view command =
      bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 1);

  // Must come before the capability check, whose tables do not list "probe". With probes off, the
  // name falls through and is refused there.
  if (options_.probes && plugin == "probe") {
    serve_probe(invocation, command);
    return true;
  }
  if (!acl_admits(name, invocation.window)) {
    invocation.answer(Reply::bridge_text(acl_refusal(name)));
    return true;
  }
  if (plugin == "event")
    serve_event(invocation, command);
  else if (plugin == "path")
    serve_path(invocation, command);
  else if (plugin == "app")
    serve_app(invocation, command);
  else
    host_.plugin_call(invocation, plugin, command);
  return true;
}

void PluginRouter::serve_event(Invocation& invocation, std::string_view command) {
  Json args = arguments(invocation);
  // is_object is tested first because value() throws on anything but a record.
  if (!args.is_object() || !valid_event_name(args.value("event", Json()))) {
    return invocation.answer(Reply::bridge_text("invalid args `event` for command `" +
                                                std::string(command) +
                                                "`: the event name must hold only letters, digits, "
                                                "'-', '/', ':' and '_'"));
  }
  std::string event = args["event"].get<std::string>();
  if (command == "listen") {
    // Pushes reach every page of a window; each page filters them by name itself. The hub keeps
    // the names, for senders that must wait until a new window's page listens.
    app_.events().listened(invocation.window, event);
    // The handler value is echoed as the answer: 7 gives 7, and an absent one gives null.
    return invocation.answer(Reply::json(dump_json(args.value("handler", Json()))));
  }
  if (command == "unlisten") return invocation.answer(Reply::json("null"));
  std::string payload = dump_json(args.value("payload", Json()));
  if (command == "emit") {
    app_.events().emit(EventTarget::all(), event, std::move(payload));
    return invocation.answer(Reply::json("null"));
  }
  // emit_to
  auto label = target_label(args.value("target", Json()));
  if (!label)
    return invocation.answer(Reply::bridge_text("invalid args `target` for command `emit_to`"));
  app_.events().emit(EventTarget::to(*label), event, std::move(payload));
  invocation.answer(Reply::json("null"));
}

void PluginRouter::serve_path(Invocation& invocation, std::string_view command) {
  answer(invocation, path_plugin_call(command, arguments(invocation)));
}

void PluginRouter::serve_app(Invocation& invocation, std::string_view command) {
  const AppConfig& config = app_.config();
  if (command == "version" || command == "shell_version")
    return answer(invocation, Json(config.version));
  if (command == "name") return answer(invocation, Json(config.product_name));
  if (command == "identifier") return answer(invocation, Json(config.identifier));
  if (command == "supports_multiple_windows") return answer(invocation, Json(true));
  // Reached by the app commands that the capability admits but the lines above do not answer:
  // bundle_type, register_listener and remove_listener.
  host_.plugin_call(invocation, "app", command);
}

void PluginRouter::serve_probe(Invocation& invocation, std::string_view command) {
  Json args = arguments(invocation);
  // Only an unsigned JSON number passes, so a missing, negative or text channel is answered as not
  // found, and the conversion to uint64_t below keeps the value.
  if (command != "stream" || !args.is_object() ||
      !args.value("channel", Json()).is_number_unsigned())
    return invocation.answer(Reply::bridge_text("Command " + excerpt(invocation.command) + " not found"));
  Channel channel(&app_.events(), invocation.window, args["channel"].get<uint64_t>());
  int count = args.value("count", 3);
  for (int i = 0; i < count; ++i) channel.send_json(dump_json(Json{{"n", i}}));
  // The length is given because the bytes begin with a zero, at which a plain C string would end
  // with length 0.
  channel.send_bytes(std::string("\x00\x01\xfe\xff", 4));
  invocation.answer(Reply::json(dump_json(Json(count))));
}

}  // namespace uvo
