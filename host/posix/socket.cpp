/*
 * Wraps Linux TCP sockets and name resolution in small calls that return plain results and keep
 * the error aside. A failing socket call passes errno through Fail, which stores the portable code
 * for the calling thread and gives -1, and LastSocketError reads it back. A client resolves a
 * name, opens a socket, connects, waits for readiness, checks PendingSocketError and then sends or
 * receives; a server goes through OpenListener and AcceptConnection. Sends, receives, accepts and
 * waits resume by themselves after a signal, whereas an interrupted connect is reported as
 * kWouldBlock.
 */
#include "host/socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace host {
namespace {

// One slot per thread, so threads don't overwrite each other's error. Success does not reset it:
// the value means something only straight after a call that reported failure.
thread_local SocketError lastError = SocketError::kNone;

// Takes errno as an argument, so it must be read before another system call can change it. The
// constant -1 lets callers write "return Fail(errno)".
int Fail(int systemError) {
  lastError = SocketErrorFromSystem(systemError);
  return -1;
}

// Four decimal numbers of 0 to 255 separated by dots. Decimal on purpose:
// inet_addr would read a leading zero as octal.
bool ParseDottedQuad(const std::string& text, in_addr& address) {
  std::uint32_t value = 0;
  int parts = 0;
  std::size_t i = 0;
  while (parts < 4) {
    std::size_t digits = 0;
    std::uint32_t part = 0;
    // At most three digits are taken, which keeps part below 1000. In "1234.0.0.1" the fourth
    // digit then stands where a dot is required, and the text is refused.
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 3) {
      part = part * 10 + static_cast<std::uint32_t>(text[i] - '0');
      ++i;
      ++digits;
    }
    if (digits == 0 || part > 255) return false;
    value = (value << 8) | part;
    ++parts;
    if (parts < 4) {
      if (i >= text.size() || text[i] != '.') return false;
      ++i;
    }
  }
  // One final dot, as in a fully qualified name, changes nothing.
  if (i + 1 == text.size() && text[i] == '.') ++i;
  // Anything left over, such as a space, a port or a fifth number, refuses the whole text; address
  // is written only on success.
  if (i != text.size()) return false;
  address.s_addr = htonl(value);
  return true;
}

}  // namespace

SocketError SocketErrorFromSystem(int systemError) {
  switch (systemError) {
    case 0:
      return SocketError::kNone;
    case EINTR:
      return SocketError::kInterrupted;
    case EFAULT:
      return SocketError::kBadAddress;
    case EINVAL:
      return SocketError::kInvalidArgument;
#if EWOULDBLOCK != EAGAIN
    // Where both names have the same value, as on Linux, a second label would be a duplicate case
    // and not compile.
    case EWOULDBLOCK:
#endif
    case EAGAIN:
      return SocketError::kWouldBlock;
    case EINPROGRESS:
      return SocketError::kInProgress;
    case EALREADY:
      return SocketError::kAlreadyInProgress;
    case ENOTSOCK:
      return SocketError::kNotSocket;
    case EMSGSIZE:
      return SocketError::kMessageTooLong;
    case EOPNOTSUPP:
      return SocketError::kNotSupported;
    case ENETDOWN:
      return SocketError::kNetworkDown;
    case ENETUNREACH:
      return SocketError::kNetworkUnreachable;
    case ENETRESET:
      return SocketError::kNetworkReset;
    case ECONNABORTED:
      return SocketError::kConnectionAborted;
    case ECONNRESET:
      return SocketError::kConnectionReset;
    case EISCONN:
      return SocketError::kAlreadyConnected;
    case ENOTCONN:
      return SocketError::kNotConnected;
    // Both mean that sending is no longer possible on this connection, so callers get one code.
    case EPIPE:
    case ESHUTDOWN:
      return SocketError::kShutDown;
    case ETIMEDOUT:
      return SocketError::kTimedOut;
    case ECONNREFUSED:
      return SocketError::kConnectionRefused;
    case EHOSTUNREACH:
      return SocketError::kHostUnreachable;
    default:
      return SocketError::kOther;
  }
}

SocketError LastSocketError() { return lastError; }

int StartSockets() { return 0; }

Socket OpenTcpSocket() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) {
    Fail(errno);
    return kInvalidSocket;
  }
  return fd;
}

void CloseSocketHandle(Socket socket) {
  // Not retried on EINTR: on Linux the descriptor is gone either way.
  if (socket >= 0) ::close(socket);
}

