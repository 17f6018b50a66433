#include "shell/desktop/builtin_page.hpp"

namespace uvo {
namespace {

// The inline script must be refused by the policy; the module reports whether it ran.
constexpr std::string_view kPage = R"(<!doctype html>
<html lang="en" style="background: #1e1f22">
<head>
<meta charset="UTF-8">
<title>Uvo Rudi</title>
<script>window.__uvoInlineRan = true;</script>
<script type="module" src="/probe.js"></script>
</head>
<body style="margin: 0; color: #dfe1e5; font: 20px sans-serif">
<div id="app"></div>
</body>
</html>
)";

constexpr std::string_view kProbe = R"(const log = (text) => console.log('uvo-probe: ' + text);
const shell = window.__UVO_SHELL__;
log('shell ' + JSON.stringify(shell));
log('inline ' + (window.__uvoInlineRan ? 'ran' : 'blocked'));
let evaluated = 'blocked';
try { (0, eval)('1'); evaluated = 'ran'; } catch (e) {}
log('eval ' + evaluated);

async function invoke(name, args) {
  const res = await fetch('uvo://localhost/__ipc/' + encodeURIComponent(name), {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify(args ?? {}),
  });
  const type = res.headers.get('content-type') ?? '';
  const body = type.startsWith('application/json') ? await res.json() : await res.arrayBuffer();
  if (!res.ok) throw body;
  return body;
}

const app = document.getElementById('app');
const banner = document.createElement('div');
banner.style.cssText = 'margin: 40px; padding: 40px; background: #3574f0; color: #fff; font-size: 32px';
app.append(banner);
try {
  const version = await invoke('core_version');
  banner.textContent = 'Uvo Rudi ' + version;
  log('version ' + version);
  const nearest = await invoke('nearest_folder', { path: '/uvo-probe-missing/a/b' });
  log('nearest ' + nearest.folder);
} catch (e) {
  log('failed ' + JSON.stringify(e));
}
try {
  await invoke('no_such_command');
} catch (e) {
  log('unknown ' + JSON.stringify(e));
}
try {
  await fetch('http://127.0.0.1:9/');
  log('foreign connect allowed');
} catch (e) {
  log('foreign connect refused');
}
try {
  await invoke('plugin:window|show', { label: shell.label });
  log('show ok');
} catch (e) {
  log('show failed ' + JSON.stringify(e));
}
)";

}  // namespace

std::optional<Asset> BuiltinPage::find(std::string_view path) const {
  if (path == "/probe.js") return Asset{kProbe, "text/javascript", false};
  return Asset{kPage, "text/html", false};
}

}  // namespace uvo
