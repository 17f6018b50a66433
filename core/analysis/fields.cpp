// Field rules and the naming transforms.

#include <algorithm>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "core/analysis/engine.hpp"
#include "platform/utf8.hpp"

namespace uvo {

// Computes the fields of a row from declarative rules and supplies the naming helpers those rules
// use. Control enters at eval_row_fields, which runs eval_field_rule for the rules of a row and
// stores results back into that row, so later rules can build on them. A rule takes raw texts from
// one source, then passes them through split, transform, replace and a final filter. The path,
// case, plural and template helpers serve as sources or transform steps along that way.
std::string path_stem(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // The cut is at the first dot, not the last: "src/user.test.ts" gives "user", and ".env" gives
  // an empty string.
  return std::string(name.substr(0, name.find('.')));
}

// An underscore goes before a capital that follows a lower-case letter or digit, or that ends a
// run of capitals and starts a new word. "HTMLParser" becomes "html_parser": P follows the capital
// L but precedes a lower-case a. "userID" becomes "user_id".
std::string to_snake_case(std::string_view text) {
  std::vector<UChar32> chars;
  // U8_NEXT advances i itself, hence the empty loop step.
  for (int32_t i = 0; i < static_cast<int32_t>(text.size());) {
    UChar32 c = 0;
    U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), i, static_cast<int32_t>(text.size()), c);
    // A malformed sequence decodes to a negative value; it becomes the replacement character, so
    // bad input still yields valid UTF-8.
    chars.push_back(c < 0 ? 0xFFFD : c);
  }
  std::string out;
  for (size_t k = 0; k < chars.size(); ++k) {
    UChar32 c = chars[k];
    if (!u_isupper(c)) {
      append_utf8(out, static_cast<char32_t>(c));
      continue;
    }
    if (k > 0) {
      UChar32 before = chars[k - 1];
      bool after_lower = k + 1 < chars.size() && u_islower(chars[k + 1]);
      if (u_islower(before) || (before >= '0' && before <= '9') || (u_isupper(before) && after_lower))
        out += '_';
    }
    std::string lower;
    // The root locale keeps the result independent of the machine's language settings. A string is
    // used because one capital may lower to more than one code point.
    icu::UnicodeString(c).toLower(icu::Locale::getRoot()).toUTF8String(lower);
    out += lower;
  }
  return out;
}

// Comparison ignores case, but the casing of the result differs by branch: invariant words and
// suffix rules keep the caller's letters ("Category" gives "Categories"), while an irregular word
// returns the table's lower-case form ("Person" gives "people").
std::string plural_of(std::string_view word) {
  static constexpr std::string_view kInvariant[] = {
      "series", "species", "feedback", "metadata", "data",  "news",        "fish",     "deer",
      "media",  "audio",   "music",    "staff",    "sheep", "information", "equipment"};
  static constexpr std::pair<std::string_view, std::string_view> kIrregular[] = {
      {"person", "people"}, {"child", "children"}, {"man", "men"},     {"woman", "women"},
      {"tooth", "teeth"},   {"foot", "feet"},      {"mouse", "mice"},  {"goose", "geese"},
      {"ox", "oxen"},       {"criterion", "criteria"}, {"analysis", "analyses"}};
  std::string lower = lower_text(word);
  for (auto w : kInvariant)
    if (lower == w) return std::string(word);
  for (auto [one, many] : kIrregular)
    if (lower == one) return std::string(many);
  std::string out(word);
  if (lower.ends_with('s') || lower.ends_with('x') || lower.ends_with('z')) return out + "es";
  if (lower.ends_with('y')) {
    // Handled apart because the next line reads the letter before the y.
    if (lower.size() == 1) return "ies";
    char before = lower[lower.size() - 2];
    if (std::string_view("aeiou").find(before) != std::string_view::npos) return out + "s";
    out.pop_back();
    return out + "ies";
  }
  if (lower.size() >= 2 && (lower.ends_with("ch") || lower.ends_with("sh"))) return out + "es";
  return out + "s";
}

// A placeholder is looked up in the row's fields, then in its values, and only then does "name"
// mean the row's own name, so a field called "name" wins. An unknown placeholder leaves nothing
// behind; a brace that is never closed is copied as it stands. Inserted text is not scanned again.
std::string compose_text(std::string_view tmpl, const FieldRow& row) {
  std::string out;
  size_t i = 0;
  while (i < tmpl.size()) {
    size_t open = tmpl.find('{', i);
    if (open == std::string_view::npos) {
      out.append(tmpl.substr(i));
      break;
    }
    size_t close = tmpl.find('}', open + 1);
    if (close == std::string_view::npos) {
      out.append(tmpl.substr(i));
      break;
    }
    out.append(tmpl.substr(i, open - i));
    std::string name(tmpl.substr(open + 1, close - open - 1));
    if (auto it = row.fields.find(name); it != row.fields.end()) {
      if (const auto* text = std::get_if<std::string>(&it->second)) {
        out += *text;
      } else {
        const auto& list = std::get<std::vector<std::string>>(it->second);
        for (size_t k = 0; k < list.size(); ++k) out += (k ? ", " : "") + list[k];
      }
    } else if (auto v = std::find_if(row.values.begin(), row.values.end(),
                                     [&](const auto& p) { return p.first == name; });
               v != row.values.end()) {
      out += v->second;
    } else if (name == "name") {
      out += row.name;
    }
    i = close + 1;
  }
  return out;
}

