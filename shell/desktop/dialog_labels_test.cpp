/*
 * Checks the label text by table, with "_Open" as the fallback.
 */
#include "shell/desktop/dialog_labels.hpp"

#include <gtest/gtest.h>

namespace uvo {
namespace {

TEST(DialogLabels, PageWordsBecomeMnemonicLabels) {
  struct Case {
    std::string_view text;
    std::string_view expected;
  };
  // The explicit length 3 keeps the zero byte inside the view; a plain literal would end at "a"
  // and give "_a".
  const Case cases[] = {
      {"Abrir", "_Abrir"},
      {"Cancelar", "_Cancelar"},
      {"save_as", "_save__as"},
      {"Salvar…", "_Salvar…"},
      {"", "_Open"},
      {"a\nb", "_Open"},
      {std::string_view("a\0b", 3), "_Open"},
  };
  for (const Case& c : cases) EXPECT_EQ(mnemonic_label(c.text, "_Open"), c.expected) << c.text;
}

}  // namespace
}  // namespace uvo
