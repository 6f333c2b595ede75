// What the fixtures that run real servers share: a loopback port that is
// free now, and one plain request for a path, so that a fixture can tell
// when its server answers (and that it is its own that answers).
#pragma once

#include <cstdint>
#include <string>

namespace testsupport {

// A port of 127.0.0.1 that no one listened on a moment ago; 0 when none
// could be had. Someone may take it before the caller binds it: a fixture
// checks that its own server answers there.
std::uint16_t FreeLoopbackPort();

// "GET path HTTP/1.0" to 127.0.0.1:port over a fresh connection: the whole
// answer up to the server's close (or two seconds of silence), or empty.
std::string FetchFromLoopback(std::uint16_t port, const std::string& path);

}  // namespace testsupport
