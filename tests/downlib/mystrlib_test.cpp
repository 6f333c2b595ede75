/*
 * Checks the string helpers used on URLs, headers and names: escaping and unescaping, cutting off
 * the last part of a URL, and finding text or a character. Length limits are tested on both sides,
 * because some helpers cut a text that is too long and others refuse it with nullopt.
 */
#include "downlib/mystrlib.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace downlib {
namespace {

// An escape that is already there contains no space and stays, so "/a%20b c" becomes "/a%20b%20c"
// and nothing is escaped twice.
TEST(EncodeSpaces, EscapesOnlySpaces) {
  EXPECT_EQ(EncodeSpaces("/a b.zip"), "/a%20b.zip");
  EXPECT_EQ(EncodeSpaces("/a%20b c"), "/a%20b%20c");
  EXPECT_EQ(EncodeSpaces(""), "");
}

TEST(EncodeSpaces, CutsAt1023Characters) {
  EXPECT_EQ(EncodeSpaces(std::string(1023, 'x')), std::string(1023, 'x'));
  EXPECT_EQ(EncodeSpaces(std::string(1024, 'x')), std::string(1023, 'x'));
  // 1022 characters and a space: the escape is cut in the middle
  EXPECT_EQ(EncodeSpaces(std::string(1022, 'x') + " "), std::string(1022, 'x') + "%");
}

// What a request line or a Referer may not carry as it is goes out escaped;
// everything a plain URL holds, escapes included, stays as written.
TEST(EncodeUnsafeBytes, Table) {
  const struct {
    const char* name;
    // A std::string, because the row with controls holds a zero byte, where a C string would end.
    std::string in;
    const char* out;
  } cases[] = {
      {"a plain URL", "/a-b_c.~!$&'()*+,;=:@/[x]?q=1&r=%41#f",
       "/a-b_c.~!$&'()*+,;=:@/[x]?q=1&r=%41#f"},
      {"UTF-8 and spaces", "/sp ace/\xc3\xbc\xe2\x82\xac 100%25.bin",
       "/sp%20ace/%C3%BC%E2%82%AC%20100%25.bin"},
      {"the unsafe characters", "\"<>\\^`{|}", "%22%3C%3E%5C%5E%60%7B%7C%7D"},
      {"controls", std::string("\t\x01\x7f\0", 4), "%09%01%7F%00"},
      {"a lone percent sign stays", "/100%.bin", "/100%.bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EncodeUnsafeBytes(c.in), c.out);
    EXPECT_EQ(EncodeUnsafeBytes(c.out), c.out) << "a second pass changes nothing";
  }
  EXPECT_EQ(EncodeUnsafeBytes(std::string(1022, 'x') + "\xc3"), std::string(1022, 'x') + "%");
}

struct DecodeCase {
  const char* in;
  const char* out;
};

// "%%41" shows the order of reading: the first "%" has no two hex digits after it and stays, then
// "%41" gives "A". A "%" with fewer than two characters behind it ends the text instead.
TEST(PercentDecode, Table) {
  const DecodeCase cases[] = {
      {"a%2Fb+c", "a/b c"},
      {"%41%62%7a%7A", "Abzz"},
      {"abc%4", "abc"},  // a cut-off escape ends the text
      {"abc%", "abc"},
      {"100%zz.zip", "100%zz.zip"},  // not an escape: the "%" stays
      {"%G1%4+", "%G1%4 "},
      {"%%41", "%A"},
      {"", ""},
  };
  for (const DecodeCase& c : cases) EXPECT_EQ(PercentDecode(c.in), std::string(c.out)) << c.in;
}

// Two limits apply. Input of 2049 characters is refused, while 2048 are accepted and the decoded
// text is cut to 1023.
TEST(PercentDecode, Limits) {
  EXPECT_EQ(PercentDecode(std::nullopt), std::nullopt);
  EXPECT_EQ(PercentDecode(std::string(2049, 'a')), std::nullopt);
  EXPECT_EQ(PercentDecode(std::string(2048, 'a')), std::string(1023, 'a'));
  // a decoded byte of zero is kept inside the text
  EXPECT_EQ(PercentDecode("a%00b")->size(), 3u);
}

// The text before the last slash is the result. If it is empty, as for "/abc", the answer is
// nullopt, as if there were no slash. A result over 1023 characters is refused, not cut.
TEST(UrlDirectory, Cases) {
  EXPECT_EQ(UrlDirectory("http://server:8088/svvideo.zip"), "http://server:8088");
  EXPECT_EQ(UrlDirectory("http://server/a/b.zip"), "http://server/a");
  EXPECT_EQ(UrlDirectory("http:/"), "http:");
  EXPECT_EQ(UrlDirectory("/abc"), std::nullopt);
  EXPECT_EQ(UrlDirectory("abc"), std::nullopt);
  EXPECT_EQ(UrlDirectory(std::string(1023, 'a') + "/x"), std::string(1023, 'a'));
  EXPECT_EQ(UrlDirectory(std::string(1024, 'a') + "/x"), std::nullopt);
}

TEST(StripLineBreaks, RemovesCarriageReturnsAndLineFeeds) {
  EXPECT_EQ(StripLineBreaks("a\r\nb\nc\r"), "abc");
  EXPECT_EQ(StripLineBreaks("\r\n"), "");
}

TEST(TextBetween, Cases) {
  const std::string header = "HTTP/1.1 200 OK\r\nContent-Length: 42\r\nServer: x\r\n\r\n";
  EXPECT_EQ(TextBetween(header, "Content-Length: ", "\r\n"), "42");
  EXPECT_EQ(TextBetween(header, "Location: ", "\r\n"), std::nullopt);
  // The start is found here but the end is not, which counts as no match. Nothing between the two
  // marks is a match with an empty text.
  EXPECT_EQ(TextBetween("a=1", "a=", ";"), std::nullopt);
  EXPECT_EQ(TextBetween("[]", "[", "]"), "");
}

// The last slash of "a/b/c" has index 3 and so position 4.
TEST(LastPositionOf, OneBasedOrMinusOne) {
  EXPECT_EQ(LastPositionOf("a/b/c", '/'), 4);
  EXPECT_EQ(LastPositionOf("/", '/'), 1);
  EXPECT_EQ(LastPositionOf("abc", '/'), -1);
}

}  // namespace
}  // namespace downlib
