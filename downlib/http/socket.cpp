#include "downlib/http/socket.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <utility>

#include "downlib/download.h"
#include "downlib/events.h"
#include "downlib/http/exchange.h"
#include "host/socket.h"

namespace downlib {
namespace {

constexpr int kWaitStepMs = 10;

// The Winsock text table, searched in this order. Host's socket errors reach
// it as the negated Winsock numbers MapSocketError gives them.
constexpr std::array<std::pair<std::int32_t, std::string_view>, 17> kWinsockTexts{{
    {-6, "SELECT超时."},
    {-10093, "应用程序没有调用 WSAStartup，或者 WSAStartup 失败。"},
    {-10050, "套接字操作遇到了一个已死的网络。"},
    {-10014, "系统检测到在一个调用中尝试使用指针参数时的无效指针地址。"},
    {-10057,
     "由于套接字没有连接并且(当使用一个 sendto "
     "调用发送数据报套接字时)没有提供地址，发送或接收数据的请求没有被接受"},
    {-10004, "一个封锁操作被对 WSACancelBlockingCall 的调用中断。"},
    {-10036, "目前正在执行一个阻挡性操作。"},
    {-10052, "当该操作在进行中，由于保持活动的操作检测到一个故障，该连接中断。"},
    {-10038, "在一个非套接字上尝试了一个操作。"},
    {-10045, "参考的对象类型不支持尝试的操作。"},
    {-10058, "由于以前的关闭调用，套接字在那个方向已经关闭，发送或接收数据的请求没有被接受。"},
    {-10035, "无法立即完成一个非阻挡性套接字操作。"},
    {-10040, "用户用于接收数据报的缓冲器比数据报小。"},
    {-10022, "过程调用无效。"},
    {-10053, "您的主机中的软件放弃了一个已建立的连接。"},
    {-10060, "由于连接方在一段时间后没有正确答复或连接的主机没有反应，连接尝试失败。"},
    {-10054, "远程主机强迫关闭了一个现有的连接。"},
}};

constexpr std::string_view kUnknownText = "未知错误";

// Texts of the layer's own codes that ReportSocketError posts before looking
// at the Winsock table.
std::optional<std::string_view> OwnCodeText(std::int32_t code) {
  switch (code) {
    case kSocketPosition:
      return "位置错误";
    case kSocketState:
      return "设置或获得SOCK状态出错";
    case kSocketNoBuffer:
      return "空指针错误";
    case kSocketWaitFailed:
      return "等待接收或发送数据错误";
    case kSocketSendWaitTimedOut:
      return "等待接收或发送数据超时";
    case kSocketSendError:
      return "发送数据错误";
    case kSocketReceiveError:
      return "接收数据错误";
    case kSocketNotInSet:
      return "FD_ISSET 找不到需要的SOCK";
    case kSocketReceiveTimedOut:
      return "接收数据超时";
    case kSocketMmsRead:
      return "读MMS数据错误";
    case kSocketClosedByPeer:
      return "有错误发生";
    case kSocketTlsTruncated:
      return text::kTlsTruncated;
    default:
      return std::nullopt;
  }
}

std::int32_t LastMappedError() { return MapSocketError(host::LastSocketError()); }

bool StopRequested(const HttpExchange* exchange) {
  return exchange != nullptr && exchange->StopRequested();
}

bool Stalled(HttpExchange* exchange, std::int32_t arrived) {
  return exchange != nullptr && exchange->lowSpeed != nullptr &&
         exchange->lowSpeed->Stalled(arrived);
}

// The code of a TLS stream that broke during a send or receive: its
// socket's error when the socket failed, else the layer's own.
std::int32_t BrokenStreamCode(const host::TlsStream& tls, std::int32_t ownCode) {
  const host::SocketError error = tls.SocketError();
  return error != host::SocketError::kNone ? MapSocketError(error) : ownCode;
}

// What one read of a receive gave: a count (0 the peer closed), or a wait.
struct ReadStep {
  int count = 0;
  bool wait = false;       // nothing yet: wait again, not counted as idle
  bool wantWrite = false;  // the TLS stream must write before it can read
  std::int32_t code = 0;   // a failure's code when count < 0
};

ReadStep ReadSome(SocketHandle socket, host::TlsStream* tls, char* buffer, int size) {
  ReadStep step;
  if (tls == nullptr) {
    step.count = host::ReceiveBytes(socket, buffer, size);
    if (step.count < 0) {
      const host::SocketError error = host::LastSocketError();
      step.code = MapSocketError(error);
      // Would block (a non-blocking socket that was ready for nothing).
      step.wait = error == host::SocketError::kWouldBlock;
    }
    return step;
  }
  const int n = tls->Read(buffer, size);
  if (n >= 0) {
    step.count = n;
  } else if (n == host::kTlsWantRead || n == host::kTlsWantWrite) {
    step.count = -1;
    step.wait = true;
    step.wantWrite = n == host::kTlsWantWrite;
  } else if (n == host::kTlsTruncated) {
    step.count = -1;
    step.code = kSocketTlsTruncated;
  } else {
    step.count = -1;
    step.code = BrokenStreamCode(*tls, kSocketReceiveError);
  }
  return step;
}

std::int32_t ReceiveLoop(SocketHandle socket, host::TlsStream* tls, HttpExchange* exchange,
                         std::int32_t wanted, std::int32_t largestRead, std::int32_t timeoutMs,
                         char* buffer, std::int32_t* readBudget, bool counting,
                         std::int32_t* countSoFar) {
  if (buffer == nullptr) return kSocketNoBuffer;
  std::int32_t remaining = wanted;
  std::int32_t readSize = largestRead > 0 ? largestRead : wanted;
  std::int32_t total = 0;
  std::int32_t idle = 0;
  bool wantWrite = false;
  auto finish = [&](std::int32_t result) {
    if (countSoFar != nullptr) *countSoFar = total;
    return result;
  };
  // Nothing wanted: a read of 0 bytes would look like the peer closing.
  if (remaining <= 0) return finish(0);

  for (;;) {
    host::SocketReadiness ready;
    if (tls != nullptr && tls->Buffered() > 0) {
      // Decrypted bytes are waiting inside the stream: the socket may have
      // nothing more to say for them.
      ready.result = 1;
      ready.readable = true;
    } else {
      ready = host::WaitForSocket(socket, !wantWrite, wantWrite, kWaitStepMs);
    }
    if (ready.result == 0) {
      idle += kWaitStepMs;
      if (idle > timeoutMs) return finish(kSocketReceiveTimedOut);
      if (StopRequested(exchange)) return finish(total);
      if (Stalled(exchange, 0)) return finish(kSocketReceiveTimedOut);
    } else if (ready.result < 0) {
      return finish(kSocketWaitFailed);
    } else if (!(wantWrite ? ready.writable : ready.readable)) {
      return finish(kSocketNotInSet);
    } else {
      readSize = std::min(readSize, remaining);
      const ReadStep step = ReadSome(socket, tls, buffer + total, readSize);
      wantWrite = step.wantWrite;
      const int n = step.count;
      if (n == 0) return finish(kSocketClosedByPeer);
      if (n < 0) {
        if (!step.wait) return finish(step.code);
        // Wait again without counting the wait as idle.
      } else {
        total += n;
        if (counting && exchange != nullptr && exchange->progress) exchange->progress(n);
        if (StopRequested(exchange)) return finish(total);
        if (Stalled(exchange, n)) return finish(kSocketReceiveTimedOut);
        if (readBudget != nullptr && --*readBudget == 0) return finish(total);
        idle = 0;
        remaining -= n;
      }
    }
    if (remaining <= 0) return finish(total);
  }
}

// Restores blocking mode after a connect attempt and passes its result on.
std::int32_t EndConnect(SocketHandle socket, std::int32_t result) {
  (void)host::SetNonBlocking(socket, false);
  return result;
}

}  // namespace

SocketHandle NewSocket() {
  if (host::StartSockets() != 0) return kNoSocket;
  host::Socket socket = host::OpenTcpSocket();
  return socket == host::kInvalidSocket ? kNoSocket : socket;
}

void CloseSocket(SocketHandle socket) {
  if (socket != kNoSocket) host::CloseSocketHandle(socket);
}

void CloseSocket(Connection& connection) {
  if (connection.tls) {
    connection.tls->Close();
    connection.tls.reset();
  }
  CloseSocket(connection.socket);
  connection.socket = kNoSocket;
}

std::optional<std::string> ResolveHost(const std::string& name) { return host::ResolveIPv4(name); }

std::vector<std::string> ResolveHostAddresses(const std::string& name) {
  return host::ResolveAddresses(name);
}

bool IsDottedQuad(std::string_view text) {
  int pieces = 0;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = text.find('.', start);
    std::string_view piece =
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    const bool last = dot == std::string_view::npos;
    // An empty piece after a final dot is not a piece at all.
    if (!(last && piece.empty() && pieces > 0)) {
      if (piece.empty() || piece.size() > 3) return false;
      int value = 0;
      for (char c : piece) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
      }
      if (value > 255 || ++pieces > 4) return false;
    }
    if (last) break;
    start = dot + 1;
  }
  return pieces == 4;
}

