// TLS client streams over a connected TCP socket, for https. The engine's
// socket layer makes a TlsStream over a socket it has connected, drives the
// handshake and then reads and writes through it instead of the socket; it
// does all waiting itself (10 ms polls of the socket, counted against its
// time-outs and stop flags), so every call here is one step that never blocks:
// it makes what progress it can and says which readiness of the socket it
// needs before the next step.
//
// The peer is always verified, and there is no way to turn that off: its
// chain against the system's trust store (the TLS library's default paths; the
// environment variables SSL_CERT_FILE and SSL_CERT_DIR choose others, which is
// how tests trust a test authority), its name or IP address against the
// certificate, TLS 1.2 at least. A server name is also sent as SNI; an IP
// address is not. ALPN offers "http/1.1" alone, the protocol spoken over
// the stream.
//
// A stream belongs to one thread at a time. Streams on different threads run
// at the same time; the settings they share are made once and only read.
#pragma once

#include <memory>
#include <string>

#include "host/socket.h"

namespace host {

// What a step answers besides a byte count (above 0).
inline constexpr int kTlsClosed = 0;      // the peer ended the stream with its closing message
inline constexpr int kTlsWantRead = -1;   // call again once the socket is readable
inline constexpr int kTlsWantWrite = -2;  // call again once the socket is writable
inline constexpr int kTlsFailed = -3;     // the stream is broken: see Failure()
inline constexpr int kTlsTruncated = -4;  // the TCP stream ended without the closing message
inline constexpr int kTlsDone = 1;        // the handshake is complete

// Why a stream failed.
enum class TlsFailure {
  kNone,
  kUntrusted,  // the chain does not lead to a trusted authority (self-signed, unknown issuer)
  kExpired,    // a certificate of the chain is expired or not yet valid
  kWrongName,  // the certificate names neither the host name nor the IP address asked for
  kProtocol,   // the peer does not speak acceptable TLS (an alert, an old version, no TLS)
  kReset,      // the connection was reset or closed: SocketError() tells which
  kSetup,      // the TLS library could not be set up (no memory, no trust settings)
};

class TlsStream {
 public:
  // A client stream over the connected socket that will verify the peer as
  // serverName (a DNS name, a dotted IPv4 or an IPv6 address without
  // brackets). The socket is switched to non-blocking mode and stays owned by
  // the caller: the stream never closes it. None when TLS cannot be set up.
  [[nodiscard]] static std::unique_ptr<TlsStream> Open(Socket socket,
                                                       const std::string& serverName);
  ~TlsStream();
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  // One step of the handshake: kTlsDone, kTlsWantRead, kTlsWantWrite or
  // kTlsFailed. A certificate that does not verify fails the handshake.
  [[nodiscard]] int Handshake();
  // Up to length decrypted bytes: a count, kTlsClosed, kTlsWantRead,
  // kTlsWantWrite, kTlsTruncated or kTlsFailed. Only the peer's closing
  // message is kTlsClosed. An end of the TCP stream without it is
  // kTlsTruncated: anyone on the path can make one, so it cannot end a body
  // that runs to the close; the caller judges by the length it expects
  // whether anything is missing.
  [[nodiscard]] int Read(char* buffer, int length);
  // Writes all length bytes or none: a count (= length), kTlsWantRead,
  // kTlsWantWrite or kTlsFailed. After a want, call again with the same bytes.
  [[nodiscard]] int Write(const char* bytes, int length);
  // Decrypted bytes that Read gives without the socket being readable.
  [[nodiscard]] int Buffered() const;
  // Sends the closing message if that can be done without waiting. The
  // stream is of no further use.
  void Close();

  [[nodiscard]] TlsFailure Failure() const;
  // The socket's error of a kReset failure (kConnectionReset, ...); kNone
  // when the peer closed without a reset, or for other failures.
  [[nodiscard]] host::SocketError SocketError() const;
  // The TLS library's own words for a kProtocol failure or a failed
  // verification, for the status text; after the handshake the protocol
  // version in use and, when the server agreed to one by ALPN, that protocol
  // ("TLSv1.3, http/1.1", or "TLSv1.3" from a server without ALPN).
  [[nodiscard]] std::string Detail() const;

  struct State;

 private:
  explicit TlsStream(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace host
