/*
 * Runs a small Node script over a temporary folder and hands the server out once it answers with
 * that folder's token. Start passes control to Launch, which checks the modules, writes the script
 * and the token once, and then tries one port after another; only the port argument differs
 * between rounds. The destructor ends the child first and deletes the folder after it.
 */
#include "tests/support/node_static_server.h"

#include <cstdlib>
#include <fstream>

#include "tests/support/loopback.h"
#include "tests/support/shell.h"
#include "tests/support/test_bytes.h"

namespace testsupport {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kAttempts = 5;
constexpr auto kStartBound = 10s;
// Launch looks for the modules here and also gives this path to the child as NODE_PATH, so the
// check and the script's require calls mean the same place.
constexpr std::string_view kModules = "/usr/share/nodejs";

// The server: the folder and the port from its arguments. Dot files are
// served too (nothing here is private); a folder gets no index page.
constexpr std::string_view kScript = R"(
'use strict';
const http = require('http');
const serveStatic = require('serve-static');
const finalhandler = require('finalhandler');
const [root, port] = process.argv.slice(2);
const serve = serveStatic(root, { index: false, dotfiles: 'allow' });
http.createServer((request, response) => serve(request, response, finalhandler(request, response)))
    .listen(Number(port), '127.0.0.1');
)";

}  // namespace

std::unique_ptr<NodeStaticServer> NodeStaticServer::Start(std::string* why) {
  std::unique_ptr<NodeStaticServer> server(new NodeStaticServer);
  std::string reason;
  // On failure the unique_ptr destroys the half-built server; the destructor copes with a missing
  // child and an unnamed folder.
  if (!server->Launch(reason)) {
    if (why != nullptr) *why = reason;
    return nullptr;
  }
  return server;
}

NodeStaticServer::~NodeStaticServer() {
  if (process_) process_->End();
  process_.reset();
  std::error_code ignored;
  if (!folder_.empty()) fs::remove_all(folder_, ignored);
}

std::string NodeStaticServer::Url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void NodeStaticServer::WriteFile(const std::string& relativePath, std::string_view bytes,
                                 std::chrono::seconds age) const {
  const fs::path path = root_ / relativePath;
  fs::create_directories(path.parent_path());
  {
    // The inner block closes the stream before the time is set; a flush after that would move the
    // file's time back to now.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  // An age of one hour gives a time 3600 seconds ago. Both sides use the file clock, so nothing
  // has to be converted between clocks.
  fs::last_write_time(path, fs::file_time_type::clock::now() - age);
}

bool NodeStaticServer::Launch(std::string& why) {
  const char* configured = std::getenv("SELVORA_NODE");
  const std::string node = configured != nullptr && *configured != '\0' ? configured : "node";
  std::error_code error;
  // Checked up front for a clear message: without the modules the script would exit at its
  // require, and every round would fail alike.
  if (!fs::exists(fs::path(kModules) / "serve-static", error) ||
      !fs::exists(fs::path(kModules) / "finalhandler", error)) {
    why = "serve-static is missing from " + std::string(kModules) +
          " (scripts/install-deps installs node-serve-static)";
    return false;
  }
  folder_ = fs::temp_directory_path() / ("selvora-node-" + RandomHex(12));
  root_ = folder_ / "www";
  fs::create_directories(root_, error);
  if (error) {
    why = "cannot make " + folder_.string() + ": " + error.message();
    return false;
  }
  // The temporary stream is closed at the end of this statement, so the script is complete before
  // node reads it.
  std::ofstream(folder_ / "server.js") << kScript;
  token_ = RandomHex(32);
  // The name begins with a dot, so the probe depends on the script's dotfiles: 'allow'; without it
  // the token would not be served and no round could succeed.
  WriteFile(".fixture-token", token_);

  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    port_ = FreeLoopbackPort();
    if (port_ == 0) {
      why = "no free loopback port";
      continue;
    }
    const fs::path log = folder_ / "node.log";
    // In the script, process.argv holds node and the script's path first; slice(2) drops those and
    // leaves the root and the port, in this order. Output and errors share one log, which the
    // failure message quotes.
    process_ = host::ChildProcess::Start(
        {node, (folder_ / "server.js").string(), root_.string(), std::to_string(port_)},
        {.environment = {"NODE_PATH=" + std::string(kModules)},
         .output = log.string(),
         .error = log.string()});
    if (!process_) {
      why = "cannot start " + node + " (scripts/install-deps installs nodejs)";
      return false;
    }
    const auto until = std::chrono::steady_clock::now() + kStartBound;
    while (std::chrono::steady_clock::now() < until) {
      const std::string answer = FetchFromLoopback(port_, "/.fixture-token");
      // The token is the body and so ends the answer; the size test keeps the subtraction from
      // wrapping when nothing came back.
      if (answer.size() >= token_.size() &&
          answer.compare(answer.size() - token_.size(), token_.size(), token_) == 0) {
        return true;
      }
      // Ended: the port was taken after all (or the modules do not load).
      if (process_->Wait(20ms)) break;
    }
    why = "node on port " + std::to_string(port_) + " did not answer: " + Contents(log);
    // A child that timed out may still hold its port and the log, so it is ended before the next
    // round starts another.
    process_->End();
    process_.reset();
  }
  return false;
}

}  // namespace testsupport
