// A certificate authority of its own for TLS tests, made at test time with the
// `openssl` command in a temporary folder (removed again with the object),
// and the server certificates the tests need: one the authority signed for
// localhost and 127.0.0.1, an expired one, one for another name, and one that
// signs itself.
//
//   auto pki = testsupport::TestCertificates::Make(&why);
//   ASSERT_TRUE(pki) << why;
//   pki->TrustOnly();  // SSL_CERT_FILE / SSL_CERT_DIR: only this authority
//   auto nginx = testsupport::NginxServer::Start(&why, pki->Good());
//
// Keys are P-256 (fast to make); every certificate names localhost and
// 127.0.0.1 except WrongName, which names only other.test.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

namespace testsupport {

struct ServerCertificate {
  std::filesystem::path certificate;  // PEM
  std::filesystem::path key;          // PEM
};

class TestCertificates {
 public:
  // None, with the reason in *why, when the openssl command fails.
  static std::unique_ptr<TestCertificates> Make(std::string* why = nullptr);
  ~TestCertificates();
  TestCertificates(const TestCertificates&) = delete;
  TestCertificates& operator=(const TestCertificates&) = delete;

  // The authority's certificate: the trust file of the client.
  [[nodiscard]] const std::filesystem::path& Authority() const { return authority_; }
  [[nodiscard]] const ServerCertificate& Good() const { return good_; }
  [[nodiscard]] const ServerCertificate& Expired() const { return expired_; }
  [[nodiscard]] const ServerCertificate& WrongName() const { return wrongName_; }
  [[nodiscard]] const ServerCertificate& SelfSigned() const { return selfSigned_; }
  [[nodiscard]] const std::filesystem::path& Folder() const { return folder_; }

  // Points the TLS library's trust settings of this process at the authority
  // alone (SSL_CERT_FILE, and SSL_CERT_DIR at an empty folder), so that the
  // system's trust store plays no part.
  void TrustOnly() const;

 private:
  TestCertificates() = default;
  bool Build(std::string& why);

  std::filesystem::path folder_;
  std::filesystem::path authority_;
  ServerCertificate good_;
  ServerCertificate expired_;
  ServerCertificate wrongName_;
  ServerCertificate selfSigned_;
};

}  // namespace testsupport