std::int32_t ConnectWithTimeout(SocketHandle socket, const std::string& address, std::uint16_t port,
                                std::int32_t timeoutMs, const std::atomic<std::int32_t>& stopFlag,
                                std::int32_t stopValue, const std::atomic<std::int32_t>* runFlag) {
  const std::int32_t waits = std::max<std::int32_t>(1, timeoutMs / kWaitStepMs);
  if (host::SetNonBlocking(socket, true) != 0) return LastMappedError();
  if (host::ConnectAddress(socket, address, port) == 0) return EndConnect(socket, 0);
  const host::SocketError error = host::LastSocketError();
  if (error != host::SocketError::kWouldBlock && error != host::SocketError::kInProgress) {
    return EndConnect(socket, MapSocketError(error));
  }

  for (std::int32_t i = 0; i < waits; ++i) {
    host::SocketReadiness ready = host::WaitForSocket(socket, true, true, kWaitStepMs);
    if (ready.result < 0) return EndConnect(socket, kSocketWaitFailed);
    if (ready.readable || ready.writable) {
      // Ready means finished, not connected: the pending error tells which.
      // A refusal therefore fails here at once instead of at the time-out.
      const host::SocketError pending = host::PendingSocketError(socket);
      return EndConnect(socket, pending == host::SocketError::kNone ? 0 : MapSocketError(pending));
    }
    if (stopFlag.load() == stopValue || (runFlag != nullptr && runFlag->load() == 0)) {
      return EndConnect(socket, kSocketStopped);
    }
  }
  return EndConnect(socket, kSocketConnectTimedOut);
}

