// A real nginx for tests: started on a free loopback port with a temporary
// configuration and root folder of its own, stopped and removed again when the
// object goes away.
//
//   auto nginx = testsupport::NginxServer::Start(&why);
//   ASSERT_TRUE(nginx) << why;
//   nginx->WriteFile("dl/a.zip", bytes);
//   ... fetch nginx->Url("/dl/a.zip") ...
//
// nginx runs as one process (no master, no workers, not as a daemon: a child
// of the test, which ends with it on every way out), as the current user,
// writing its pid file, error log and temporary files inside the folder. Start
// returns only once the port answers with the folder's own token file, so a
// port taken by someone else between choosing and binding is never mistaken
// for ours (Start then tries another port). The binary is /usr/sbin/nginx, or
// the path in SELVORA_NGINX.
//
// Given a server certificate, nginx speaks TLS (1.2 and 1.3) on Port() and
// Url() is an https URL; it then also serves the same folder over plain HTTP
// on PlainPort() (PlainUrl()), which is how Start sees it come up. With http2
// as well, the TLS port speaks HTTP/2 to a client that asks for it by ALPN
// (and HTTP/1.1 to any other), as servers on the internet do.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "host/child_process.h"
#include "tests/support/test_certificates.h"

namespace testsupport {

class NginxServer {
 public:
  // None, with the reason in *why, when nginx is missing or does not come up.
  // serverLines are more directives of the server block (locations that
  // redirect or add headers, say), written as nginx reads them; "{port}" in
  // them stands for the port chosen ("listen [::1]:{port};" adds IPv6). With
  // tls, the server speaks https with that certificate (see above).
  static std::unique_ptr<NginxServer> Start(std::string* why = nullptr,
                                            std::string serverLines = {},
                                            const ServerCertificate* tls = nullptr,
                                            bool http2 = false);
  ~NginxServer();
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  [[nodiscard]] std::uint16_t Port() const { return port_; }
  [[nodiscard]] std::string HostPort() const;                  // "127.0.0.1:PORT"
  [[nodiscard]] std::string Url(std::string_view path) const;  // "http(s)://127.0.0.1:PORT" + path
  // The plain HTTP port: Port() itself without TLS.
  [[nodiscard]] std::uint16_t PlainPort() const { return tls_ ? plainPort_ : port_; }
  [[nodiscard]] std::string PlainUrl(std::string_view path) const;
  // The folder served as "/".
  [[nodiscard]] const std::filesystem::path& Root() const { return root_; }
  // Writes a file below Root(), making its folders.
  void WriteFile(const std::string& relativePath, std::string_view bytes) const;

 private:
  NginxServer() = default;
  bool Launch(std::string& why, const std::string& serverLines, bool http2);
  void Shutdown();

  std::filesystem::path folder_;
  std::filesystem::path root_;
  std::string binary_;
  std::string token_;
  std::uint16_t port_ = 0;
  std::uint16_t plainPort_ = 0;
  std::optional<ServerCertificate> tls_;
  std::optional<host::ChildProcess> process_;
};

}  // namespace testsupport
