// https through the engine: whole downloads from a real nginx with
// certificates of a test authority (trusted through SSL_CERT_FILE), the
// refusals of servers that do not verify, redirects between the schemes, the
// handshake's failures and stop, and the tunnel through a proxy (the project's
// test server standing in for one, and a real tinyproxy).
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include "downlib/download.h"
#include "host/child_process.h"
#include "tests/downlib/http/http_fixture.h"
#include "tests/support/http_test_server.h"
#include "tests/support/nginx_fixture.h"
#include "tests/support/tcp_relay.h"
#include "tests/support/test_bytes.h"
#include "tests/support/test_certificates.h"

namespace downlib::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::HttpTestServer;
using testsupport::Redirect;
using testsupport::Script;

// A server that reads nothing and says nothing; with reset, it resets the
// connection as soon as the client's greeting is in.
Script Handshaker(bool reset) {
  Script script = testsupport::Answer("");
  script.readRequest = false;
  if (reset) {
    script.delivery.firstDelay = 30ms;
    script.delivery.resetAt = 0;
  } else {
    script.delivery.holdOpen = true;
  }
  return script;
}

// What a whole task reported.
struct Outcome {
  std::vector<std::int32_t> events;
  std::vector<PostedText> texts;
  bool Has(std::int32_t kind, const std::string& text) const {
    return std::find(texts.begin(), texts.end(), PostedText{kind, text}) != texts.end();
  }
  std::size_t CountStartingWith(const std::string& prefix) const {
    return static_cast<std::size_t>(std::count_if(
        texts.begin(), texts.end(), [&](const auto& t) { return t.text.rfind(prefix, 0) == 0; }));
  }
  std::vector<std::string> Errors() const {
    std::vector<std::string> out;
    for (const auto& t : texts) {
      if (t.kind == MessageKind::Error) out.push_back(t.text);
    }
    return out;
  }
};

// nginx with the certificate, HTTP/2 on as well (the engine asks for
// HTTP/1.1 by ALPN); /go?to=URL answers 302 to URL. A file under
// /close/ is sent without a length (up to the close), one under /chunked/ in
// chunks (both lose their length to the server-side includes turned on).
std::unique_ptr<testsupport::NginxServer> Nginx(const testsupport::ServerCertificate& cert) {
  std::string why;
  auto nginx = testsupport::NginxServer::Start(
      &why,
      "    location = /go { return 302 $arg_to; }\n"
      "    location /close/ { ssi on; ssi_types *; chunked_transfer_encoding off; }\n"
      "    location /chunked/ { ssi on; ssi_types *; }\n",
      &cert, true);
  EXPECT_TRUE(nginx) << why;
  return nginx;
}

// The test authority (trusted alone) and one nginx with its good certificate,
// made once for every test of this file and stopped at the end.
struct Servers {
  Servers() {
    std::string why;
    pki = testsupport::TestCertificates::Make(&why);
    if (!pki) {
      ADD_FAILURE() << why;
      return;
    }
    pki->TrustOnly();
    nginx = Nginx(pki->Good());
    file = testsupport::Pattern((3 << 20) + 7);
    if (nginx) {
      for (const char* folder : {"dl", "close", "chunked"}) {
        nginx->WriteFile(std::string(folder) + "/f.bin", file);
      }
      nginx->WriteFile("dl/small.bin", "small");
    }
  }
  std::unique_ptr<testsupport::TestCertificates> pki;
  std::unique_ptr<testsupport::NginxServer> nginx;
  std::string file;
};

Servers& Shared() {
  static Servers servers;
  return servers;
}

std::string Named(std::string_view path) {
  return "https://localhost:" + std::to_string(Shared().nginx->Port()) + std::string(path);
}

// Opens of a worker, with the project's test server at hand.
class HttpsOpen : public OpenFixture {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Shared().nginx);
    ASSERT_NE(server_.Port(), 0);
  }
  testsupport::NginxServer& nginx() { return *Shared().nginx; }
  HttpTestServer server_;
};