std::int32_t SendWithTimeout(SocketHandle socket, std::int32_t timeoutMs, std::int32_t length,
                             const char* bytes) {
  int wait = 0;
  if (timeoutMs == 0) {
    wait = -1;  // without limit
  } else if (timeoutMs == -1) {
    wait = 0;  // just look
  } else if (timeoutMs < 0) {
    return kSocketWaitFailed;  // a negative time-out is an invalid wait
  } else {
    wait = timeoutMs;
  }
  host::SocketReadiness ready = host::WaitForSocket(socket, false, true, wait);
  if (ready.result < 0) return kSocketWaitFailed;
  if (ready.result == 0) return kSocketSendWaitTimedOut;
  if (!ready.writable) return kSocketNotInSet;
  const int sent = host::SendBytes(socket, bytes, length);
  if (sent <= 0) return LastMappedError();
  return sent;
}

std::int32_t SendWithTimeout(Connection& connection, std::int32_t timeoutMs, std::int32_t length,
                             const char* bytes) {
  if (!connection.tls) return SendWithTimeout(connection.socket, timeoutMs, length, bytes);
  if (timeoutMs < -1) return kSocketWaitFailed;
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  bool wantRead = false;
  for (;;) {
    const int n = connection.tls->Write(bytes, length);
    if (n > 0) return n;
    if (n != host::kTlsWantRead && n != host::kTlsWantWrite) {
      return BrokenStreamCode(*connection.tls, kSocketSendError);
    }
    wantRead = n == host::kTlsWantRead;
    // -1 only looks once; 0 waits without limit; else until the deadline.
    if (timeoutMs == -1 || (timeoutMs > 0 && Clock::now() >= deadline)) {
      return kSocketSendWaitTimedOut;
    }
    host::SocketReadiness ready =
        host::WaitForSocket(connection.socket, wantRead, !wantRead, kWaitStepMs);
    if (ready.result < 0) return kSocketWaitFailed;
  }
}

