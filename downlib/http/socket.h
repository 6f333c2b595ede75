// The engine's socket layer: IPv4 TCP sockets with time-outs, over host/'s
// primitives. Every transfer uses it to create and close a socket, resolve a
// host name, connect, send and receive, and to turn a failure code into the
// status text it reports.
//
// A worker's connection is a Connection: its socket and, for https, the TLS
// stream over it once StartTlsWithTimeout has made the handshake. Send,
// receive and close given a Connection go through the TLS stream when one is
// attached and straight to the socket otherwise, with the same time-outs,
// stop checks and result codes, so the HTTP code above reads the same for
// both schemes.
//
// Results: 0 or a byte count for success, a negative code for failure: the
// layer's own codes below, or host's socket error as the negated Winsock error
// number of the same meaning (MapSocketError), which chooses its status text.
//
// Waits are 10 ms polls, counted rather than timed, so that a thread blocked
// in a connect or a receive sees a stop request within about 10 ms. Sockets
// are blocking except during a connect (and when a worker switches its
// connection to non-blocking mode for the body; receives handle both).
//
// Each socket is used by one thread. The only shared state touched here is the
// stop flags (read) and, in counting mode, what the exchange's progress sink
// counts (a worker's: the task's done counter and its bytes received, changed
// together under the task's progress lock).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/tls.h"

namespace downlib {

struct HttpExchange;

using SocketHandle = std::int32_t;
inline constexpr SocketHandle kNoSocket = -1;

// Codes of the layer itself.
inline constexpr std::int32_t kSocketUnknown = -1;
inline constexpr std::int32_t kSocketPosition = -2;
inline constexpr std::int32_t kSocketState = -3;
inline constexpr std::int32_t kSocketNoBuffer = -4;
inline constexpr std::int32_t kSocketWaitFailed = -5;
inline constexpr std::int32_t kSocketSendWaitTimedOut = -6;
inline constexpr std::int32_t kSocketSendError = -7;
inline constexpr std::int32_t kSocketReceiveError = -8;
inline constexpr std::int32_t kSocketNotInSet = -9;
inline constexpr std::int32_t kSocketReceiveTimedOut = -10;
inline constexpr std::int32_t kSocketConnectTimedOut = -11;
inline constexpr std::int32_t kSocketStopped = -20;
inline constexpr std::int32_t kSocketMmsRead = -21;
inline constexpr std::int32_t kSocketClosedByPeer = -22;
// Codes of the TLS handshake (reported by the caller, like a connect failure).
inline constexpr std::int32_t kSocketTlsTimedOut = -23;     // no handshake within the time-out
inline constexpr std::int32_t kSocketTlsUntrusted = -24;    // chain not trusted
inline constexpr std::int32_t kSocketTlsExpired = -25;      // expired or not yet valid
inline constexpr std::int32_t kSocketTlsWrongName = -26;    // not the certificate of this host
inline constexpr std::int32_t kSocketTlsProtocol = -27;     // no acceptable TLS from the peer
inline constexpr std::int32_t kSocketTlsUnavailable = -28;  // TLS could not be set up here
// A TLS stream whose TCP stream ended without the closing message: a cut,
// never the end of a body that runs to the close.
inline constexpr std::int32_t kSocketTlsTruncated = -29;

// True for the codes of a certificate that does not verify: such a server is
// refused, not retried.
[[nodiscard]] constexpr bool IsCertificateFailure(std::int32_t code) {
  return code == kSocketTlsUntrusted || code == kSocketTlsExpired || code == kSocketTlsWrongName;
}

// A worker's connection. It converts to its socket where only the socket
// matters (connecting, switching modes), and assigning a socket drops any TLS
// stream, so code written for a bare socket handle keeps working.
struct Connection {
  SocketHandle socket = kNoSocket;
  std::unique_ptr<host::TlsStream> tls;  // attached by StartTlsWithTimeout

