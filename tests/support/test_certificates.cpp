/*
 * Has the openssl command make an authority and several server certificates, good and bad, in a
 * temporary folder. Make hands over to Build, which notes the paths and then runs the commands in
 * an order where later ones use the files of earlier ones. TrustOnly points the process at that
 * authority. The files go with the object, so it must outlive whatever uses their paths.
 */
#include "tests/support/test_certificates.h"

#include <cstdlib>
#include <fstream>

#include "tests/support/shell.h"
#include "tests/support/test_bytes.h"

namespace testsupport {
namespace {

namespace fs = std::filesystem;

// -nodes leaves the keys unencrypted, so neither openssl nor a server asks for a passphrase.
constexpr const char* kKeyOptions = " -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";

}  // namespace

std::unique_ptr<TestCertificates> TestCertificates::Make(std::string* why) {
  std::unique_ptr<TestCertificates> pki(new TestCertificates);
  std::string reason;
  if (!pki->Build(reason)) {
    if (why != nullptr) *why = reason;
    return nullptr;
  }
  return pki;
}

TestCertificates::~TestCertificates() {
  std::error_code ignored;
  if (!folder_.empty()) fs::remove_all(folder_, ignored);
}

bool TestCertificates::Build(std::string& why) {
  folder_ = fs::temp_directory_path() / ("selvora-pki-" + RandomHex(12));
  std::error_code error;
  // Makes folder_ on the way. The folder stays empty: TrustOnly names it as the certificate
  // directory.
  fs::create_directories(folder_ / "empty", error);
  if (error) {
    why = "cannot make " + folder_.string() + ": " + error.message();
    return false;
  }
  const std::string dir = folder_.string() + "/";
  const fs::path log = folder_ / "openssl.log";
  auto run = [&](const std::string& arguments) {
    // The cd lets the arguments use bare file names. They reach the shell unquoted, so a word with
    // spaces needs quotes of its own, as the authority's subject has. Input from /dev/null keeps a
    // prompt from blocking the test.
    const std::string command = "cd " + ShellQuote(dir) + " && openssl " + arguments + " >>" +
                                ShellQuote(log.string()) + " 2>&1 </dev/null";
    if (std::system(command.c_str()) == 0) return true;
    // The log is appended to, so this also shows what the earlier commands printed.
    why = "openssl " + arguments + " failed: " + Contents(log);
    return false;
  };
  auto path = [&](const std::string& name) { return folder_ / name; };

  std::ofstream(path("names.ext")) << "subjectAltName=DNS:localhost,IP:127.0.0.1\n";
  std::ofstream(path("other.ext")) << "subjectAltName=DNS:other.test\n";
  authority_ = path("ca.pem");
  good_ = {path("good.pem"), path("good.key")};
  // Shares good.key because both certificates are issued from good.csr with the same names; they
  // differ in their validity, so a refusal points to the dates.
  expired_ = {path("expired.pem"), path("good.key")};
  wrongName_ = {path("other.pem"), path("other.key")};
  selfSigned_ = {path("self.pem"), path("self.key")};

  // A negative -days puts the end of validity before now: expired on arrival.
  return run(std::string("req -x509") + kKeyOptions +
             " -keyout ca.key -out ca.pem -days 2 -subj '/CN=Selvora Test Authority'"
             " -addext basicConstraints=critical,CA:TRUE"
             " -addext keyUsage=critical,keyCertSign,cRLSign") &&
         run(std::string("req -new") + kKeyOptions +
             " -keyout good.key -out good.csr -subj /CN=localhost") &&
         run("x509 -req -in good.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2"
             " -extfile names.ext -out good.pem") &&
         run("x509 -req -in good.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days -1"
             " -extfile names.ext -out expired.pem") &&
         run(std::string("req -new") + kKeyOptions +
             " -keyout other.key -out other.csr -subj /CN=other.test") &&
         run("x509 -req -in other.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2"
             " -extfile other.ext -out other.pem") &&
         run(std::string("req -x509") + kKeyOptions +
             " -keyout self.key -out self.pem -days 2 -subj /CN=localhost"
             " -addext subjectAltName=DNS:localhost,IP:127.0.0.1");
}

// Changes the environment of the whole process and does not restore it. OpenSSL looks at these
// variables when it loads its default trust locations, so call this before a client does so. Both
// are set because the directory is searched besides the file, and the system's own could still
// supply other authorities.
void TestCertificates::TrustOnly() const {
#if defined(_WIN32)
  _putenv_s("SSL_CERT_FILE", authority_.string().c_str());
  _putenv_s("SSL_CERT_DIR", (folder_ / "empty").string().c_str());
#else
  ::setenv("SSL_CERT_FILE", authority_.c_str(), 1);
  ::setenv("SSL_CERT_DIR", (folder_ / "empty").c_str(), 1);
#endif
}

}  // namespace testsupport
