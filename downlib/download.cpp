#include "downlib/download.h"

#include <new>

#include "downlib/events.h"
#include "downlib/task.h"

namespace downlib {

Download::Download() : slot_(std::make_shared<TaskSlot>()) {}

Download::~Download() {
  std::shared_ptr<Task> task;
  {
    host::MutexLock guard(slot_->lock);
    task = slot_->task;
  }
  // The reference held here keeps the task's memory valid while it is
  // stopped, even if its master thread releases it meanwhile.
  if (task && task->state.load() == 1) StopTask(*task);
  host::MutexLock guard(slot_->lock);
  slot_->task.reset();
}

bool Download::AddTask(const TaskParam& param) { return AddTask(param, TransferLimits{}); }

bool Download::AddTask(const TaskParam& param, const TransferLimits& limits) {
  try {
    // Held until the task is in the slot, so that a task ending at once finds
    // itself there when it clears the slot.
    host::MutexLock guard(slot_->lock);
    if (slot_->task) return false;
    std::optional<TaskDescription> description = MakeTaskDescription(param, limits);
    if (!description) return false;
    std::shared_ptr<Task> task = CreateTask(*description, slot_);
    if (!task) return false;
    slot_->task = std::move(task);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

std::int32_t Download::GetDoneLength() const { return Saturated32(GetDoneLength64()); }

std::int64_t Download::GetDoneLength64() const {
  host::MutexLock guard(slot_->lock);
  const Task* task = slot_->task.get();
  if (!task || task->state.load() != 1) return 0;
  return task->doneCounter.load();
}

std::int64_t Download::GetTotalLength64() const {
  host::MutexLock guard(slot_->lock);
  const Task* task = slot_->task.get();
  if (!task || task->state.load() != 1) return -1;
  const std::int64_t total = task->totalSize.load();
  return total > 0 || task->sizeReported.load() != 0 ? total : -1;
}

bool Download::GaveUpAsTooSlow() const {
  host::MutexLock guard(slot_->lock);
  const Task* task = slot_->task.get();
  return task && task->state.load() == 1 && task->gaveUpAsTooSlow.load() != 0;
}

}  // namespace downlib
