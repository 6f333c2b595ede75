#include "downlib/http/socket.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <utility>

#include "downlib/download.h"
#include "downlib/events.h"
#include "downlib/task.h"
#include "downlib/worker.h"
#include "host/socket.h"

namespace downlib {
namespace {

constexpr int kWaitStepMs = 10;

// The Winsock text table, searched in this order.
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
    default:
      return std::nullopt;
  }
}

std::int32_t LastMappedError() { return MapSocketError(host::LastSocketError()); }

bool StopRequested(const Worker* worker) {
  if (worker == nullptr) return false;
  if (worker->runFlag.load() == 0) return true;
  return worker->task != nullptr && worker->task->stopping.load() == 1;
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
  const std::int32_t code = LastMappedError();
  if (code != -10035 && code != -10036) return EndConnect(socket, code);

  for (std::int32_t i = 0; i < waits; ++i) {
    host::SocketReadiness ready = host::WaitForSocket(socket, true, true, kWaitStepMs);
    if (ready.result < 0) return EndConnect(socket, kSocketWaitFailed);
    if (ready.readable || ready.writable) {
      // Ready means finished, not connected: the pending error tells which.
      // A refusal therefore fails here at once instead of at the time-out.
      const int pending = host::PendingSocketError(socket);
      return EndConnect(socket, pending == 0 ? 0 : MapSocketError(pending));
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

std::int32_t ReceiveWithTimeout(SocketHandle socket, Worker* worker, std::int32_t wanted,
                                std::int32_t largestRead, std::int32_t timeoutMs, char* buffer,
                                std::int32_t* readBudget, bool counting, std::int32_t* countSoFar) {
  if (buffer == nullptr) return kSocketNoBuffer;
  std::int32_t remaining = wanted;
  std::int32_t readSize = largestRead > 0 ? largestRead : wanted;
  std::int32_t total = 0;
  std::int32_t idle = 0;
  auto finish = [&](std::int32_t result) {
    if (countSoFar != nullptr) *countSoFar = total;
    return result;
  };
  // Nothing wanted: a read of 0 bytes would look like the peer closing.
  if (remaining <= 0) return finish(0);

  for (;;) {
    host::SocketReadiness ready = host::WaitForSocket(socket, true, false, kWaitStepMs);
    if (ready.result == 0) {
      idle += kWaitStepMs;
      if (idle > timeoutMs) return finish(kSocketReceiveTimedOut);
      if (StopRequested(worker)) return finish(total);
    } else if (ready.result < 0) {
      return finish(kSocketWaitFailed);
    } else if (!ready.readable) {
      return finish(kSocketNotInSet);
    } else {
      readSize = std::min(readSize, remaining);
      const int n = host::ReceiveBytes(socket, buffer + total, readSize);
      if (n == 0) return finish(kSocketClosedByPeer);
      if (n < 0) {
        const std::int32_t code = LastMappedError();
        if (code != -10035) return finish(code);
        // Would block (a non-blocking socket that was ready for nothing):
        // wait again without counting the wait as idle.
      } else {
        total += n;
        if (counting && worker != nullptr && worker->task != nullptr) {
          std::lock_guard<std::mutex> hold(worker->task->progressLock);
          worker->task->doneCounter.fetch_add(n);
          worker->bytesReceived.fetch_add(n);
        }
        if (StopRequested(worker)) return finish(total);
        if (readBudget != nullptr && --*readBudget == 0) return finish(total);
        idle = 0;
        remaining -= n;
      }
    }
    if (remaining <= 0) return finish(total);
  }
}

std::int32_t MapSocketError(std::int32_t winsockError) {
  switch (winsockError) {
    case 10004:
    case 10014:
    case 10022:
    case 10035:
    case 10036:
    case 10038:
    case 10040:
    case 10045:
    case 10050:
    case 10052:
    case 10053:
    case 10054:
    case 10056:
    case 10057:
    case 10058:
    case 10060:
    case 10093:
      return -winsockError;
    default:
      return kSocketUnknown;
  }
}

std::string_view SocketErrorText(std::int32_t code) {
  if (auto own = OwnCodeText(code)) return *own;
  for (const auto& [winsock, text] : kWinsockTexts) {
    if (winsock == code) return text;
  }
  return kUnknownText;
}

void ReportSocketError(Worker& worker, std::int32_t code) {
  if (worker.task == nullptr) return;
  (void)ReportStatus(*worker.task, &worker, SocketErrorText(code), MessageKind::Error);
}

}  // namespace downlib