// Whole tasks run through the Download object into a folder of their own.
class Https : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Shared().nginx);
    dir_ = fs::temp_directory_path() / ("https_test." + std::to_string(std::random_device{}()));
    ASSERT_TRUE(fs::create_directories(dir_));
    SetWorkerTimingForTesting({.retryWaitMs = 10, .retryLimit = 2, .speedStepMs = 10});
  }
  void TearDown() override {
    SetWorkerTimingForTesting({});
    EXPECT_TRUE(WaitUntilNoLiveTasks(30s));
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // Runs a whole task to its TaskEnded.
  Outcome Run(const std::string& url, std::int32_t threads,
              std::optional<std::string> proxy = std::nullopt, std::int32_t connectTimeout = 5000) {
    Outcome outcome;
    std::mutex lock;
    std::condition_variable ended;
    bool done = false;
    TaskParam param;
    param.Url = url;
    param.SavePath = (dir_ / "f.bin").string();
    param.ThreadCount = threads;
    param.ConnectTimeout = connectTimeout;
    param.SendTimeout = 5000;
    param.ReceiveTimeout = 10000;
    param.Proxy = proxy;
    param.EventCallback = [&](std::int32_t code, std::intptr_t, std::int32_t, std::int32_t,
                              std::intptr_t) {
      std::lock_guard hold(lock);
      if (code != DataReceived) outcome.events.push_back(code);
      if (code == TaskEnded) {
        done = true;
        ended.notify_all();
      }
      return 0;
    };
    param.MessageCallback = [&](std::intptr_t, const char*, const char* text, std::int32_t kind,
                                std::intptr_t) {
      std::lock_guard hold(lock);
      outcome.texts.push_back({kind, text});
      return 0;
    };
    {
      Download download;
      EXPECT_TRUE(download.AddTask(param));
      std::unique_lock hold(lock);
      EXPECT_TRUE(ended.wait_for(hold, 60s, [&] { return done; }));
    }
    EXPECT_TRUE(WaitUntilNoLiveTasks(30s));
    return outcome;
  }
  static bool Failed(const Outcome& o) {
    return std::find(o.events.begin(), o.events.end(), 9) != o.events.end();
  }
  testsupport::NginxServer& nginx() { return *Shared().nginx; }
  testsupport::TestCertificates& pki() { return *Shared().pki; }
  const std::string& file() { return Shared().file; }

  fs::path dir_;
};

TEST_F(Https, DownloadsByteForByteByNameAndByAddress) {
  struct Case {
    std::int32_t threads;
    std::string url;
    const char* name;
  } cases[] = {{1, Named("/dl/f.bin"), "localhost"},
               {4, nginx().Url("/dl/f.bin"), "127.0.0.1"},
               {8, Named("/dl/f.bin"), "localhost"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url + " with " + std::to_string(c.threads));
    fs::remove(dir_ / "f.bin");
    const Outcome o = Run(c.url, c.threads);
    EXPECT_FALSE(Failed(o)) << ::testing::PrintToString(o.Errors());
    const std::string got = testsupport::Contents(dir_ / "f.bin");
    EXPECT_TRUE(got == file()) << testsupport::Difference(got, file());
    // The server speaks HTTP/2 too; asked by ALPN, it agrees to HTTP/1.1.
    EXPECT_TRUE(o.Has(Info, std::string("安全连接 [") + c.name + "]成功 (TLSv1.3, http/1.1)"))
        << ::testing::PrintToString(o.texts);
  }
}

