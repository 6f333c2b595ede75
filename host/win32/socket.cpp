/*
 * Gives the program TCP sockets and name lookup on Winsock, with small integers standing for
 * sockets in place of native handles. Opening, listening and accepting each make a native socket
 * and register it in a table; later calls look the number up there, and closing or aborting
 * empties the slot and frees the number for reuse. A call that returns -1 or kInvalidSocket leaves
 * its reason in a per-thread error, to be read on the same thread before another failure replaces
 * it. Winsock has to be running before the first socket or lookup, so those paths start it
 * themselves.
 */
#include "host/socket.h"

#include "host/win32/win32.h"
// After win32.h, which brings winsock2.h before windows.h.
#include <ws2tcpip.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

#include "host/mutex.h"

namespace host {
namespace {

// Written only by Fail and not cleared by success, so it means something only right after a call
// that reported failure.
thread_local SocketError lastError = SocketError::kNone;

// Returns -1 so that a caller can record the error and return in one statement. Functions that
// return a Socket ignore that value and return kInvalidSocket.
int Fail(int systemError) {
  lastError = SocketErrorFromSystem(systemError);
  return -1;
}
// Must run before any further Winsock call, closesocket included, since such a call may replace
// the thread's last error.
int FailWithLast() { return Fail(WSAGetLastError()); }

// Threads that arrive together wait here until the single startup has finished, so none goes on to
// use Winsock too early.
void StartOnce() {
  static std::once_flag started;
  std::call_once(started, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
}

// host's socket numbers name slots of this table, which hold the Winsock
// sockets. A number keeps its meaning while the socket behind it changes
// (ConnectAddress puts a socket of another family in its place), which a
// SOCKET itself cannot do. Chunks are made as the table grows and never freed,
// so readers look a number up without a lock.
struct Slot {
  // INVALID_SOCKET marks a slot that is free or was not used yet.
  std::atomic<SOCKET> socket{INVALID_SOCKET};
  std::atomic<bool> nonBlocking{false};  // Winsock cannot be asked for the mode
};
constexpr std::size_t kChunkSize = 1024;
constexpr std::size_t kChunkCount = 256;  // 262144 sockets at most
// A number splits into chunk and slot: 2500 is slot 452 of chunk 2, as 2 * 1024 + 452 = 2500. A
// chunk stays at its address once stored, so a Slot pointer remains usable without the lock.
std::array<std::atomic<Slot*>, kChunkCount> chunks{};

Mutex& TableLock() {
  static Mutex lock;
  return lock;
}
// Numbers given back by Unregister. Register takes the latest one first and makes a new number
// only when this list is empty.
std::vector<Socket>& FreeNumbers() REQUIRES(TableLock()) {
  static std::vector<Socket> numbers;
  return numbers;
}
// The lowest number not handed out so far; it only grows.
Socket& NextNumber() REQUIRES(TableLock()) {
  static Socket next = 0;
  return next;
}

// Null for a negative number, one past the table, or one whose chunk does not exist yet. A slot
// that is found may still be empty, so callers must also expect INVALID_SOCKET in it.
Slot* SlotOf(Socket number) {
  if (number < 0) return nullptr;
  const auto index = static_cast<std::size_t>(number);
  if (index / kChunkSize >= kChunkCount) return nullptr;
  // Pairs with the release store in Register: whoever sees the chunk pointer also sees its slots
  // initialised.
  Slot* chunk = chunks[index / kChunkSize].load(std::memory_order_acquire);
  return chunk == nullptr ? nullptr : &chunk[index % kChunkSize];
}

// Takes over the socket only on success. When the table is full it returns kInvalidSocket, sets no
// error, and the caller still has to close the socket.
Socket Register(SOCKET socket) {
  Socket number = kInvalidSocket;
  {
    MutexLock hold(TableLock());
    std::vector<Socket>& free = FreeNumbers();
    if (!free.empty()) {
      number = free.back();
      free.pop_back();
    } else {
      const auto index = static_cast<std::size_t>(NextNumber());
      if (index / kChunkSize >= kChunkCount) return kInvalidSocket;
      std::atomic<Slot*>& chunk = chunks[index / kChunkSize];
      if (chunk.load() == nullptr) chunk.store(new Slot[kChunkSize], std::memory_order_release);
      number = NextNumber()++;
    }
  }
  // The lock is no longer needed: the number has left the free list, or was just made, and belongs
  // to this call alone. The mode is reset before the socket is stored, because a reused slot still
  // holds the mode of its previous socket.
  Slot* slot = SlotOf(number);
  slot->nonBlocking.store(false);
  slot->socket.store(socket);
  return number;
}

// Takes the socket out of its slot and gives the number back.
SOCKET Unregister(Socket number) {
  Slot* slot = SlotOf(number);
  if (slot == nullptr) return INVALID_SOCKET;
  // The exchange lets only one of two simultaneous closes obtain the socket, so the number is
  // freed once; freed twice, it would be handed out to two sockets. The slot is emptied before the
  // number goes on the list, so a new owner's socket cannot be wiped out.
  const SOCKET socket = slot->socket.exchange(INVALID_SOCKET);
  if (socket != INVALID_SOCKET) {
    MutexLock hold(TableLock());
    FreeNumbers().push_back(number);
  }
  return socket;
}

SOCKET NewNativeSocket(int family) {
  StartOnce();
  // Not inherited by programs this process starts.
  return WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                    WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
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
    // Three digits at most keep the part at 999 or below, so it cannot overflow. A fourth digit is
    // left unread and fails the test for the dot or for the end of the text.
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
  if (i != text.size()) return false;
  address.s_addr = htonl(value);
  return true;
}

// An IPv4 or IPv6 address with its port; false for a text that is neither.
bool ParseAddress(const std::string& text, std::uint16_t port, sockaddr_storage& storage,
                  int& length) {
  // Both pointers view the same zeroed bytes; the family written below tells which view holds, and
  // length is the size of that view.
  storage = {};
  auto* ipv4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* ipv6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (ParseDottedQuad(text, ipv4->sin_addr)) {
    ipv4->sin_family = AF_INET;
    ipv4->sin_port = htons(port);
    length = sizeof *ipv4;
    return true;
  }
  if (text.find(':') != std::string::npos &&
      inet_pton(AF_INET6, text.c_str(), &ipv6->sin6_addr) == 1) {
    ipv6->sin6_family = AF_INET6;
    ipv6->sin6_port = htons(port);
    length = sizeof *ipv6;
    return true;
  }
  return false;
}

// On a non-blocking socket a connect that has only begun also returns -1, with kWouldBlock as the
// error. The outcome is then found with WaitForSocket and PendingSocketError.
int Connect(SOCKET socket, const sockaddr_storage& storage, int length) {
  if (::connect(socket, reinterpret_cast<const sockaddr*>(&storage), length) == 0) return 0;
  return FailWithLast();
}

}  // namespace

namespace win32 {

// An unknown number gives INVALID_SOCKET, which Winsock itself refuses as not a socket, so many
// callers pass the result on unchecked. The value is a snapshot: closing the number or
// ConnectAddress ends its use.
SOCKET NativeSocket(std::int32_t socket) {
  Slot* slot = SlotOf(socket);
  return slot == nullptr ? INVALID_SOCKET : slot->socket.load();
}

}  // namespace win32

// The one place where Winsock's numbers get their names.
SocketError SocketErrorFromSystem(int systemError) {
  switch (systemError) {
    case 0:
      return SocketError::kNone;
    case WSAEINTR:
      return SocketError::kInterrupted;
    case WSAEFAULT:
      return SocketError::kBadAddress;
    case WSAEINVAL:
      return SocketError::kInvalidArgument;
    case WSAEWOULDBLOCK:
      return SocketError::kWouldBlock;
    case WSAEINPROGRESS:
      return SocketError::kInProgress;
    case WSAEALREADY:
      return SocketError::kAlreadyInProgress;
    case WSAENOTSOCK:
      return SocketError::kNotSocket;
    case WSAEMSGSIZE:
      return SocketError::kMessageTooLong;
    case WSAEOPNOTSUPP:
      return SocketError::kNotSupported;
    case WSAENETDOWN:
      return SocketError::kNetworkDown;
    case WSAENETUNREACH:
      return SocketError::kNetworkUnreachable;
    case WSAENETRESET:
      return SocketError::kNetworkReset;
    case WSAECONNABORTED:
      return SocketError::kConnectionAborted;
    case WSAECONNRESET:
      return SocketError::kConnectionReset;
    case WSAEISCONN:
      return SocketError::kAlreadyConnected;
    case WSAENOTCONN:
      return SocketError::kNotConnected;
    case WSAESHUTDOWN:
      return SocketError::kShutDown;
    case WSAETIMEDOUT:
      return SocketError::kTimedOut;
    case WSAECONNREFUSED:
      return SocketError::kConnectionRefused;
    case WSAEHOSTUNREACH:
      return SocketError::kHostUnreachable;
    // WSAEMFILE, which this code sets when the table is full, ends here as well and is reported as
    // kOther.
    default:
      return SocketError::kOther;
  }
}

SocketError LastSocketError() { return lastError; }

// Calling this first is optional, since creating a socket or resolving a name starts Winsock too.
int StartSockets() {
  StartOnce();
  return 0;
}

// The socket begins as IPv4; ConnectAddress replaces it with one of the family its address needs.
Socket OpenTcpSocket() {
  const SOCKET socket = NewNativeSocket(AF_INET);
  if (socket == INVALID_SOCKET) {
    FailWithLast();
    return kInvalidSocket;
  }
  const Socket number = Register(socket);
  if (number == kInvalidSocket) {
    ::closesocket(socket);
    Fail(WSAEMFILE);
  }
  return number;
}

// A number that is already free is ignored. It may be handed out again at once, so the caller must
// not use or close it after this.
void CloseSocketHandle(Socket socket) {
  const SOCKET native = Unregister(socket);
  if (native != INVALID_SOCKET) ::closesocket(native);
}

void AbortSocketHandle(Socket socket) {
  const SOCKET native = Unregister(socket);
  if (native == INVALID_SOCKET) return;
  // Linger switched on with a time of zero makes closesocket drop unsent data and reset the
  // connection instead of ending it in order.
  linger hard{1, 0};
  ::setsockopt(native, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&hard), sizeof hard);
  ::closesocket(native);
}

int ShutdownSending(Socket socket) {
  if (::shutdown(win32::NativeSocket(socket), SD_SEND) != 0) return FailWithLast();
  return 0;
}

int SetNonBlocking(Socket socket, bool nonBlocking) {
  Slot* slot = SlotOf(socket);
  if (slot == nullptr) return Fail(WSAENOTSOCK);
  u_long mode = nonBlocking ? 1 : 0;
  if (::ioctlsocket(slot->socket.load(), FIONBIO, &mode) != 0) return FailWithLast();
  // Recorded only after Winsock accepted the change, as ConnectAddress copies this mode to the
  // socket it puts in the slot.
  slot->nonBlocking.store(nonBlocking);
  return 0;
}

int ConnectIPv4(Socket socket, const std::string& dottedAddress, std::uint16_t port) {
  sockaddr_storage storage;
  int length = 0;
  // IPv6 text parses but is refused: this call connects the existing socket and does not change
  // its family.
  if (!ParseAddress(dottedAddress, port, storage, length) || storage.ss_family != AF_INET) {
    return Fail(WSAEINVAL);
  }
  return Connect(win32::NativeSocket(socket), storage, length);
}

int ConnectAddress(Socket socket, const std::string& address, std::uint16_t port) {
  sockaddr_storage storage;
  int length = 0;
  if (!ParseAddress(address, port, storage, length)) return Fail(WSAEINVAL);
  Slot* slot = SlotOf(socket);
  if (slot == nullptr || slot->socket.load() == INVALID_SOCKET) return Fail(WSAENOTSOCK);
  // The replacement is made and given its mode before the slot is touched, so a failure up to
  // there leaves the old socket in place. Only the blocking mode is carried over, not other
  // options.
  const SOCKET fresh = NewNativeSocket(storage.ss_family);
  if (fresh == INVALID_SOCKET) return FailWithLast();
  u_long mode = slot->nonBlocking.load() ? 1 : 0;
  if (mode != 0 && ::ioctlsocket(fresh, FIONBIO, &mode) != 0) {
    // Saved first, because closesocket may overwrite it.
    const int error = WSAGetLastError();
    ::closesocket(fresh);
    return Fail(error);
  }
  // The number now names the fresh socket; the old one and whatever it was
  // doing are dropped.
  const SOCKET old = slot->socket.exchange(fresh);
  if (old != INVALID_SOCKET) ::closesocket(old);
  // If this fails, the fresh socket stays under the number and the caller still has to close it.
  return Connect(fresh, storage, length);
}

// Returns the error directly and leaves LastSocketError alone. Reading SO_ERROR also resets it, so
// a second call may report kNone for the same failure.
SocketError PendingSocketError(Socket socket) {
  int error = 0;
  int size = sizeof error;
  if (::getsockopt(win32::NativeSocket(socket), SOL_SOCKET, SO_ERROR,
                   reinterpret_cast<char*>(&error), &size) != 0) {
    return SocketErrorFromSystem(WSAGetLastError());
  }
  return SocketErrorFromSystem(error);
}

// The result is 1 when something is ready, 0 when the time ran out and -1 on failure. A negative
// timeout waits without limit and zero only polls.
SocketReadiness WaitForSocket(Socket socket, bool wantRead, bool wantWrite, int timeoutMs) {
  const SOCKET native = win32::NativeSocket(socket);
  if (native == INVALID_SOCKET) {
    Fail(WSAENOTSOCK);
    return {-1, false, false};
  }
  fd_set reads;
  fd_set writes;
  fd_set errors;
  FD_ZERO(&reads);
  FD_ZERO(&writes);
  FD_ZERO(&errors);
  if (wantRead) FD_SET(native, &reads);
  if (wantWrite) FD_SET(native, &writes);
  // A failed non-blocking connect shows only here.
  FD_SET(native, &errors);
  timeval wait{};
  wait.tv_sec = timeoutMs < 0 ? 0 : timeoutMs / 1000;
  // The remainder in microseconds: 2500 ms gives 2 seconds and 500000 here.
  wait.tv_usec = timeoutMs < 0 ? 0 : (timeoutMs % 1000) * 1000;
  const int n = ::select(0, &reads, &writes, &errors, timeoutMs < 0 ? nullptr : &wait);
  if (n < 0) {
    FailWithLast();
    return {-1, false, false};
  }
  SocketReadiness ready;
  const bool broken = FD_ISSET(native, &errors) != 0;
  // A broken socket counts as ready in each direction asked for, so the caller goes on to the call
  // that reveals the error. With neither direction wanted, the result below is still 1.
  ready.readable = wantRead && (broken || FD_ISSET(native, &reads));
  ready.writable = wantWrite && (broken || FD_ISSET(native, &writes));
  ready.result = (ready.readable || ready.writable || broken) ? 1 : 0;
  return ready;
}

// May send fewer bytes than asked on a non-blocking socket; the caller sends the rest. A negative
// length counts as zero.
int SendBytes(Socket socket, const char* bytes, int length) {
  const int n = ::send(win32::NativeSocket(socket), bytes, length < 0 ? 0 : length, 0);
  if (n == SOCKET_ERROR) return FailWithLast();
  return n;
}

int ReceiveBytes(Socket socket, char* buffer, int length) {
  // Zero for a non-zero length means the peer has finished sending; it is not an error.
  const int n = ::recv(win32::NativeSocket(socket), buffer, length < 0 ? 0 : length, 0);
  if (n == SOCKET_ERROR) return FailWithLast();
  return n;
}

std::optional<std::string> ResolveIPv4(const std::string& name) {
  if (name.empty()) return std::nullopt;
  StartOnce();
  in_addr literal{};
  if (ParseDottedQuad(name, literal)) {
    char text[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, &literal, text, sizeof text) != nullptr) return std::string(text);
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // Naming one socket type keeps the resolver from listing an address once for each type.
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
    if (inet_ntop(AF_INET, &ipv4->sin_addr, text, sizeof text) != nullptr) {
      result = text;
      break;
    }
  }
  ::freeaddrinfo(found);
  return result;
}

