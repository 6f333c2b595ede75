// Events and status texts of a task. Workers raise them on their own threads;
// they travel as jobs through the task's queue and reach the caller's
// callbacks on the master thread, one at a time, in posting order. TaskEnded
// and SameNameFile are called directly (see download.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace downlib {

struct Task;
struct Worker;

// One status text on its way from a worker to the Scheduler.
struct StatusMessage {
  static constexpr std::size_t kInlineText = 512;
  std::int32_t kind = 0;
  char time[128] = {};
  char inlineText[kInlineText + 1] = {};
  std::unique_ptr<char[]> longText;  // a text of more than 512 characters
  [[nodiscard]] const char* Text() const { return longText ? longText.get() : inlineText; }
};

// A 64-bit byte count or offset as a 32-bit event or interface value: exact
// below 2 GiB, the largest 32-bit value at and above it (and the smallest for
// what lies below the 32-bit range).
[[nodiscard]] constexpr std::int32_t Saturated32(std::int64_t value) {
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<std::int32_t>(value);
}

// Queues event code with a, b, c for the task. False when the queue refuses.
bool PostEvent(Task& task, std::int32_t code, std::intptr_t a, std::int32_t b, std::int32_t c);

// Builds a time-stamped status record for the worker's task and queues it.
// False only when no memory could be had. worker may be null (reported as 0).
bool ReportStatus(Task& task, Worker* worker, std::string_view text, std::int32_t kind);

// Writes the current local time as "%d年%d月%d日" followed by "%d时%d分%d秒",
// "%d时%d分", "%d时" or nothing, trailing zero parts dropped.
void FormatTimeStamp(char (&buffer)[128]);
// The same for a given broken-down local time (for tests and for the above).
std::string FormatTimeStamp(int year, int month, int day, int hour, int minute, int second);

// The engine's status texts, verbatim. Those with %s and %d are printf formats.
namespace text {
inline constexpr const char* kResolving = "正在解析域名 [%s]";
inline constexpr const char* kResolveFailed = "解析域名 [%s]出错";
inline constexpr const char* kProxyResolving = "正在代理服务器解析域名 [%s]";
inline constexpr const char* kProxyResolveFailed = "解析代理服务器域名 [%s]出错";
inline constexpr const char* kConnecting = "正在连接 [%s:%d]";
inline constexpr const char* kProxyConnecting = "正在连接代理服务器 [%s:%d]";
inline constexpr const char* kConnectTimedOut = "连接 [%s:%d]超时";
inline constexpr const char* kConnectFailed = "连接 [%s:%d]失败";
inline constexpr const char* kProbeConnected = "连接 [%s:%d]成功";
inline constexpr const char* kSegmentConnected = "连接[%s:%d]成功";
inline constexpr const char* kSendFailed = "发送请求失败";
inline constexpr const char* kHeaderTooLong = "HTTP返回头部信息过长";
inline constexpr const char* kRedirectedTo = "重定向到 [%s]";
inline constexpr const char* kRedirectNoLocation = "获得重定向信息错误";
inline constexpr const char* kRedirectFailed = "COOKIE过长或获得重定向信息错误或不支持的协议";
inline constexpr const char* kServerError = "出现错误";
inline constexpr const char* kUnsupportedStatus = "暂时不支持的返回, 返回号[%d]";
inline constexpr const char* kNoFileSize = "无法获得文件大小";
inline constexpr const char* kRetryWait = "等待%d秒后重试";
inline constexpr const char* kCreateFileFailed =
    "创建文件错误，超出最大支持下载长度或磁盘不可写或磁盘没有空间或同名文件已存在";
inline constexpr const char* kSameNameUserRenamed = "发现同名文件, 用户更名为%s";
inline constexpr const char* kSameNameUserGaveUp = "发现同名文件, 用户选择放弃下载";
inline constexpr const char* kSameNameExhausted = "发现同名文件，超过系统自动更名次数";
inline constexpr const char* kSameNameAutoRenamed = "发现同名文件, 系统自动更名为%s";
// Texts of this build's own decisions.
inline constexpr const char* kTooManyRedirects = "重定向次数过多";
inline constexpr const char* kRequestTooLong = "请求头过长";
// Two Content-Length values that differ: the body cannot be delimited.
inline constexpr const char* kLengthConflict = "HTTP返回头部的文件长度不一致";
// A Content-Length that is not a number of digits ("0x186a0", "50000xyz").
inline constexpr const char* kLengthMalformed = "HTTP返回头部的文件长度格式错误";
// A transfer coding other than chunked alone (%s the Transfer-Encoding
// value): its bytes would be stored encoded.
inline constexpr const char* kTransferCodingUnsupported = "暂时不支持的传输编码 [%s]";
// A status line whose code is not exactly three digits ("HTTP/1.1 2000").
inline constexpr const char* kStatusMalformed = "HTTP返回的状态行格式错误";
inline constexpr const char* kProtocolUnsupported = "暂不支持该协议";
// Writing received bytes into the output file failed (the disk full, an I/O error).
inline constexpr const char* kWriteFileFailed = "写入文件错误，磁盘不可写或磁盘没有空间";
inline constexpr const char* kChunkedBodyBroken = "分块传输格式错误";
inline constexpr const char* kChunkedBodyCut = "分块传输的数据不完整, 连接已断开";
inline constexpr const char* kRangesUnsupported = "服务器不支持分段下载, 改用单个连接下载整个文件";
// https: the TLS handshake (with the server's name), the tunnel through a
// proxy, and the refusals. A certificate that does not verify is refused and
// not retried; a handshake that is reset or times out is retried.
inline constexpr const char* kTlsHandshaking = "正在建立安全连接 [%s]";
inline constexpr const char* kTlsEstablished = "安全连接 [%s]成功 (%s)";
inline constexpr const char* kTlsTimedOut = "安全连接 [%s]超时";
inline constexpr const char* kTlsInterrupted = "安全连接 [%s]被中断";
inline constexpr const char* kTlsProtocolFailed = "安全连接 [%s]失败 (%s)";
inline constexpr const char* kTlsUnavailable = "无法建立安全连接 [%s]";
// The server's TCP stream ended without the TLS closing message: a body
// that runs to the close may be cut short, one with a length is asked for
// again from where it stopped.
inline constexpr const char* kTlsTruncated = "安全连接未正常关闭, 数据可能不完整";
inline constexpr const char* kCertificateUntrusted = "服务器证书不受信任 [%s] (%s)";
inline constexpr const char* kCertificateExpired = "服务器证书已过期或尚未生效 [%s] (%s)";
inline constexpr const char* kCertificateWrongName = "服务器证书与主机名不符 [%s] (%s)";
inline constexpr const char* kInsecureRedirect = "拒绝从安全连接重定向到非安全连接 [%s]";
inline constexpr const char* kTunnelOpening = "正在通过代理服务器建立隧道 [%s]";
inline constexpr const char* kTunnelRefused = "代理服务器拒绝建立隧道, 返回号[%d]";
inline constexpr const char* kFileChangedStartOver = "服务器上的文件已改变, 重新开始下载";
inline constexpr const char* kFileChangedAgain = "服务器上的文件再次改变, 下载终止";
// Connections stayed below the low-speed limit, cut after cut, with nothing
// gained between the cuts (TransferLimits).
inline constexpr const char* kTooSlow = "下载速度持续过低, 下载终止";
}  // namespace text

}  // namespace downlib
