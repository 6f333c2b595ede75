#include "downlib/http/url.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

namespace downlib {
namespace {

struct UrlCase {
  const char* url;
  std::int32_t protocol;
  std::uint16_t port;
  std::optional<std::string> hostPart;
  std::optional<std::string> path;
};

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
        // unknown schemes
        UrlCase{"https://server/x", 0, 65535, none, none},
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

TEST(ParseUrl, NoUrl) {
  const UrlParts parts = ParseUrl(std::nullopt);
  EXPECT_EQ(parts.protocol, 0);
  EXPECT_EQ(parts.port, 65535);
  EXPECT_FALSE(parts.hostPart);
  EXPECT_FALSE(parts.path);
}

}  // namespace
}  // namespace downlib
