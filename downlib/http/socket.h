// The engine's socket layer: IPv4 TCP sockets with time-outs, over host/'s
// primitives. Every transfer uses it to create and close a socket, resolve a
// host name, connect, send and receive, and to turn a failure code into the
// status text it reports.
//
// Results: 0 or a byte count for success, a negative code for failure: the
// layer's own codes below, or a Winsock error number negated (MapSocketError).
//
// Waits are 10 ms polls, counted rather than timed, so that a thread blocked
// in a connect or a receive sees a stop request within about 10 ms. Sockets
// are blocking except during a connect (and when a worker switches its
// connection to non-blocking mode for the body; receives handle both).
//
// Each socket is used by one thread. The only shared state touched here is the
// stop flags (read) and, in counting mode, the task's done counter and the
// worker's bytes received, changed together under the task's progress lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace downlib {

struct Worker;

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

// A new TCP socket, or kNoSocket. It is IPv4 until a connect to an IPv6
// address makes it one of that family (under the same handle).
[[nodiscard]] SocketHandle NewSocket();
// Closes a socket; kNoSocket is ignored.
void CloseSocket(SocketHandle socket);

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

// Receives into buffer until wanted bytes have arrived, reading at most
// largestRead bytes at a time. Ends with the count received so far when the
// worker (if given) is asked to stop, or when *readBudget (if given) reaches 0
// after being decreased once per successful read. Fails with
// kSocketReceiveTimedOut after more than timeoutMs of 10 ms waits without data,
// with kSocketClosedByPeer when the peer closes, or with a mapped error; the
// count received before a failure is stored in *countSoFar (if given).
// Counting mode (counting and a worker) adds each read to the task's done
// counter and the worker's bytes received under the task's progress lock.
[[nodiscard]] std::int32_t ReceiveWithTimeout(SocketHandle socket, Worker* worker,
                                              std::int32_t wanted, std::int32_t largestRead,
                                              std::int32_t timeoutMs, char* buffer,
                                              std::int32_t* readBudget, bool counting,
                                              std::int32_t* countSoFar);

// Winsock error number -> result code: the listed numbers negated, every other
// number (0 included) kSocketUnknown.
[[nodiscard]] std::int32_t MapSocketError(std::int32_t winsockError);

// The status text of a result code, as ReportSocketError posts it.
[[nodiscard]] std::string_view SocketErrorText(std::int32_t code);
// Posts SocketErrorText(code) for the worker as an error (kind 3).
void ReportSocketError(Worker& worker, std::int32_t code);

}  // namespace downlib