std::vector<std::string> ResolveAddresses(const std::string& name) {
  std::vector<std::string> addresses;
  // Windows' resolver takes "[::1]" as an address; a name in brackets is
  // none, as everywhere else.
  if (name.empty() || name.find_first_of("[]") != std::string::npos) return addresses;
  StartOnce();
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
      written = inet_ntop(AF_INET, &ipv4->sin_addr, text, sizeof text);
    } else if (entry->ai_family == AF_INET6) {
      const auto* ipv6 = reinterpret_cast<const sockaddr_in6*>(entry->ai_addr);
      // A scoped (link-local) address needs its interface, which a text
      // without it cannot carry: such addresses are left out.
      if (ipv6->sin6_scope_id != 0) continue;
      written = inet_ntop(AF_INET6, &ipv6->sin6_addr, text, sizeof text);
    }
    if (written == nullptr) continue;
    // Keeps the resolver's order and drops repeats.
    if (std::find(addresses.begin(), addresses.end(), text) == addresses.end()) {
      addresses.emplace_back(text);
    }
  }
  ::freeaddrinfo(found);
  return addresses;
}

// With port 0 the system picks a free port, and boundPort tells which.
Socket OpenListener(const std::string& dottedAddress, std::uint16_t port, int backlog,
                    std::uint16_t& boundPort) {
  sockaddr_storage storage;
  int length = 0;
  if (!ParseAddress(dottedAddress, port, storage, length)) {
    Fail(WSAEINVAL);
    return kInvalidSocket;
  }
  const SOCKET listener = NewNativeSocket(storage.ss_family);
  if (listener == INVALID_SOCKET) {
    FailWithLast();
    return kInvalidSocket;
  }
  // No SO_REUSEADDR: on Windows it would let another socket take the port.
  int size = sizeof storage;
  if (::bind(listener, reinterpret_cast<const sockaddr*>(&storage), length) != 0 ||
      ::listen(listener, backlog) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&storage), &size) != 0) {
    FailWithLast();
    ::closesocket(listener);
    return kInvalidSocket;
  }
  // getsockname has overwritten storage with the address really bound, so the port is read from
  // there and not from the argument.
  const auto* ipv4 = reinterpret_cast<const sockaddr_in*>(&storage);
  const auto* ipv6 = reinterpret_cast<const sockaddr_in6*>(&storage);
  boundPort = ntohs(storage.ss_family == AF_INET ? ipv4->sin_port : ipv6->sin6_port);
  const Socket number = Register(listener);
  if (number == kInvalidSocket) {
    ::closesocket(listener);
    Fail(WSAEMFILE);
  }
  return number;
}

Socket AcceptConnection(Socket listener) {
  const SOCKET accepted = ::accept(win32::NativeSocket(listener), nullptr, nullptr);
  if (accepted == INVALID_SOCKET) {
    // On a non-blocking listener with no connection waiting, this records kWouldBlock.
    FailWithLast();
    return kInvalidSocket;
  }
  // An accepted socket takes the listener's mode on Windows; it starts
  // blocking here, as on every platform.
  u_long mode = 0;
  ::ioctlsocket(accepted, FIONBIO, &mode);
  // Register marks the slot as blocking, which agrees with the mode just set.
  const Socket number = Register(accepted);
  if (number == kInvalidSocket) {
    ::closesocket(accepted);
    Fail(WSAEMFILE);
  }
  return number;
}

}  // namespace host
