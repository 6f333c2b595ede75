/*
 * Turns what happens in a task into jobs on its queue and stamps status texts with the local time.
 * Events travel as bare numbers, while a status text is copied into a heap record that the job
 * owns, so the text passed in need not outlive the call. A prepared task bypasses the queue: its
 * callback runs on the calling thread before ReportStatus returns.
 */
#include "downlib/events.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "downlib/scheduler.h"
#include "downlib/task.h"
#include "host/clock.h"

namespace downlib {

// The arguments shift by one place because job.a holds the event code: a, b and c travel in job.b,
// job.c and job.d.
bool PostEvent(Task& task, std::int32_t code, std::intptr_t a, std::int32_t b, std::int32_t c) {
  Job job;
  job.code = kJobEvent;
  job.a = code;
  job.b = a;
  job.c = b;
  job.d = c;
  return task.queue.Post(std::move(job));
}

bool ReportStatus(Task& task, Worker* worker, std::string_view text, std::int32_t kind) {
  std::unique_ptr<StatusMessage> message(new (std::nothrow) StatusMessage);
  if (!message) return false;
  message->kind = kind;
  FormatTimeStamp(message->time);
  // A text of exactly 512 bytes still goes inline, as the array has one more byte for the
  // terminator.
  if (text.size() <= StatusMessage::kInlineText) {
    std::memcpy(message->inlineText, text.data(), text.size());
    message->inlineText[text.size()] = '\0';
  } else {
    message->longText.reset(new (std::nothrow) char[text.size() + 1]);
    if (!message->longText) return false;
    std::memcpy(message->longText.get(), text.data(), text.size());
    message->longText[text.size()] = '\0';
  }

  if (task.Kind() == kKindPrepared) {
    // No queue runs for a prepared task: the text goes straight to the caller.
    if (task.settings.MessageCallback) {
      task.settings.MessageCallback(0, message->time, message->Text(), message->kind, task.Id());
    }
    return true;
  }
  Job job;
  job.code = kJobMessage;
  job.a = reinterpret_cast<std::intptr_t>(worker);
  job.message = std::move(message);
  task.queue.Post(std::move(job));  // a refused job releases its record
  return true;
}

std::string FormatTimeStamp(int year, int month, int day, int hour, int minute, int second) {
  char text[128];
  int used = std::snprintf(text, sizeof text, "%d年%d月%d日", year, month, day);
  if (used < 0) return {};
  const std::size_t at = static_cast<std::size_t>(used);
  // snprintf returns the length the date needed, which can exceed the buffer, so rest is formed
  // only when it lies inside.
  if (at < sizeof text) {
    char* rest = text + at;
    const std::size_t room = sizeof text - at;
    // A zero is dropped only at the end: 10:00:05 gives 10时0分5秒, 10:30:00 gives 10时30分, and
    // midnight leaves the date alone.
    if (second != 0) {
      std::snprintf(rest, room, "%d时%d分%d秒", hour, minute, second);
    } else if (minute != 0) {
      std::snprintf(rest, room, "%d时%d分", hour, minute);
    } else if (hour != 0) {
      std::snprintf(rest, room, "%d时", hour);
    }
  }
  return text;
}

void FormatTimeStamp(char (&buffer)[128]) {
  const host::LocalTime now = host::LocalTimeNow();
  const std::string text =
      FormatTimeStamp(now.year, now.month, now.day, now.hour, now.minute, now.second);
  const std::size_t length = std::min(text.size(), sizeof buffer - 1);
  std::memcpy(buffer, text.data(), length);
  buffer[length] = '\0';
}

}  // namespace downlib
