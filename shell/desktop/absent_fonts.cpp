#include "shell/desktop/absent_fonts.hpp"

#include <memory>
#include <string>
#include <vector>

namespace uvo {
namespace {

struct PatternFree {
  void operator()(FcPattern* pattern) const { FcPatternDestroy(pattern); }
};
using Pattern = std::unique_ptr<FcPattern, PatternFree>;

// Family names as fontconfig compares them: ASCII case and blanks do not count.
std::string folded(const FcChar8* text) {
  std::string out;
  for (const FcChar8* c = text; *c; ++c)
    if (*c != ' ') out += static_cast<char>(*c >= 'A' && *c <= 'Z' ? *c - 'A' + 'a' : *c);
  return out;
}

bool names_family(FcPattern* font, const FcChar8* family) {
  const std::string wanted = folded(family);
  FcChar8* name = nullptr;
  for (int i = 0; FcPatternGetString(font, FC_FAMILY, i, &name) == FcResultMatch; ++i)
    if (folded(name) == wanted) return true;
  return false;
}

bool found(std::string_view family, FcConfig* config) {
  const std::string name(family);
  Pattern pattern(FcPatternCreate());
  if (!pattern || !FcPatternAddString(pattern.get(), FC_FAMILY, reinterpret_cast<const FcChar8*>(name.c_str())))
    return true;
  if (!FcConfigSubstitute(config, pattern.get(), FcMatchPattern)) return true;
  FcDefaultSubstitute(pattern.get());
  FcResult result = FcResultNoMatch;
  Pattern font(FcFontMatch(config, pattern.get(), &result));
  if (!font) return false;
  // The requested name is bound strongly, aliases as their rule says. The engine takes every
  // family up to the last strongly bound one, so the weak aliases a rule puts in front of the name
  // (system-ui's preferred Cantarell) count; the weak ones behind it (the defaults every pattern
  // gets) do not.
  std::vector<const FcChar8*> taken;
  size_t last_strong = 0;
  FcValue value{};
  FcValueBinding binding = FcValueBindingWeak;
  for (int i = 0; FcPatternGetWithBinding(pattern.get(), FC_FAMILY, i, &value, &binding) == FcResultMatch; ++i) {
    if (value.type != FcTypeString) continue;
    taken.push_back(value.u.s);
    if (binding != FcValueBindingWeak) last_strong = taken.size();
  }
  for (size_t i = 0; i < last_strong; ++i)
    if (names_family(font.get(), taken[i])) return true;
  return false;
}

}  // namespace

std::vector<std::string> absent_font_families(std::span<const std::string_view> families,
                                              FcConfig* config) {
  std::vector<std::string> absent;
  for (std::string_view family : families)
    if (!found(family, config)) absent.emplace_back(family);
  return absent;
}

}  // namespace uvo
