// A Node static file server for tests: Express's serve-static (Debian's
// node-serve-static) over Node's own http module, as a good many sites serve
// their files. It answers as that code does, not as this project's test
// server would: weak ETags (W/"size-mtime") beside a Last-Modified of the
// file's time and the Date of the answer, ranges with If-Range, and a 400
// for a request line that carries raw bytes a URL may not hold.
//
//   auto node = testsupport::NodeStaticServer::Start(&why);
//   ASSERT_TRUE(node) << why;
//   node->WriteFile("dl/a.bin", bytes, std::chrono::hours(1));  // modified an hour ago
//   ... fetch node->Url("/dl/a.bin") ...
//
// Started on a free loopback port with a root folder of its own, in the
// foreground as a child of the test (it ends with the object, and with the
// test on every way out); Start returns only once the port answers with
// the folder's own token file. The program is node (found in PATH, or the
// path in SELVORA_NODE), its modules those of /usr/share/nodejs.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "host/child_process.h"

namespace testsupport {

class NodeStaticServer {
 public:
  // None, with the reason in *why, when node or its modules are missing or
  // the server does not come up.
  static std::unique_ptr<NodeStaticServer> Start(std::string* why = nullptr);
  ~NodeStaticServer();
  NodeStaticServer(const NodeStaticServer&) = delete;
  NodeStaticServer& operator=(const NodeStaticServer&) = delete;

  [[nodiscard]] std::uint16_t Port() const { return port_; }
  // "http://127.0.0.1:PORT" + path, path as given (spaces, UTF-8 and all).
  [[nodiscard]] std::string Url(std::string_view path) const;
  [[nodiscard]] const std::filesystem::path& Root() const { return root_; }
  // Writes a file below Root(), making its folders, and sets its time `age`
  // before now (the server's Last-Modified).
  void WriteFile(const std::string& relativePath, std::string_view bytes,
                 std::chrono::seconds age = std::chrono::seconds(0)) const;

 private:
  NodeStaticServer() = default;
  bool Launch(std::string& why);

  std::filesystem::path folder_;
  std::filesystem::path root_;
  std::string token_;
  std::uint16_t port_ = 0;
  std::optional<host::ChildProcess> process_;
};

}  // namespace testsupport
