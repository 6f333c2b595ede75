// A TCP relay on a free loopback port in front of a server's port, standing in
// for someone on the path between a client and that server. Each connection it
// accepts is connected on to the server, and the bytes go across unchanged
// unless the cut queued for that connection says otherwise: the server's
// stream to the client can end early, in a TCP end (FIN) the server never
// sent, after a number of its bytes, or with the server's TLS closing message
// (close_notify) held back and dropped. So a client meets a real TLS server
// whose stream ends without its closing message.
//
//   testsupport::TcpRelay relay(nginx->Port());
//   relay.Enqueue({.afterBytes = 150000});  // the first connection is cut
//   ... the client fetches https://localhost:<relay.Port()>/... ...
//   EXPECT_EQ(relay.ConnectionCount(), 2u);
//
// The closing message is told by its record: a TLS 1.2 alert record, or a
// TLS 1.3 record of the length of an encrypted two-byte alert (19: alert,
// content type and a 16-byte tag), which no answer of a test is.
//
// Each connection runs on a thread of the relay; the destructor ends them all
// within about 20 ms. Everything here is safe to call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "host/socket.h"

namespace testsupport {

class TcpRelay {
 public:
  struct Cut {
    // End the server's stream to the client after this many of its bytes.
    std::optional<std::size_t> afterBytes;
    // Drop the server's TLS closing message (and end the stream there).
    bool dropClosingMessage = false;
  };

  // Listening when Port() != 0; connections go on to 127.0.0.1:serverPort.
  explicit TcpRelay(std::uint16_t serverPort);
  ~TcpRelay();
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  [[nodiscard]] std::uint16_t Port() const { return port_; }
  // The cut of the next connection not yet accepted; later ones relay all.
  void Enqueue(Cut cut);
  [[nodiscard]] std::size_t ConnectionCount() const;
  // Closing messages dropped so far, over every connection.
  [[nodiscard]] std::size_t DroppedClosingMessages() const;

 private:
  void AcceptLoop();
  void Relay(host::Socket client, Cut cut);
  [[nodiscard]] bool Stopping() const;

  const std::uint16_t serverPort_;
  host::Socket listener_ = host::kInvalidSocket;
  std::uint16_t port_ = 0;
  mutable std::mutex lock_;
  bool stopping_ = false;
  std::vector<Cut> queue_;
  std::size_t accepted_ = 0;
  std::size_t dropped_ = 0;
  std::thread acceptor_;
  std::vector<std::thread> connections_;
};

}  // namespace testsupport
