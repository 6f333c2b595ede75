// TLS streams against a real nginx with certificates of a test authority: a
// verified stream by name and by address, and each reason a peer is refused.
#include "host/tls.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "host/socket.h"
#include "tests/support/http_test_server.h"
#include "tests/support/nginx_fixture.h"
#include "tests/support/test_certificates.h"

namespace host {
namespace {

using namespace std::chrono_literals;

// The certificates are made once for the suite, while each handshake has its own socket and
// stream. A test that does several handshakes calls TearDown between them, because Handshake
// overwrites socket_ without closing it.
class Tls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string why;
    pki_ = testsupport::TestCertificates::Make(&why).release();
    ASSERT_NE(pki_, nullptr) << why;
    pki_->TrustOnly();
  }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }

  // ASSERT macros need a function that returns void, so a failed start is only recorded here and
  // callers must check the pointer themselves.
  std::unique_ptr<testsupport::NginxServer> Nginx(const testsupport::ServerCertificate& cert) {
    std::string why;
    auto nginx = testsupport::NginxServer::Start(&why, {}, &cert);
    EXPECT_TRUE(nginx) << why;
    return nginx;
  }

  // A connected socket, a stream over it and the handshake driven to its end
  // (waits of 10 ms, at most 5 s): kTlsDone or kTlsFailed.
  int Handshake(std::uint16_t port, const std::string& name) {
    socket_ = OpenTcpSocket();
    EXPECT_EQ(ConnectIPv4(socket_, "127.0.0.1", port), 0);
    stream_ = TlsStream::Open(socket_, name);
    if (!stream_) return kTlsFailed;
    for (int i = 0; i < 500; ++i) {
      const int step = stream_->Handshake();
      if (step == kTlsDone || step == kTlsFailed) return step;
      (void)WaitForSocket(socket_, step == kTlsWantRead, step == kTlsWantWrite, 10);
    }
    // Out of time: neither done nor failed, so a test that expects either of them fails.
    return kTlsWantRead;
  }

  // Writes the request and reads until the peer ends the stream.
  std::string Exchange(const std::string& request) {
    int sent = kTlsWantWrite;
    // The stream's codes are negative and byte counts are not, so one int carries both. A partial
    // count also ends this loop and then fails the check below.
    for (int i = 0; i < 500 && sent < 0 && sent != kTlsFailed; ++i) {
      sent = stream_->Write(request.data(), static_cast<int>(request.size()));
      // A TLS write may have to wait for incoming data, so the wait follows what the stream asked
      // for, not the direction of the call.
      if (sent < 0) (void)WaitForSocket(socket_, sent == kTlsWantRead, sent == kTlsWantWrite, 10);
    }
    EXPECT_EQ(sent, static_cast<int>(request.size()));
    std::string answer;
    char chunk[4096];
    // Only waits that time out are counted, so a long answer that keeps coming is not cut off; 500
    // of them at 10 ms allow about 5 s of silence in all.
    for (int idle = 0; idle < 500;) {
      const int n = stream_->Read(chunk, sizeof chunk);
      if (n > 0) {
        answer.append(chunk, static_cast<std::size_t>(n));
        continue;
      }
      if (n == kTlsClosed || n == kTlsFailed) break;
      if (WaitForSocket(socket_, n == kTlsWantRead, n == kTlsWantWrite, 10).result == 0) ++idle;
    }
    return answer;
  }

  // The stream works over the socket, so it is closed and destroyed before the handle. Tests call
  // this between cases and the framework calls it again at the end; the cleared members make a
  // repeated call do nothing.
  void TearDown() override {
    if (stream_) stream_->Close();
    stream_.reset();
    if (socket_ != kInvalidSocket) CloseSocketHandle(socket_);
    socket_ = kInvalidSocket;
  }

  static testsupport::TestCertificates* pki_;
  Socket socket_ = kInvalidSocket;
  std::unique_ptr<TlsStream> stream_;
};

testsupport::TestCertificates* Tls::pki_ = nullptr;

