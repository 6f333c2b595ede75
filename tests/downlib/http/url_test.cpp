/*
 * Pins down how a URL is cut into protocol number, port, host part and path, and how such a host
 * part is cut further into user information, host and port. Both run as parameterised suites: a
 * row holds the input with its expected parts, and one test body compares them. ParseUrl keeps the
 * host part as written, with user information and port, which is the form SplitAuthority takes
 * apart.
 */
#include "downlib/http/url.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

namespace downlib {
namespace {

// A part that is missing is nullopt and not an empty string. Protocol 0 together with port 65535
// stands for a scheme that is not known.
struct UrlCase {
  const char* url;
  std::int32_t protocol;
  std::uint16_t port;
  std::optional<std::string> hostPart;
  std::optional<std::string> path;
};

// GoogleTest finds this function by the type of its argument. Without it a failing row would be
// printed as the raw bytes of the struct.
void PrintTo(const UrlCase& c, std::ostream* os) { *os << '"' << c.url << '"'; }

class ParseUrlTable : public ::testing::TestWithParam<UrlCase> {};

TEST_P(ParseUrlTable, SplitsAsDesigned) {
  const UrlCase& c = GetParam();
  const UrlParts parts = ParseUrl(c.url);
  EXPECT_EQ(parts.protocol, c.protocol) << c.url;
  EXPECT_EQ(parts.port, c.port) << c.url;
  EXPECT_EQ(parts.hostPart, c.hostPart) << c.url;
  EXPECT_EQ(parts.path, c.path) << c.url;
}

const std::nullopt_t none = std::nullopt;

// Worked values: 70000 - 65536 gives port 4464, -1 wraps to 65535, "12ab" is read up to the first
// letter as 12, and nothing after the colon reads as 0. The colon in "user:pw@server" belongs to
// the user information, so no port is read from it, and the row gets 21 even under http.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseUrlTable,
    ::testing::Values(
        // scheme case ignored, host and path case kept
        UrlCase{"HTTP://MyServer:8088/Dir/A.zip", 1, 8088, "MyServer:8088", "/Dir/A.zip"},
        UrlCase{"http://server/x?a=1&b=/c", 1, 80, "server", "/x?a=1&b=/c"},
        // no "/" after the authority, or an empty authority: no host, no path
        UrlCase{"http://server", 1, 80, none, none}, UrlCase{"http:///file", 1, 80, none, none},
        UrlCase{"http://", 1, 80, none, none},
        // port modulo 65536, read like atoi
        UrlCase{"http://server:70000/x", 1, 4464, "server:70000", "/x"},
        UrlCase{"http://server:/x", 1, 0, "server:", "/x"},
        UrlCase{"http://server:12ab/x", 1, 12, "server:12ab", "/x"},
        UrlCase{"http://server:-1/x", 1, 65535, "server:-1", "/x"},
        UrlCase{"http://server:65536/x", 1, 0, "server:65536", "/x"},
        // https: its own protocol and default port
        UrlCase{"https://server/x", 5, 443, "server", "/x"},
        UrlCase{"HTTPS://Server:8443/x", 5, 8443, "Server:8443", "/x"},
        UrlCase{"https://server", 5, 443, none, none},
        // unknown schemes
        UrlCase{"httpx://server/x", 0, 65535, none, none},
        UrlCase{"https:/server/x", 0, 65535, none, none},
        UrlCase{"gopher://server/x", 0, 65535, none, none}, UrlCase{"", 0, 65535, none, none},
        UrlCase{"h", 0, 65535, none, none}, UrlCase{"http:/", 0, 65535, none, none},
        // FTP ports with and without user information
        UrlCase{"ftp://user:pw@server/f", 2, 21, "user:pw@server", "/f"},
        UrlCase{"ftp://user:pw@server:2121/f", 2, 2121, "user:pw@server:2121", "/f"},
        UrlCase{"ftp://server:2121/f", 2, 2121, "server:2121", "/f"},
        UrlCase{"ftp://user@server/f", 2, 21, "user@server", "/f"},
        UrlCase{"http://user:pw@server/f", 1, 21, "user:pw@server", "/f"},
        // the streaming schemes
        UrlCase{"mms://server/x", 3, 1755, "server", "/x"},
        UrlCase{"MMST://server/x", 3, 1755, "server", "/x"},
        UrlCase{"rtsp://server:8554/x", 4, 8554, "server:8554", "/x"}));

// A missing URL gives the same parts as an unknown scheme.
TEST(ParseUrl, NoUrl) {
  const UrlParts parts = ParseUrl(std::nullopt);
  EXPECT_EQ(parts.protocol, 0);
  EXPECT_EQ(parts.port, 65535);
  EXPECT_FALSE(parts.hostPart);
  EXPECT_FALSE(parts.path);
}

// hostAndPort drops the user information but keeps the rest as written: "host:70000" stays so
// while port holds 4464. An IPv6 address has its brackets there and loses them in host.
struct AuthorityCase {
  const char* authority;
  bool valid;
  std::optional<std::string> userInfo;
  std::string host;
  std::optional<std::uint16_t> port;
  std::string hostAndPort;
  bool ipv6 = false;
};

// The empty fields only fill the row. The test body returns before comparing them, because a
// refused text has no parts.
AuthorityCase Refused(const char* authority) { return {authority, false, none, "", none, ""}; }

void PrintTo(const AuthorityCase& c, std::ostream* os) { *os << '"' << c.authority << '"'; }

class SplitAuthorityTable : public ::testing::TestWithParam<AuthorityCase> {};

TEST_P(SplitAuthorityTable, SplitsAfterTheLastAt) {
  const AuthorityCase& c = GetParam();
  const std::optional<Authority> a = SplitAuthority(c.authority);
  // Must be an ASSERT: if the result were empty where parts are expected, the lines below would
  // read an empty optional.
  ASSERT_EQ(a.has_value(), c.valid);
  if (!a) return;
  EXPECT_EQ(a->userInfo, c.userInfo);
  EXPECT_EQ(a->host, c.host);
  EXPECT_EQ(a->port, c.port);
  EXPECT_EQ(a->hostAndPort, c.hostAndPort);
  EXPECT_EQ(a->ipv6, c.ipv6);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SplitAuthorityTable,
    ::testing::Values(
        AuthorityCase{"host", true, none, "host", none, "host"},
        AuthorityCase{"Host.Example:8088", true, none, "Host.Example", 8088, "Host.Example:8088"},
        AuthorityCase{"user@host", true, "user", "host", none, "host"},
        AuthorityCase{"user:pw@host:81", true, "user:pw", "host", 81, "host:81"},
        // the port after the host, never one inside the user information
        AuthorityCase{"a:1@b:2", true, "a:1", "b", 2, "b:2"},
        AuthorityCase{"127.0.0.1:31337@127.0.0.2:31337", true, "127.0.0.1:31337", "127.0.0.2",
                      31337, "127.0.0.2:31337"},
        AuthorityCase{"host@evil", true, "host", "evil", none, "evil"},
        AuthorityCase{"u@v@w:5", true, "u@v", "w", 5, "w:5"},
        AuthorityCase{"[::1]:8080", true, none, "::1", 8080, "[::1]:8080", true},
        AuthorityCase{"user@[fe80::1]", true, "user", "fe80::1", none, "[fe80::1]", true},
        AuthorityCase{"host:70000", true, none, "host", 4464, "host:70000"},
        AuthorityCase{"host:", true, none, "host", 0, "host:"},
        // no usable host
        Refused(""), Refused("user@"), Refused(":80"), Refused("user@:80"), Refused("ho st"),
        Refused("host\r\nX: y"), Refused("host?q"), Refused("host#f"), Refused("[::1"),
        Refused("[]"), Refused("[::1]x"), Refused("[a@b::1]"), Refused("[127.0.0.1]"),
        Refused("a]b")));

}  // namespace
}  // namespace downlib
