/*
 * Checks the character helpers for non-ASCII text: which code points count as letters or digits,
 * and which bytes form a text's last visible character.
 */
#include "chat/chat_text.h"

#include <gtest/gtest.h>

namespace sorvan {
namespace {

TEST(ChatTextTest, IsAlphanumeric) {
  // Combining marks, a Roman numeral sign and a superscript digit count too; underscores and
  // apostrophes do not.
  for (char32_t c : {U'a', U'Z', U'0', U'\u00E9', U'\u0301', U'\u0416', U'\u4E2D', U'\u0663', U'\u216B', U'\u00B2'}) {
    EXPECT_TRUE(chattext::isAlphanumeric(c)) << static_cast<std::uint32_t>(c);
  }
  for (char32_t c : {U' ', U'-', U'\'', U'_', U'\u2019', U'\u00A0', U'\u2014', U'\U0001F600', U'$', U'\n'}) {
    EXPECT_FALSE(chattext::isAlphanumeric(c)) << static_cast<std::uint32_t>(c);
  }
}

TEST(ChatTextTest, LastGrapheme) {
  EXPECT_EQ(chattext::lastGrapheme(""), "");
  EXPECT_EQ(chattext::lastGrapheme("abc."), ".");
  EXPECT_EQ(chattext::lastGrapheme("cafe\xCC\x81"), "e\xCC\x81");
  // A carriage return and line feed form one grapheme.
  EXPECT_EQ(chattext::lastGrapheme("x\r\n"), "\r\n");
  EXPECT_EQ(chattext::lastGrapheme("\xE2\x80\xA6"), "\xE2\x80\xA6");
}

}  // namespace
}  // namespace sorvan
