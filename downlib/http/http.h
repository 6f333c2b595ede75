// HTTP/1.1 messages of the engine: the request text (plain and proxy forms),
// reading a response header into a fixed buffer, finding the status line and
// the end of the header, the parsed response record, redirects and cookies,
// the file name of Content-Disposition, and the two opens a worker uses: the
// probe (learns the size, follows redirects) and the ranged segment open.
//
// The opens return 1 (success), 0 (a failure the server answered for, not
// retried) or -1 (network failure or stop, retried by the worker).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace downlib {

struct Task;
struct Worker;

// The HTTP request slots of a task. Written by the probe worker (and its
// redirects) before any segment worker exists; read by segment opens.
struct HttpSettings {
  std::optional<std::string> proxy;
  std::string target;
  std::string host;
  std::optional<std::string> referer;
  std::optional<std::string> userAgent;
  std::intptr_t spare = 0;  // not used in requests
  std::optional<std::string> extraHeader;
};

// One parsed response header. Numbers are -1 when absent.
struct HttpResponseInfo {
  std::int32_t status = 0;
  std::int32_t contentLength = -1;
  std::int32_t contentRangeStart = -1;
  std::optional<std::string> setCookie;
  std::optional<std::string> contentType;
  std::optional<std::string> location;
  std::optional<std::string> server;
  std::optional<std::string> connection;
  std::optional<std::string> acceptRanges;
  std::optional<std::string> lastModified;
  std::optional<std::string> via;
  std::optional<std::string> contentDisposition;
};

}  // namespace downlib
