/*
 * Writes a configuration into a random temporary folder, runs nginx on it as a child process and
 * waits until it serves the token stored there. Start makes the object and hands over to Launch,
 * which goes round again with fresh ports when nginx exits or stays silent. The certificate must
 * be stored before Launch runs, since tls_ decides the ports, the listen lines and which port is
 * probed. A failed launch destroys the object, so its folder goes by the same path as after a
 * normal test.
 */
#include "tests/support/nginx_fixture.h"

#include <chrono>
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

// The lines with every "{port}" replaced by the port.
std::string WithPort(std::string lines, std::uint16_t port) {
  const std::string mark = "{port}";
  // The search resumes where the digits were put in, and they cannot match the mark again. With
  // port 8080, "listen [::1]:{port};" becomes "listen [::1]:8080;".
  for (std::size_t at = lines.find(mark); at != std::string::npos; at = lines.find(mark, at)) {
    lines.replace(at, mark.size(), std::to_string(port));
  }
  return lines;
}

}  // namespace

std::unique_ptr<NginxServer> NginxServer::Start(std::string* why, std::string serverLines,
                                                const ServerCertificate* tls, bool http2) {
  std::unique_ptr<NginxServer> server(new NginxServer);
  if (tls != nullptr) server->tls_ = *tls;
  std::string reason;
  // HTTP/2 is passed on only together with a certificate; without one the http2 argument changes
  // nothing.
  if (!server->Launch(reason, serverLines, http2 && tls != nullptr)) {
    if (why != nullptr) *why = reason;
    return nullptr;
  }
  return server;
}

NginxServer::~NginxServer() {
  // The child goes before its folder, as it writes its logs and temporary files there.
  Shutdown();
  std::error_code ignored;
  // folder_ is still empty when Launch gave up before naming it, for instance because the binary
  // was missing.
  if (!folder_.empty()) fs::remove_all(folder_, ignored);
}

std::string NginxServer::HostPort() const { return "127.0.0.1:" + std::to_string(port_); }

std::string NginxServer::Url(std::string_view path) const {
  return (tls_ ? "https://" : "http://") + HostPort() + std::string(path);
}

std::string NginxServer::PlainUrl(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(PlainPort()) + std::string(path);
}

// Needs root_, so Launch sets that first. relativePath must not begin with a slash: joining an
// absolute path would replace root_ instead of extending it. An existing file is overwritten.
void NginxServer::WriteFile(const std::string& relativePath, std::string_view bytes) const {
  fs::path path = root_ / relativePath;
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Deals first with what another port cannot cure (the binary, the folders), then makes up to
// kAttempts rounds of choosing ports, writing the configuration, starting and probing. After the
// last round, why holds the reason that round failed.
bool NginxServer::Launch(std::string& why, const std::string& serverLines, bool http2) {
  const char* configured = std::getenv("SELVORA_NGINX");
  // A variable that is set but empty counts as unset.
  binary_ = configured != nullptr && *configured != '\0' ? configured : "/usr/sbin/nginx";
  std::error_code error;
  if (!fs::exists(binary_, error)) {
    why = binary_ + " is missing (scripts/install-deps installs nginx-light)";
    return false;
  }
  folder_ = fs::temp_directory_path() / ("selvora-nginx-" + RandomHex(12));
  root_ = folder_ / "www";
  fs::create_directories(root_, error);
  fs::create_directories(folder_ / "tmp", error);
  if (error) {
    why = "cannot make " + folder_.string() + ": " + error.message();
    return false;
  }
  token_ = RandomHex(32);
  WriteFile(".fixture-token", token_);

  const std::string dir = folder_.string();
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    port_ = FreeLoopbackPort();
    plainPort_ = tls_ ? FreeLoopbackPort() : port_;
    // Each probe is closed before the next opens, so two calls may return the same number, and the
    // TLS and plain listeners need one each. Without TLS the two are equal on purpose, hence the
    // test of tls_.
    if (port_ == 0 || plainPort_ == 0 || (tls_ && plainPort_ == port_)) {
      why = "no free loopback port";
      continue;
    }
    std::ofstream config(folder_ / "nginx.conf", std::ios::trunc);
    config << "master_process off;\n"
           << "daemon off;\n"
           << "pid " << dir << "/nginx.pid;\n"
           << "error_log " << dir << "/error.log warn;\n"
           << "events { worker_connections 256; }\n"
           << "http {\n"
           << "  access_log " << dir << "/access.log;\n"
           << "  client_body_temp_path " << dir << "/tmp/body;\n"
           << "  proxy_temp_path " << dir << "/tmp/proxy;\n"
           << "  fastcgi_temp_path " << dir << "/tmp/fastcgi;\n"
           << "  uwsgi_temp_path " << dir << "/tmp/uwsgi;\n"
           << "  scgi_temp_path " << dir << "/tmp/scgi;\n"
           << "  default_type application/octet-stream;\n"
           << "  sendfile on;\n"
           << "  server {\n"
           << "    listen 127.0.0.1:" << port_ << (tls_ ? " ssl" : "") << (http2 ? " http2" : "")
           << ";\n";
    // FetchFromLoopback speaks plain HTTP only, so a TLS server needs this second listener to be
    // probed at all.
    if (tls_) {
      config << "    listen 127.0.0.1:" << plainPort_ << ";\n"
             << "    ssl_certificate " << tls_->certificate.string() << ";\n"
             << "    ssl_certificate_key " << tls_->key.string() << ";\n"
             << "    ssl_protocols TLSv1.2 TLSv1.3;\n";
    }
    // The caller's lines come last in the server block, beside the root and "location /" set here.
    // Their "{port}" becomes port_, which is the TLS port when there is a certificate.
    config << "    server_name localhost;\n"
           << "    root " << root_.string() << ";\n"
           << "    location / { }\n"
           << WithPort(serverLines, port_) << "  }\n"
           << "}\n";
    // Closing flushes the text to disk; nginx could otherwise read a configuration that is cut
    // short.
    config.close();

    process_ = host::ChildProcess::Start(
        {binary_, "-p", dir + "/", "-e", dir + "/error.log", "-c", dir + "/nginx.conf"});
    // A program that cannot be started is no matter of ports, so there is no further round.
    if (!process_) {
      why = "cannot start " + binary_;
      return false;
    }
    // Each round has its own 10 seconds, so five silent rounds take about 50 seconds in all.
    const auto until = std::chrono::steady_clock::now() + kStartBound;
    while (std::chrono::steady_clock::now() < until) {
      const std::string answer = FetchFromLoopback(PlainPort(), "/.fixture-token");
      // The headers come first and the body last, so only the tail is compared: in an answer of
      // 250 bytes, the 32 from offset 218. The size test keeps the subtraction from wrapping on a
      // short or empty answer.
      if (answer.size() >= token_.size() &&
          answer.compare(answer.size() - token_.size(), token_.size(), token_) == 0) {
        return true;
      }
      // Ended: the port was taken after all (or the configuration is wrong).
      if (process_->Wait(20ms)) break;
    }
    why = "nginx on port " + std::to_string(port_) +
          " did not answer: " + Contents(folder_ / "error.log");
    // After a timeout the child is still running; it has to be gone before the next round rewrites
    // its configuration and replaces process_.
    Shutdown();
  }
  return false;
}

// Does nothing without a process, so the destructor can call it again after a failed round already
// has.
void NginxServer::Shutdown() {
  // Killed outright: it holds nothing that needs a clean stop, and its port
  // is free once it has been reaped.
  if (process_) process_->End();
  process_.reset();
}

}  // namespace testsupport