namespace {

// The caller must have checked that rule.path is set. With "dir", prefix "app/Http/" and separator
// ".", the path "app/Http/Api/V1/User.php" goes to "app/Http/Api/V1", then "Api/V1", then
// "Api.V1".
std::string path_part(const FieldRule& rule, std::string_view path) {
  std::string value;
  size_t slash = path.rfind('/');
  if (*rule.path == "dir") {
    value = slash == std::string_view::npos || slash == 0 ? std::string() : std::string(path.substr(0, slash));
  } else if (*rule.path == "name") {
    value = slash == std::string_view::npos ? std::string(path) : std::string(path.substr(slash + 1));
  } else if (*rule.path == "stem") {
    value = path_stem(path);
  } else {
    value = std::string(path);
  }
  // Only the first matching prefix is removed, so the order of the list matters; the same holds
  // for suffixes below.
  for (const auto& prefix : rule.strip)
    if (value.starts_with(prefix)) {
      value.erase(0, prefix.size());
      break;
    }
  for (const auto& suffix : rule.suffix)
    if (value.ends_with(suffix)) {
      value.erase(value.size() - suffix.size());
      break;
    }
  // Slashes are replaced last, since prefixes and suffixes are compared with the text while it
  // still has them.
  if (rule.sep) {
    std::string replaced;
    for (char c : value) {
      if (c == '/') replaced += *rule.sep;
      else replaced += c;
    }
    value = std::move(replaced);
  }
  return value;
}

std::string apply_step(std::string_view step, const std::string& value) {
  if (step == "trim") return trim_white(value);
  if (step == "lower") return lower_text(value);
  if (step == "snake") return to_snake_case(value);
  if (step == "plural") return plural_of(value);
  // Only the last word is pluralized, which lets the irregular table match it: "SalesPerson"
  // becomes "sales_person", then "sales_people".
  if (step == "snakePlural") {
    std::string snake = to_snake_case(value);
    size_t last = snake.rfind('_');
    if (last == std::string::npos) return plural_of(snake);
    return snake.substr(0, last + 1) + plural_of(snake.substr(last + 1));
  }
  if (step == "basename") {
    std::string_view v = value;
    while (v.ends_with("::class")) v.remove_suffix(7);
    size_t back = v.rfind('\\');
    return std::string(back == std::string_view::npos ? v : v.substr(back + 1));
  }
  // An unknown step leaves the value unchanged instead of failing.
  return value;
}

}  // namespace

