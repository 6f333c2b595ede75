// IPv4 and IPv6 TCP socket primitives for the engine's socket layer: calls
// answer 0 (or a byte count) for success and -1 for failure, and
// LastSocketError() then names what went wrong (SocketError: would block,
// reset by peer, refused, ...). The error is kept per thread and is changed
// only by a failing call. The names are neutral: only host/posix/ knows the
// system's error numbers, and the engine's socket layer chooses its status
// texts by name.
//
// Interrupted system calls are restarted inside these primitives; a signal
// never shows up as a failure. Sends never raise SIGPIPE: a closed peer is
// kShutDown or kConnectionReset.
//
// The listener calls exist for the project's own loopback test servers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace host {

using Socket = std::int32_t;
inline constexpr Socket kInvalidSocket = -1;

// What made a socket call fail. kWouldBlock and kInProgress are the two that
// callers act on (wait and try again); the others are reported.
enum class SocketError {
  kNone,                // no failure (no pending error on the socket)
  kInterrupted,         // a blocking call was interrupted
  kBadAddress,          // a pointer argument points outside the process
  kInvalidArgument,     // an argument is invalid (an address that is no address)
  kWouldBlock,          // a non-blocking call cannot finish now (a connect under way)
  kInProgress,          // an operation is under way
  kAlreadyInProgress,   // a non-blocking connect is already under way
  kNotSocket,           // the handle is no socket
  kMessageTooLong,      // a datagram larger than the buffer
  kNotSupported,        // the operation is not supported on this socket
  kNetworkDown,         // the network is down
  kNetworkUnreachable,  // no route to the network
  kNetworkReset,        // the connection broke while keep-alive was checking it
  kConnectionAborted,   // the connection was aborted on this host
  kConnectionReset,     // the peer reset the connection
  kAlreadyConnected,    // the socket is already connected
  kNotConnected,        // the socket is not connected
  kShutDown,            // that direction of the connection has been closed
  kTimedOut,            // the peer did not answer in time
  kConnectionRefused,   // nothing listens at the address
  kHostUnreachable,     // no route to the host
  kOther,               // a failure without a name here; keep it last
};

// Winsock start-up: nothing to do here; the call site stays so that the flow
// of the engine reads the same as on Windows. Returns 0.
int StartSockets();

// A new IPv4 stream socket (TCP), blocking, not inherited by child processes;
// kInvalidSocket on failure.
Socket OpenTcpSocket();
void CloseSocketHandle(Socket socket);
// Closes with a reset (RST) instead of an orderly end of stream.
void AbortSocketHandle(Socket socket);
// Ends the sending direction (the peer reads end of stream); 0 or -1.
int ShutdownSending(Socket socket);

// FIONBIO: 0 or -1.
int SetNonBlocking(Socket socket, bool nonBlocking);

// connect() to a dotted IPv4 address. In non-blocking mode an unfinished
// connect fails with kWouldBlock. 0 or -1.
int ConnectIPv4(Socket socket, const std::string& dottedAddress, std::uint16_t port);

// connect() to an IPv4 or IPv6 address given as text ("192.0.2.1", "::1").
// The connect runs on a fresh TCP socket of the address's family that takes
// the place of socket: the descriptor keeps its number and its blocking mode,
// and whatever the old one was doing (an earlier connect attempt included)
// is dropped. Otherwise as ConnectIPv4; an address that is neither form
// fails with kInvalidArgument.
int ConnectAddress(Socket socket, const std::string& address, std::uint16_t port);

// The error pending on the socket, kNone for none. A finished non-blocking
// connect is judged by it: a refusal shows here.
[[nodiscard]] SocketError PendingSocketError(Socket socket);

struct SocketReadiness {
  int result = 0;  // -1 the wait failed, 0 timed out, 1 the socket is ready
  bool readable = false;
  bool writable = false;
};
// Waits until the socket can be read (wantRead) or written (wantWrite), at most
// timeoutMs milliseconds (negative: without limit, 0: just look). An error or
// a hang-up on the socket counts as ready for both directions, as in select.
SocketReadiness WaitForSocket(Socket socket, bool wantRead, bool wantWrite, int timeoutMs);

// send() of up to length bytes: the count sent, or -1.
int SendBytes(Socket socket, const char* bytes, int length);
// recv() of up to length bytes: the count, 0 when the peer closed, or -1.
int ReceiveBytes(Socket socket, char* buffer, int length);

// The first IPv4 address of a host name, as dotted text; none when the name
// has no IPv4 address. A dotted address resolves to itself.
std::optional<std::string> ResolveIPv4(const std::string& name);

// Every address of a host name, IPv4 and IPv6, as text in the order the
// system prefers them, without repeats; an address literal resolves to
// itself. Empty when the name has none.
std::vector<std::string> ResolveAddresses(const std::string& name);

// The calling thread's error of its last failed call (kNone before any).
[[nodiscard]] SocketError LastSocketError();
// The name of a system error number (errno here); kOther when it has none,
// kNone for 0.
[[nodiscard]] SocketError SocketErrorFromSystem(int systemError);

// A listening socket on dottedAddress, or an IPv6 address such as "::1"
// (port 0 picks a free port); the bound
// port is stored in boundPort. kInvalidSocket on failure.
Socket OpenListener(const std::string& dottedAddress, std::uint16_t port, int backlog,
                    std::uint16_t& boundPort);
// accept(): the connected socket (blocking), or kInvalidSocket.
Socket AcceptConnection(Socket listener);

}  // namespace host
