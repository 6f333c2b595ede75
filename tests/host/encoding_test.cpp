/*
 * Runs byte strings through the UTF-8 check and the GBK conversion, which share no state. The
 * conversion yields UTF-8 text or, for bytes that form no complete GBK sequence, no value.
 */
#include "host/encoding.h"

#include <gtest/gtest.h>

namespace host {
namespace {

TEST(IsValidUtf8Test, AcceptsWellFormedAndRefusesEverythingElse) {
  struct Case {
    const char* name;
    std::string text;
    bool valid;
  } cases[] = {
      {"empty", "", true},
      {"ASCII", "release notes.txt", true},
      {"two, three and four bytes", "é中😀", true},
      {"highest code point", "\xf4\x8f\xbf\xbf", true},
      {"lone continuation byte", "\x80", false},
      {"overlong slash", "\xc0\xaf", false},
      {"overlong three-byte", "\xe0\x80\xaf", false},
      {"overlong four-byte", "\xf0\x80\x80\xaf", false},
      {"surrogate", "\xed\xa0\x80", false},
      {"above U+10FFFF", "\xf4\x90\x80\x80", false},
      {"cut off at the end", "ab\xe4\xb8", false},
      {"lead without continuation",
       "\xe4"
       "abc",
       false},
      {"GBK", "\xd6\xd0\xce\xc4", false},
  };
  // SCOPED_TRACE adds the case name to a failure, since the malformed texts themselves print
  // poorly.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsValidUtf8(c.text), c.valid);
  }
}

TEST(GbkToUtf8Test, ConvertsGbkAndRefusesBrokenSequences) {
  // Four bytes become two characters, and the ASCII part after them passes unchanged.
  EXPECT_EQ(GbkToUtf8("\xd6\xd0\xce\xc4\\readme.txt"), "中文\\readme.txt");
  EXPECT_EQ(GbkToUtf8("\x81\x5c"), "乗");  // a second byte that looks like a backslash
  EXPECT_EQ(GbkToUtf8(""), "");
  EXPECT_EQ(GbkToUtf8("\xd6"), std::nullopt);  // first byte of a pair only
  EXPECT_EQ(GbkToUtf8("\xff\xff"), std::nullopt);
  // One byte can grow to three: 0x80 is the euro sign.
  std::string euros;
  for (int i = 0; i < 40; ++i) euros += "\xe2\x82\xac";
  // 40 bytes in, 120 out: an output buffer sized by the input length, or by twice that, would be
  // too small.
  EXPECT_EQ(GbkToUtf8(std::string(40, '\x80')), euros);
}

}  // namespace
}  // namespace host