void AbortSocketHandle(Socket socket) {
  if (socket < 0) return;
  // Lingering switched on with a time of zero makes close drop unsent data and reset the
  // connection, instead of the orderly end that CloseSocketHandle starts.
  linger hard{1, 0};
  ::setsockopt(socket, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::close(socket);
}

// Ends only the outgoing direction: the peer reads end of stream, while ReceiveBytes can still
// collect what it sends. The descriptor stays open and must still be closed.
int ShutdownSending(Socket socket) {
  if (::shutdown(socket, SHUT_WR) != 0) return Fail(errno);
  return 0;
}

int SetNonBlocking(Socket socket, bool nonBlocking) {
  int flags = ::fcntl(socket, F_GETFL);
  if (flags < 0) return Fail(errno);
  // Changes just the one bit, so other status flags survive, and the second fcntl is skipped when
  // the mode is already right.
  int wanted = nonBlocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  if (wanted != flags && ::fcntl(socket, F_SETFL, wanted) != 0) return Fail(errno);
  return 0;
}

int ConnectIPv4(Socket socket, const std::string& dottedAddress, std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (!ParseDottedQuad(dottedAddress, address.sin_addr)) return Fail(EINVAL);
  if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    return 0;
  }
  // An unfinished non-blocking connect is kWouldBlock, as every other call
  // that cannot finish now, so that callers see one meaning. An interrupted
  // connect goes on in the background, the same situation.
  if (errno == EINPROGRESS || errno == EINTR) return Fail(EAGAIN);
  return Fail(errno);
}

// Connects to an IPv4 or IPv6 address given as text. A socket's family is fixed at creation, so a
// fresh one of the fitting family takes the place of the old under the same number, and the
// caller's handle stays valid. Blocking mode is carried over; other options set on the old socket
// are not, so they have to be set after this call.
int ConnectAddress(Socket socket, const std::string& address, std::uint16_t port) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  auto* ipv4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* ipv6 = reinterpret_cast<sockaddr_in6*>(&storage);
  // Dotted text is tried first, so the decimal reading of leading zeros applies here too. A failed
  // parse leaves storage zeroed for the IPv6 attempt.
  if (ParseDottedQuad(address, ipv4->sin_addr)) {
    ipv4->sin_family = AF_INET;
    ipv4->sin_port = htons(port);
    length = sizeof *ipv4;
  } else if (::inet_pton(AF_INET6, address.c_str(), &ipv6->sin6_addr) == 1) {
    ipv6->sin6_family = AF_INET6;
    ipv6->sin6_port = htons(port);
    length = sizeof *ipv6;
  } else {
    return Fail(EINVAL);
  }
  const int flags = ::fcntl(socket, F_GETFL);
  if (flags < 0) return Fail(errno);
  const int fresh = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fresh < 0) return Fail(errno);
  if ((flags & O_NONBLOCK) != 0 && ::fcntl(fresh, F_SETFL, flags | O_NONBLOCK) != 0) {
    // Saved first because close may overwrite errno.
    const int error = errno;
    ::close(fresh);
    return Fail(error);
  }
  // dup3 closes the old socket and puts the new one under its number in one step.
  if (::dup3(fresh, socket, O_CLOEXEC) < 0) {
    const int error = errno;
    ::close(fresh);
    return Fail(error);
  }
  ::close(fresh);
  if (::connect(socket, reinterpret_cast<const sockaddr*>(&storage), length) == 0) return 0;
  if (errno == EINPROGRESS || errno == EINTR) return Fail(EAGAIN);
  return Fail(errno);
}

// Tells how a non-blocking connect ended once the socket is writable; kNone means it succeeded.
// Reading SO_ERROR also clears it, so a second call does not repeat the error. The result is
// returned directly and LastSocketError is left unchanged.
SocketError PendingSocketError(Socket socket) {
  int error = 0;
  socklen_t size = sizeof error;
  if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &size) != 0) {
    return SocketErrorFromSystem(errno);
  }
  return SocketErrorFromSystem(error);
}

// Waits until the socket is ready or the time is up. A negative timeout waits without limit, zero
// only looks, and a positive one is the total in milliseconds. The result is 1 for an event, 0 for
// a timeout and -1 for an error.
SocketReadiness WaitForSocket(Socket socket, bool wantRead, bool wantWrite, int timeoutMs) {
  using Clock = std::chrono::steady_clock;
  pollfd entry{};
  entry.fd = socket;
  entry.events = static_cast<short>((wantRead ? POLLIN : 0) | (wantWrite ? POLLOUT : 0));
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  int wait = timeoutMs;
  for (;;) {
    entry.revents = 0;
    int n = ::poll(&entry, 1, wait);
    if (n >= 0) break;
    if (errno != EINTR) {
      Fail(errno);
      return {-1, false, false};
    }
    if (timeoutMs > 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      // Only the remainder is waited for after a signal: with 500 ms asked and 200 ms gone, the
      // next poll gets 300. Otherwise repeated signals could stretch the wait endlessly.
      wait = left.count() > 0 ? static_cast<int>(left.count()) : 0;
    }
  }
  if (entry.revents & POLLNVAL) {
    Fail(ENOTSOCK);
    return {-1, false, false};
  }
  SocketReadiness ready;
  // An error or hang-up counts as ready in the wanted directions, so the caller's next send or
  // receive runs and learns the actual cause.
  const bool broken = (entry.revents & (POLLERR | POLLHUP)) != 0;
  ready.readable = wantRead && (broken || (entry.revents & POLLIN) != 0);
  ready.writable = wantWrite && (broken || (entry.revents & POLLOUT) != 0);
  // poll reports errors and hang-ups even when unrequested, so the result can be 1 with both flags
  // false if neither direction was wanted.
  ready.result = (ready.readable || ready.writable || entry.revents != 0) ? 1 : 0;
  return ready;
}