std::int32_t StartTlsWithTimeout(Connection& connection, const std::string& serverName,
                                 std::int32_t timeoutMs, const std::atomic<std::int32_t>& stopFlag,
                                 std::int32_t stopValue, const std::atomic<std::int32_t>* runFlag,
                                 std::string* detail) {
  std::unique_ptr<host::TlsStream> tls = host::TlsStream::Open(connection.socket, serverName);
  if (!tls) return kSocketTlsUnavailable;
  // Counted like a connect: at least one wait, then until the time-out has
  // passed, so that a server that trickles its handshake cannot hold us.
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline =
      Clock::now() + std::chrono::milliseconds(std::max<std::int32_t>(timeoutMs, kWaitStepMs));
  auto stopped = [&] {
    return stopFlag.load() == stopValue || (runFlag != nullptr && runFlag->load() == 0);
  };
  for (;;) {
    const int step = tls->Handshake();
    if (step == host::kTlsDone) break;
    if (step != host::kTlsWantRead && step != host::kTlsWantWrite) {
      if (detail != nullptr) *detail = tls->Detail();
      switch (tls->Failure()) {
        case host::TlsFailure::kUntrusted:
          return kSocketTlsUntrusted;
        case host::TlsFailure::kExpired:
          return kSocketTlsExpired;
        case host::TlsFailure::kWrongName:
          return kSocketTlsWrongName;
        case host::TlsFailure::kProtocol:
          return kSocketTlsProtocol;
        case host::TlsFailure::kReset:
          return BrokenStreamCode(*tls, kSocketClosedByPeer);
        default:
          return kSocketTlsUnavailable;
      }
    }
    const bool wantRead = step == host::kTlsWantRead;
    for (;;) {
      if (stopped()) return kSocketStopped;
      if (Clock::now() >= deadline) return kSocketTlsTimedOut;
      host::SocketReadiness ready =
          host::WaitForSocket(connection.socket, wantRead, !wantRead, kWaitStepMs);
      if (ready.result < 0) return kSocketWaitFailed;
      if (ready.result > 0) break;
    }
  }
  if (detail != nullptr) *detail = tls->Detail();
  connection.tls = std::move(tls);
  return 0;
}

std::int32_t ReceiveWithTimeout(SocketHandle socket, HttpExchange* exchange, std::int32_t wanted,
                                std::int32_t largestRead, std::int32_t timeoutMs, char* buffer,
                                std::int32_t* readBudget, bool counting, std::int32_t* countSoFar) {
  return ReceiveLoop(socket, nullptr, exchange, wanted, largestRead, timeoutMs, buffer, readBudget,
                     counting, countSoFar);
}

std::int32_t ReceiveWithTimeout(Connection& connection, HttpExchange* exchange, std::int32_t wanted,
                                std::int32_t largestRead, std::int32_t timeoutMs, char* buffer,
                                std::int32_t* readBudget, bool counting, std::int32_t* countSoFar) {
  return ReceiveLoop(connection.socket, connection.tls.get(), exchange, wanted, largestRead,
                     timeoutMs, buffer, readBudget, counting, countSoFar);
}

std::int32_t MapSocketError(host::SocketError error) {
  using host::SocketError;
  // The Winsock number, negated, of each error the layer tells apart; it
  // chooses the error's row of the text table (a number without a row reads
  // as unknown, as kAlreadyConnected's does). The rest, a refused or an
  // unreachable connect among them, is kSocketUnknown.
  switch (error) {
    case SocketError::kInterrupted:
      return -10004;  // WSAEINTR
    case SocketError::kBadAddress:
      return -10014;  // WSAEFAULT
    case SocketError::kInvalidArgument:
      return -10022;  // WSAEINVAL
    case SocketError::kWouldBlock:
      return -10035;  // WSAEWOULDBLOCK
    case SocketError::kInProgress:
      return -10036;  // WSAEINPROGRESS
    case SocketError::kNotSocket:
      return -10038;  // WSAENOTSOCK
    case SocketError::kMessageTooLong:
      return -10040;  // WSAEMSGSIZE
    case SocketError::kNotSupported:
      return -10045;  // WSAEOPNOTSUPP
    case SocketError::kNetworkDown:
      return -10050;  // WSAENETDOWN
    case SocketError::kNetworkReset:
      return -10052;  // WSAENETRESET
    case SocketError::kConnectionAborted:
      return -10053;  // WSAECONNABORTED
    case SocketError::kConnectionReset:
      return -10054;  // WSAECONNRESET
    case SocketError::kAlreadyConnected:
      return -10056;  // WSAEISCONN
    case SocketError::kNotConnected:
      return -10057;  // WSAENOTCONN
    case SocketError::kShutDown:
      return -10058;  // WSAESHUTDOWN
    case SocketError::kTimedOut:
      return -10060;  // WSAETIMEDOUT
    case SocketError::kNone:
    case SocketError::kAlreadyInProgress:
    case SocketError::kNetworkUnreachable:
    case SocketError::kConnectionRefused:
    case SocketError::kHostUnreachable:
    case SocketError::kOther:
      break;
  }
  return kSocketUnknown;
}

std::string_view SocketErrorText(std::int32_t code) {
  if (auto own = OwnCodeText(code)) return *own;
  for (const auto& [winsock, text] : kWinsockTexts) {
    if (winsock == code) return text;
  }
  return kUnknownText;
}

void ReportSocketError(const HttpExchange& exchange, std::int32_t code) {
  exchange.Post(SocketErrorText(code), MessageKind::Error);
}

}  // namespace downlib
