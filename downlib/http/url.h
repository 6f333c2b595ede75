// Splitting a task's URL into protocol, port, authority and path. The protocol
// number picks the transfer code that runs the task (only HTTP is built here);
// redirects to absolute URLs are split the same way.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace downlib {

enum Protocol : std::int32_t {
  kProtocolNone = 0,
  kProtocolHttp = 1,
  kProtocolFtp = 2,
  kProtocolMms = 3,
  kProtocolRtsp = 4,
};

inline constexpr std::uint16_t kNoPort = 65535;

struct UrlParts {
  std::int32_t protocol = kProtocolNone;
  std::uint16_t port = kNoPort;
  // The authority as written, case kept: user information ending in "@" and a
  // ":port" included. Consumers split it (host name = text before the first ":").
  std::optional<std::string> hostPart;
  // From the first "/" after the authority to the end, query included.
  std::optional<std::string> path;
};

// Schemes are recognised without regard to case ("http://", "ftp://", "mms://",
// "mmst://", "rtsp://"); anything else yields protocol 0 and port 65535. A URL
// without a "/" after a non-empty authority yields its protocol and default
// port but no host part and no path. A port number is read like atoi and taken
// modulo 65536; with user information and no port after the "@" the port is 21.
UrlParts ParseUrl(std::optional<std::string_view> url);

}  // namespace downlib
