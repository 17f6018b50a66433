/*
 * Serves two embedded texts by request path: an HTML page and the module script it loads, which
 * calls back over the scheme.
 */
#include "shell/desktop/builtin_page.hpp"

namespace uvo {
namespace {

// A module script is deferred, so it runs after the body is parsed and finds #app although its tag
// stands in the head.
constexpr std::string_view kPage = R"(<!doctype html>
<html lang="en" style="background: #1e1f22">
<head>
<meta charset="UTF-8">
<title>Uvo Rudi</title>
<script type="module" src="/probe.js"></script>
</head>
<body style="margin: 0; color: #dfe1e5; font: 20px sans-serif">
<div id="app"></div>
</body>
</html>
)";

// Showing the window has its own try, so a failed version call still leaves a visible window with
// the error in its banner.
constexpr std::string_view kProbe = R"(const log = (text) => console.log('uvo-probe: ' + text);
const shell = window.__UVO_SHELL__;

async function invoke(name, args) {
  const res = await fetch('uvo://localhost/__ipc/' + encodeURIComponent(name), {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify(args ?? {}),
  });
  const body = await res.json();
  if (!res.ok) throw body;
  return body;
}

const banner = document.createElement('div');
banner.style.cssText = 'margin: 40px; padding: 40px; background: #3574f0; color: #fff; font-size: 32px';
document.getElementById('app').append(banner);
try {
  const version = await invoke('core_version');
  banner.textContent = 'Uvo Rudi ' + version;
  log('version ' + version);
} catch (e) {
  banner.textContent = 'The back end did not answer: ' + JSON.stringify(e);
  log('failed ' + JSON.stringify(e));
}
try {
  await invoke('plugin:window|show', { label: shell.label });
} catch (e) {
  log('show failed ' + JSON.stringify(e));
}
)";

}  // namespace

std::optional<Asset> BuiltinPage::find(std::string_view path) const {
  // serve() cuts the query first, so "/probe.js?x=1" matches too.
  if (path == "/probe.js") return Asset{kProbe, "text/javascript", false};
  // Any other path gets the page, so the result is never empty.
  return Asset{kPage, "text/html", false};
}

}  // namespace uvo