TEST_F(Https, ServersThatDoNotVerifyAreRefusedOnceAndNothingIsWritten) {
  struct Case {
    const char* what;
    const testsupport::ServerCertificate* cert;
    std::string error;
  } cases[] = {
      {"self-signed", &pki().SelfSigned(), "服务器证书不受信任 [localhost] ("},
      {"expired", &pki().Expired(), "服务器证书已过期或尚未生效 [localhost] ("},
      {"for another name", &pki().WrongName(), "服务器证书与主机名不符 [localhost] ("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto nginx = Nginx(*c.cert);
    ASSERT_TRUE(nginx);
    nginx->WriteFile("f.bin", "never");
    const Outcome o = Run("https://localhost:" + std::to_string(nginx->Port()) + "/f.bin", 1);
    EXPECT_TRUE(Failed(o));
    const auto errors = o.Errors();
    ASSERT_EQ(errors.size(), 1u) << ::testing::PrintToString(errors);
    EXPECT_EQ(errors[0].rfind(c.error, 0), 0u) << errors[0];
    EXPECT_EQ(o.CountStartingWith("正在建立安全连接 ["), 1u) << "not retried";
    EXPECT_FALSE(fs::exists(dir_ / "f.bin"));
  }
}

// The server's stream ends without its TLS closing message, as anyone on the
// path can make it end (a relay cuts the TCP connection): a body that runs to
// the close is then not known to be whole and ends with an error, however
// much arrived. A body with a length or in chunks is judged by its framing:
// whole is whole; cut short is a cut (a length is asked for again from where
// it stopped, chunks have nothing to go on from).
TEST_F(Https, AnEndWithoutTheClosingMessageEndsOnlyAFramedBody) {
  using Cut = testsupport::TcpRelay::Cut;
  const std::string kTruncated = "安全连接未正常关闭, 数据可能不完整";
  const std::size_t half = file().size() / 2;
  struct Case {
    const char* name;
    const char* path;
    Cut cut;
    bool whole;
    std::string error;  // empty: none
    std::size_t connections;
    std::size_t dropped;
  } const cases[] = {
      {"to the close, cut at half", "/close/f.bin", {.afterBytes = half}, false, kTruncated, 1, 0},
      {"to the close, the closing message dropped",
       "/close/f.bin",
       {.afterBytes = std::nullopt, .dropClosingMessage = true},
       false,
       kTruncated,
       1,
       1},
      {"to the close, with the closing message", "/close/f.bin", {}, true, "", 1, 0},
      {"a length, the closing message dropped",
       "/dl/f.bin",
       {.afterBytes = std::nullopt, .dropClosingMessage = true},
       true,
       "",
       1,
       1},
      {"a length, cut at half", "/dl/f.bin", {.afterBytes = half}, true, kTruncated, 2, 0},
      {"chunks, the closing message dropped",
       "/chunked/f.bin",
       {.afterBytes = std::nullopt, .dropClosingMessage = true},
       true,
       "",
       1,
       1},
      {"chunks, cut at half",
       "/chunked/f.bin",
       {.afterBytes = half},
       false,
       "分块传输的数据不完整, 连接已断开",
       1,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir_ / "f.bin");
    testsupport::TcpRelay relay(nginx().Port());
    ASSERT_NE(relay.Port(), 0);
    relay.Enqueue(c.cut);
    const Outcome o = Run("https://localhost:" + std::to_string(relay.Port()) + c.path, 1);
    const std::string got = testsupport::Contents(dir_ / "f.bin");
    if (c.whole) {
      EXPECT_FALSE(Failed(o)) << ::testing::PrintToString(o.Errors());
      EXPECT_TRUE(got == file()) << testsupport::Difference(got, file());
    } else {
      EXPECT_TRUE(Failed(o));
      EXPECT_EQ(std::count(o.events.begin(), o.events.end(), SizeKnown), 0) << "no size";
      EXPECT_LE(got.size(), file().size());
    }
    if (!c.error.empty()) {
      EXPECT_TRUE(o.Has(MessageKind::Error, c.error));
    }
    EXPECT_EQ(relay.ConnectionCount(), c.connections);
    EXPECT_EQ(relay.DroppedClosingMessages(), c.dropped);
  }
}

TEST_F(HttpsOpen, RedirectsIntoHttpsAreFollowedAndOutOfItRefused) {
  // http -> https
  server_.Enqueue(Redirect(302, Named("/dl/small.bin"), "plain=1"));
  UseUrl(server_.Url("/start"));
  ASSERT_EQ(Probe(), OpenResult::Success) << ::testing::PrintToString(Texts());
  EXPECT_EQ(Body().substr(Body().size() - 5), "small");
  EXPECT_TRUE(task.http.tls);
  EXPECT_EQ(task.http.extraHeader, std::nullopt) << "the http cookie stays with http";

  // https -> https
  UseUrl(nginx().Url("/go?to=" + Named("/dl/small.bin")));
  ASSERT_EQ(Probe(), OpenResult::Success) << ::testing::PrintToString(Texts());
  EXPECT_EQ(Body().substr(Body().size() - 5), "small");

  // https -> http: refused before anything goes in the clear
  (void)Texts();
  UseUrl(nginx().Url("/go?to=" + server_.Url("/clear")));
  EXPECT_EQ(Probe(), OpenResult::Refused);
  const auto errors = TextsOfKind(MessageKind::Error);
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.back(), "拒绝从安全连接重定向到非安全连接 [" + server_.Url("/clear") + "]");
  EXPECT_EQ(server_.ConnectionCount(), 1u) << "only the first case's request";
}

TEST_F(Https, HandshakeResetOrStalledIsRetriedLikeAFailedConnect) {
  for (bool reset : {true, false}) {
    SCOPED_TRACE(reset ? "reset" : "stalled");
    HttpTestServer server;
    server.SetDefault(Handshaker(reset));
    const Outcome o =
        Run("https://127.0.0.1:" + std::to_string(server.Port()) + "/f.bin", 1, std::nullopt, 300);
    EXPECT_TRUE(Failed(o));
    const std::string text = reset ? "安全连接 [127.0.0.1]被中断" : "安全连接 [127.0.0.1]超时";
    EXPECT_EQ(o.CountStartingWith(text), 3u) << ::testing::PrintToString(o.Errors());
    EXPECT_EQ(server.ConnectionCount(), 3u) << "the first attempt and two retries";
    EXPECT_FALSE(fs::exists(dir_ / "f.bin"));
  }
}

