// Text for the shell commands tests run through std::system: one word quoted
// so that the shell passes it on unchanged (spaces, quotes, '$' and all), and
// a random token for names that must not collide between parallel tests.
//
//   std::system(("rm -rf " + testsupport::ShellQuote(dir.string())).c_str());
#pragma once

#include <cstddef>
#include <string>

namespace testsupport {

// 'text' with every ' written as '\'': one word to the shell, whatever it holds
// (a path converts to it as well).
std::string ShellQuote(const std::string& text);

// length random lower-case hex digits.
std::string RandomHex(std::size_t length);

}  // namespace testsupport
