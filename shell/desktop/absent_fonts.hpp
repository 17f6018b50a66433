#pragma once
// Which named font families of the page's own stacks the web engine would not find here.
//
// The engine looks every family of a stack up again for each size and weight it draws, and each
// family it does not find costs a fontconfig substitution and match on the page's thread, a few
// milliseconds each: the interface stack names six families, of which a Linux system has few, and
// the first workbench draws some thirty such lookups. The page leaves the families found missing
// out of its stacks (the engine passes over them anyway, so the text is the same) and is drawn
// sooner.

#include <fontconfig/fontconfig.h>

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace uvo {

// The named families of the page's interface stack and of its code fallback (the style sheet's
// --font-ui and --font-rudi, the appearance's code fallback). Generic families and the fonts the
// page brings itself are not among them: those are always there.
inline constexpr std::array<std::string_view, 10> kPageStackFamilies = {
    "system-ui", "-apple-system", "Segoe UI", "Roboto",   "Helvetica Neue",
    "Arial",     "Cascadia Rudi", "Consolas", "Menlo",    "DejaVu Sans Mono"};

// The families the engine's font manager would reject, in their given order. It takes a family
// when fontconfig's best match for it carries one of the names the family's pattern holds up to
// its last strongly bound one: the name itself, aliases bound as strongly (Arial where Liberation
// Sans stands in for it) and the aliases a rule prefers to it (system-ui's Cantarell), but not the
// defaults every pattern ends with (a family whose best match is only the default sans-serif).
// Names compare ignoring case and blanks, more loosely than the engine, so that a doubtful family
// counts as found and stays in the stack.
// `config` null: the program's current configuration. Safe to call from any thread.
std::vector<std::string> absent_font_families(std::span<const std::string_view> families,
                                              FcConfig* config = nullptr);

}  // namespace uvo