TEST_F(HttpsOpen, StopDuringTheHandshakeEndsTheOpenSilently) {
  HttpTestServer server;
  server.SetDefault(Handshaker(false));
  UseUrl("https://127.0.0.1:" + std::to_string(server.Port()) + "/f.bin");
  connectTimeout = 30000;
  std::optional<OpenResult> result;
  std::thread probe([&] { result = Probe(); });
  ASSERT_TRUE(server.WaitForRequests(1));
  // The greeting is out once the client waits for the answer.
  std::this_thread::sleep_for(50ms);
  const auto asked = std::chrono::steady_clock::now();
  worker.runFlag.store(0);
  probe.join();
  const auto took = std::chrono::steady_clock::now() - asked;
  EXPECT_EQ(result, OpenResult::Retry);
  EXPECT_LT(took, 1s);
  EXPECT_TRUE(TextsOfKind(MessageKind::Error).empty());
}

TEST_F(HttpsOpen, TunnelRequestThroughAProxyIsExact) {
  const std::string origin = "localhost:" + std::to_string(nginx().Port());
  server_.Enqueue(testsupport::Answer("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"));
  server_.Enqueue(testsupport::Answer("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n"));
  UseUrl(Named("/dl/small.bin"), server_.HostPort());
  EXPECT_EQ(Probe(), OpenResult::Refused);
  EXPECT_EQ(server_.Requests().at(0),
            "CONNECT " + origin + " HTTP/1.1\r\nHost: " + origin +
                "\r\nUser-Agent: Mozilla/4.0 (compatible; MSIE 5.00; Windows 98)\r\n"
                "Proxy-Connection: Keep-Alive\r\n\r\n");
  auto errors = TextsOfKind(MessageKind::Error);
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.back(), "代理服务器拒绝建立隧道, 返回号[403]");
  // A proxy that cannot reach the origin now: retried.
  EXPECT_EQ(Probe(), OpenResult::Retry);
  errors = TextsOfKind(MessageKind::Error);
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.back(), "代理服务器拒绝建立隧道, 返回号[502]");
}

// tinyproxy on a free loopback port with a configuration of its own, in the
// foreground: a child of the test, ended with it.
class Tinyproxy {
 public:
  explicit Tinyproxy(const fs::path& dir) : dir_(dir / "tinyproxy") {
    fs::create_directories(dir_);
    for (int attempt = 0; attempt < 5 && port_ == 0; ++attempt) {
      std::uint16_t port = 0;
      host::Socket probe = host::OpenListener("127.0.0.1", 0, 1, port);
      host::CloseSocketHandle(probe);
      fs::remove(dir_ / "pid");
      std::ofstream(dir_ / "tinyproxy.conf")
          << "Port " << port << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 50\n"
          << "Allow 127.0.0.1\nLogLevel Error\nLogFile \"" << (dir_ / "log").string() << "\"\n"
          << "PidFile \"" << (dir_ / "pid").string() << "\"\n";
      process_ =
          host::ChildProcess::Start({"tinyproxy", "-d", "-c", (dir_ / "tinyproxy.conf").string()});
      if (!process_) continue;
      // Its pid file tells that the one answering on the port is ours; an
      // end tells that someone took the port first.
      const auto until = std::chrono::steady_clock::now() + 10s;
      while (port_ == 0 && !process_->Wait(10ms) && std::chrono::steady_clock::now() < until) {
        host::Socket s = host::OpenTcpSocket();
        if (fs::exists(dir_ / "pid") && host::ConnectIPv4(s, "127.0.0.1", port) == 0) port_ = port;
        host::CloseSocketHandle(s);
      }
    }
  }
  std::string HostPort() const { return "127.0.0.1:" + std::to_string(port_); }
  std::uint16_t Port() const { return port_; }

 private:
  fs::path dir_;
  std::optional<host::ChildProcess> process_;
  std::uint16_t port_ = 0;
};

TEST_F(Https, DownloadsThroughARealProxy) {
  Tinyproxy proxy(dir_);
  ASSERT_NE(proxy.Port(), 0) << "tinyproxy did not start";
  for (const std::string& url : {Named("/dl/f.bin"), nginx().PlainUrl("/dl/f.bin")}) {
    SCOPED_TRACE(url);
    fs::remove(dir_ / "f.bin");
    const Outcome o = Run(url, 4, proxy.HostPort());
    EXPECT_FALSE(Failed(o)) << ::testing::PrintToString(o.Errors());
    const std::string got = testsupport::Contents(dir_ / "f.bin");
    EXPECT_TRUE(got == file()) << testsupport::Difference(got, file());
    const bool tunnelled = o.CountStartingWith("正在通过代理服务器建立隧道 [localhost:") > 0;
    EXPECT_EQ(tunnelled, url.rfind("https", 0) == 0);
  }
}

}  // namespace
}  // namespace downlib::testing