// There are three outcomes: an error when a pattern does not compile, an empty optional when
// nothing survives, or a value. If a rule sets several sources, the first in this chain is used
// and the others are ignored.
FieldOutcome eval_field_rule(RunContext& run, const FieldRule& rule, const FieldRow& row) {
  std::vector<std::string> texts;
  // Decides the shape of the result. It may be raised later by the source or by split, but is
  // never lowered, so a list with one entry stays a list.
  bool list = rule.all;
  if (rule.path) {
    texts.push_back(path_part(rule, row.path));
  } else if (rule.from) {
    if (*rule.from == "name") {
      texts.push_back(row.name);
    } else if (auto it = row.fields.find(*rule.from); it != row.fields.end()) {
      if (const auto* text = std::get_if<std::string>(&it->second)) {
        texts.push_back(*text);
      } else {
        texts = std::get<std::vector<std::string>>(it->second);
        list = true;
      }
    } else if (auto v = std::find_if(row.values.begin(), row.values.end(),
                                     [&](const auto& p) { return p.first == *rule.from; });
               v != row.values.end()) {
      texts.push_back(v->second);
    }
  } else if (rule.pointer) {
    if (row.json) {
      // Set before matching, so the shape follows from the rule and not from how many matches the
      // document has.
      if (rule.keys || pointer_has_wildcard(*rule.pointer)) list = true;
      for (const PointerMatch& m : pointer_matches(*row.json, *rule.pointer, std::nullopt)) {
        std::vector<std::string> found;
        if (rule.keys) {
          if (m.value->is_object())
            for (auto it = m.value->begin(); it != m.value->end(); ++it) found.push_back(it.key());
        } else if (m.value->is_array()) {
          found = value_texts(*m.value);
          list = true;
        } else if (auto text = value_text(*m.value)) {
          found.push_back(std::move(*text));
        }
        for (auto& x : found) {
          if (rule.template_text) {
            std::string t = *rule.template_text;
            for (std::string_view token : {std::string_view("${1}"), std::string_view("$1")}) {
              std::string replaced;
              size_t at = 0;
              for (size_t hit; (hit = t.find(token, at)) != std::string::npos; at = hit + token.size())
                replaced += t.substr(at, hit - at) + x;
              replaced += t.substr(at);
              t = std::move(replaced);
            }
            x = std::move(t);
          }
          texts.push_back(std::move(x));
        }
      }
    }
  } else if (rule.fact) {
    // The run holds the real value of a secret fact; the mask is substituted here so that the
    // value does not reach a field.
    if (auto it = run.facts.find(*rule.fact); it != run.facts.end())
      texts.push_back(run.secret_facts.contains(it->first) ? std::string(kSecretMask) : it->second);
  } else if (rule.compose) {
    texts.push_back(compose_text(*rule.compose, row));
  } else if (rule.enclosing) {
    auto regex = run.compile(*rule.enclosing, rule.flags);
    if (!regex) return std::unexpected(regex.error());
    if (row.whole_text) {
      auto& index = run.enclosing(*regex, *rule.enclosing, rule.flags, *row.whole_text);
      texts.push_back(enclosing_names(index, *row.whole_text, row.offset));
    }
  } else if (!rule.regex) {
    // Without a pattern of its own, the rule expands its template from the match that produced the
    // row.
    if (rule.template_text && row.regex && row.captures && row.whole_text)
      texts.push_back(expand_template(*row.regex, *row.captures, *row.whole_text, *rule.template_text));
  } else {
    auto regex = run.compile(*rule.regex, rule.flags);
    if (!regex) return std::unexpected(regex.error());
    std::optional<std::string_view> input = rule.whole ? row.whole_text : row.text;
    if (input) {
      const std::string tmpl = rule.template_text.value_or("$1");
      RegexScratch scratch(*regex);
      auto utf8 = is_valid_utf8(*input) ? SubjectUtf8::Valid : SubjectUtf8::Check;
      for_each_match(*regex, *input, scratch, [&](RegexSpan) {
        texts.push_back(expand_template(*regex, scratch, *input, tmpl));
        return list;
      }, utf8);
    }
  }

  // Splitting comes first so that the steps below work on each piece separately.
  if (rule.split) {
    texts = split_value(*rule.split, texts);
    list = true;
  }
  // Steps run left to right: "basename|snakePlural" turns "App\Models\BlogPost::class" into
  // "BlogPost", then "blog_posts".
  if (rule.transform) {
    std::vector<std::string> steps;
    std::string_view t = *rule.transform;
    for (;;) {
      size_t bar = t.find('|');
      steps.push_back(trim_white(t.substr(0, bar)));
      if (bar == std::string_view::npos) break;
      t = t.substr(bar + 1);
    }
    for (auto& text : texts)
      for (const auto& step : steps) text = apply_step(step, text);
  }
  // Replacements see the transformed text, and each one sees the result of the one before.
  for (const auto& [pattern, replacement] : rule.replace) {
    auto regex = run.compile(pattern, "");
    if (!regex) return std::unexpected(regex.error());
    texts = replace_in_values(*regex, replacement, texts);
  }
  // Drop and unique compare the trimmed, final text. The order of first appearance is kept, and
  // duplicates stay unless unique is set.
  std::vector<std::string> kept;
  for (auto& text : texts) {
    std::string trimmed = trim_white(text);
    if (trimmed.empty()) continue;
    if (std::find(rule.drop.begin(), rule.drop.end(), trimmed) != rule.drop.end()) continue;
    if (rule.unique && std::find(kept.begin(), kept.end(), trimmed) != kept.end()) continue;
    kept.push_back(std::move(trimmed));
  }
  if (kept.empty()) {
    // The fallback also applies when texts were found but all were filtered out. It starts afresh
    // from the same row with its own settings; a compile error returns earlier and does not reach
    // it.
    if (rule.or_rule) return eval_field_rule(run, *rule.or_rule, row);
    return std::optional<FieldValue>();
  }
  if (list) return std::optional<FieldValue>(FieldValue(std::move(kept)));
  // The first text that survived the filter, not the first one found: "" and "b" give "b".
  return std::optional<FieldValue>(FieldValue(std::move(kept.front())));
}

std::expected<FieldValues, std::string> eval_row_fields(RunContext& run, const FieldRules& rules,
                                                       FieldRow& row) {
  // Rules that read other fields wait for the second pass, so they can use first-pass results
  // wherever they stand in the rules. Among themselves they run in stored order, and one sees only
  // those already evaluated.
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& [name, rule] : rules) {
      bool second = rule.from || rule.compose;
      if (second != (pass == 1)) continue;
      auto outcome = eval_field_rule(run, rule, row);
      if (!outcome) return std::unexpected(outcome.error());
      // A rule without a result leaves any field already stored under that name untouched.
      if (*outcome) row.fields.insert_or_assign(name, std::move(**outcome));
    }
  }
  return row.fields;
}

}  // namespace uvo