  Connection() = default;
  Connection(SocketHandle handle) : socket(handle) {}
  Connection& operator=(SocketHandle handle) {
    tls.reset();
    socket = handle;
    return *this;
  }
  operator SocketHandle() const { return socket; }
};

// A new TCP socket, or kNoSocket. It is IPv4 until a connect to an IPv6
// address makes it one of that family (under the same handle).
[[nodiscard]] SocketHandle NewSocket();
// Closes a socket; kNoSocket is ignored.
void CloseSocket(SocketHandle socket);
// Ends the TLS stream (its closing message when it can go without waiting)
// and closes the socket; the connection is then empty.
void CloseSocket(Connection& connection);

// The first IPv4 address of the name as dotted text (at most 15 characters),
// or none. A dotted address resolves to itself.
[[nodiscard]] std::optional<std::string> ResolveHost(const std::string& name);
// Every address of the name, IPv4 and IPv6 ("::1" without brackets), in the
// order the system prefers; an address literal resolves to itself. The
// probe tries them in turn.
[[nodiscard]] std::vector<std::string> ResolveHostAddresses(const std::string& name);

// True for exactly four dot-separated pieces of one to three decimal digits
// with values 0 to 255 ("192.0.2.10"); false for "192.0.2.10:8088", "1.2.3".
[[nodiscard]] bool IsDottedQuad(std::string_view text);

// Connects within timeoutMs (counted in 10 ms waits, at least one), ending
// early with kSocketStopped once stopFlag equals stopValue, or once runFlag
// (a worker's run flag, when given) reads 0. 0, or a negative code:
// kSocketConnectTimedOut, kSocketStopped, kSocketWaitFailed, or the mapped
// error of a refused or failed connect (which fails at once).
[[nodiscard]] std::int32_t ConnectWithTimeout(SocketHandle socket, const std::string& address,
                                              std::uint16_t port, std::int32_t timeoutMs,
                                              const std::atomic<std::int32_t>& stopFlag,
                                              std::int32_t stopValue,
                                              const std::atomic<std::int32_t>* runFlag = nullptr);

// One send of length bytes after waiting for writability: timeoutMs 0 waits
// without limit, -1 does not wait, anything else that many milliseconds.
// The count sent (a partial send is not continued), or a negative code.
[[nodiscard]] std::int32_t SendWithTimeout(SocketHandle socket, std::int32_t timeoutMs,
                                           std::int32_t length, const char* bytes);
// The same on a connection; over TLS the bytes go whole or not at all, the
// waits the stream asks for counted against the same time-out, and a broken
// stream fails with its socket's mapped error or kSocketSendError.
[[nodiscard]] std::int32_t SendWithTimeout(Connection& connection, std::int32_t timeoutMs,
                                           std::int32_t length, const char* bytes);

// The TLS handshake on a connected socket, verifying the peer as serverName,
// in 10 ms waits for what the stream needs: within timeoutMs (at least one
// wait), ending early with kSocketStopped like ConnectWithTimeout. 0 with the
// stream attached to the connection, or a negative code: kSocketTlsTimedOut,
// kSocketStopped, a certificate failure (IsCertificateFailure),
// kSocketTlsProtocol, kSocketTlsUnavailable, kSocketClosedByPeer or the
// mapped error of a reset. *detail (if given) receives the TLS library's
// words for a failure, or the protocol version after success.
[[nodiscard]] std::int32_t StartTlsWithTimeout(
    Connection& connection, const std::string& serverName, std::int32_t timeoutMs,
    const std::atomic<std::int32_t>& stopFlag, std::int32_t stopValue,
    const std::atomic<std::int32_t>* runFlag, std::string* detail);

// Receives into buffer until wanted bytes have arrived, reading at most
// largestRead bytes at a time. Ends with the count received so far when the
// exchange (if given) is asked to stop, or when *readBudget (if given) reaches
// 0 after being decreased once per successful read. Fails with
// kSocketReceiveTimedOut after more than timeoutMs of 10 ms waits without data
// or when the exchange's low-speed guard finds the body stalled, with
// kSocketClosedByPeer when the peer closes (over TLS: with its closing
// message; kSocketTlsTruncated without it), or with a mapped error; the count
// received before a failure is stored in *countSoFar (if given). Counting
// mode (counting and an exchange) hands each read's count to the exchange's
// progress sink.
[[nodiscard]] std::int32_t ReceiveWithTimeout(SocketHandle socket, HttpExchange* exchange,
                                              std::int32_t wanted, std::int32_t largestRead,
                                              std::int32_t timeoutMs, char* buffer,
                                              std::int32_t* readBudget, bool counting,
                                              std::int32_t* countSoFar);
// The same on a connection: decrypted bytes over TLS (a broken stream fails
// with its socket's mapped error or kSocketReceiveError).
[[nodiscard]] std::int32_t ReceiveWithTimeout(Connection& connection, HttpExchange* exchange,
                                              std::int32_t wanted, std::int32_t largestRead,
                                              std::int32_t timeoutMs, char* buffer,
                                              std::int32_t* readBudget, bool counting,
                                              std::int32_t* countSoFar);

// Socket error -> result code: the Winsock error number of the same meaning,
// negated, for the errors the layer tells apart; kSocketUnknown for the others
// (kNone included).
[[nodiscard]] std::int32_t MapSocketError(host::SocketError error);

// The status text of a result code, as ReportSocketError posts it.
[[nodiscard]] std::string_view SocketErrorText(std::int32_t code);
// Posts SocketErrorText(code) through the exchange as an Error message.
void ReportSocketError(const HttpExchange& exchange, std::int32_t code);

}  // namespace downlib