TEST_F(Tls, VerifiedByNameAndByAddress) {
  auto nginx = Nginx(pki_->Good());
  ASSERT_TRUE(nginx);
  // Larger than one TLS record (16 KiB at most) and than the 4096-byte read buffer, so the answer
  // has to be put together from many reads.
  const std::string body(100000, 'b');
  nginx->WriteFile("f.bin", body);
  // Upper case and a trailing dot must not matter in a host name, and an address is matched
  // against the certificate as an address.
  for (const char* name : {"localhost", "127.0.0.1", "LOCALHOST", "localhost."}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(Handshake(nginx->Port(), name), kTlsDone) << stream_->Detail();
    EXPECT_EQ(stream_->Failure(), TlsFailure::kNone);
    EXPECT_EQ(stream_->Detail(), "TLSv1.3, http/1.1");
    const std::string answer =
        Exchange("GET /f.bin HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    ASSERT_GT(answer.size(), body.size());
    EXPECT_EQ(answer.substr(0, 15), "HTTP/1.1 200 OK");
    // Compared from the end, since the length of the headers before the body is not fixed.
    EXPECT_EQ(answer.substr(answer.size() - body.size()), body);
    TearDown();
  }
}

TEST_F(Tls, PeersThatDoNotVerifyAreRefusedWithTheirReason) {
  // The first three cases change the certificate; the last two keep the good one and change the
  // name asked for, so both sides of the comparison are covered.
  struct Case {
    const char* what;
    const testsupport::ServerCertificate* cert;
    const char* name;
    TlsFailure failure;
  } cases[] = {
      {"self-signed", &pki_->SelfSigned(), "localhost", TlsFailure::kUntrusted},
      {"expired", &pki_->Expired(), "localhost", TlsFailure::kExpired},
      {"another name in the certificate", &pki_->WrongName(), "localhost", TlsFailure::kWrongName},
      {"asked for another name", &pki_->Good(), "other.test", TlsFailure::kWrongName},
      {"asked for another address", &pki_->Good(), "127.0.0.2", TlsFailure::kWrongName},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto nginx = Nginx(*c.cert);
    ASSERT_TRUE(nginx);
    EXPECT_EQ(Handshake(nginx->Port(), c.name), kTlsFailed);
    EXPECT_EQ(stream_->Failure(), c.failure) << stream_->Detail();
    EXPECT_FALSE(stream_->Detail().empty());
    TearDown();
  }
}

TEST_F(Tls, NoTlsResetAndUnusableNames) {
  // A plain HTTP server answers the greeting with text.
  auto nginx = Nginx(pki_->Good());
  ASSERT_TRUE(nginx);
  EXPECT_EQ(Handshake(nginx->PlainPort(), "localhost"), kTlsFailed);
  EXPECT_EQ(stream_->Failure(), TlsFailure::kProtocol);
  TearDown();

  // A server that resets the connection on the greeting.
  testsupport::HttpTestServer server;
  testsupport::Script reset = testsupport::Answer("", {});
  // A TLS greeting is not an HTTP request, so the script must not wait to read one.
  reset.readRequest = false;
  reset.delivery.firstDelay = 50ms;
  reset.delivery.resetAt = 0;
  server.Enqueue(reset);
  EXPECT_EQ(Handshake(server.Port(), "localhost"), kTlsFailed);
  EXPECT_EQ(stream_->Failure(), TlsFailure::kReset);
  // The socket's own error stays available beside the TLS reason.
  EXPECT_EQ(stream_->SocketError(), SocketError::kConnectionReset);
  TearDown();

  // An empty name would verify nothing; a NUL would cut the name short.
  socket_ = OpenTcpSocket();
  // The socket is not connected, and need not be: the name alone is the reason to refuse.
  EXPECT_EQ(TlsStream::Open(socket_, ""), nullptr);
  // The length 15 (9 + 1 + 5) keeps the NUL and the text after it; read as a C string, the name
  // would be plain localhost, which the good certificate matches.
  EXPECT_EQ(TlsStream::Open(socket_, std::string("localhost\0.evil", 15)), nullptr);
}

}  // namespace
}  // namespace host