// May send less than asked; the caller continues from the returned count. MSG_NOSIGNAL turns
// writing to a closed connection into kShutDown instead of a SIGPIPE that would end the process.
int SendBytes(Socket socket, const char* bytes, int length) {
  for (;;) {
    ssize_t n = ::send(socket, bytes, static_cast<size_t>(length < 0 ? 0 : length), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<int>(n);
    if (errno != EINTR) return Fail(errno);
  }
}

// Zero for a positive length means the peer has finished sending; -1 with kWouldBlock means
// nothing has arrived yet on a non-blocking socket.
int ReceiveBytes(Socket socket, char* buffer, int length) {
  for (;;) {
    ssize_t n = ::recv(socket, buffer, static_cast<size_t>(length < 0 ? 0 : length), 0);
    if (n >= 0) return static_cast<int>(n);
    if (errno != EINTR) return Fail(errno);
  }
}

std::optional<std::string> ResolveIPv4(const std::string& name) {
  if (name.empty()) return std::nullopt;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // Naming one socket type keeps the resolver from listing the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  std::optional<std::string> result;
  for (addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET || entry->ai_addr == nullptr) continue;
    const auto* ipv4 = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &ipv4->sin_addr, text, sizeof text) != nullptr) {
      result = text;
      break;
    }
  }
  ::freeaddrinfo(found);
  return result;
}

// Gives the IPv4 and IPv6 addresses in the resolver's order, without repeats, as texts that
// ConnectAddress accepts. An empty list covers both an empty name and a failed lookup; neither
// sets LastSocketError.
std::vector<std::string> ResolveAddresses(const std::string& name) {
  std::vector<std::string> addresses;
  if (name.empty()) return addresses;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
    return addresses;
  }
  for (addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_addr == nullptr) continue;
    char text[INET6_ADDRSTRLEN] = {};
    const char* written = nullptr;
    if (entry->ai_family == AF_INET) {
      const auto* ipv4 = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
      written = ::inet_ntop(AF_INET, &ipv4->sin_addr, text, sizeof text);
    } else if (entry->ai_family == AF_INET6) {
      const auto* ipv6 = reinterpret_cast<const sockaddr_in6*>(entry->ai_addr);
      // A scoped (link-local) address needs its interface, which a text
      // without it cannot carry: such addresses are left out.
      if (ipv6->sin6_scope_id != 0) continue;
      written = ::inet_ntop(AF_INET6, &ipv6->sin6_addr, text, sizeof text);
    }
    if (written == nullptr) continue;
    if (std::find(addresses.begin(), addresses.end(), text) == addresses.end()) {
      addresses.emplace_back(text);
    }
  }
  ::freeaddrinfo(found);
  return addresses;
}

// Port 0 lets the kernel choose a free port, and boundPort receives the actual one. On failure
// boundPort is left untouched.
Socket OpenListener(const std::string& dottedAddress, std::uint16_t port, int backlog,
                    std::uint16_t& boundPort) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  auto* ipv4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* ipv6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (ParseDottedQuad(dottedAddress, ipv4->sin_addr)) {
    ipv4->sin_family = AF_INET;
    ipv4->sin_port = htons(port);
    length = sizeof *ipv4;
  } else if (::inet_pton(AF_INET6, dottedAddress.c_str(), &ipv6->sin6_addr) == 1) {
    ipv6->sin6_family = AF_INET6;
    ipv6->sin6_port = htons(port);
    length = sizeof *ipv6;
  } else {
    Fail(EINVAL);
    return kInvalidSocket;
  }
  const int listener = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (listener < 0) {
    Fail(errno);
    return kInvalidSocket;
  }
  // Allows binding again while connections of an earlier listener on this port are still in
  // TIME_WAIT.
  int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // getsockname takes the buffer's capacity here and replaces it with the length used, so it can't
  // share length with bind.
  socklen_t size = sizeof storage;
  if (::bind(listener, reinterpret_cast<const sockaddr*>(&storage), length) != 0 ||
      ::listen(listener, backlog) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&storage), &size) != 0) {
    Fail(errno);
    ::close(listener);
    return kInvalidSocket;
  }
  boundPort = ntohs(storage.ss_family == AF_INET ? ipv4->sin_port : ipv6->sin6_port);
  return listener;
}

// On Linux the accepted socket does not inherit the listener's non-blocking mode; SetNonBlocking
// has to be called on it where that is wanted.
Socket AcceptConnection(Socket listener) {
  for (;;) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return fd;
    if (errno != EINTR) {
      Fail(errno);
      return kInvalidSocket;
    }
  }
}

}  // namespace host
