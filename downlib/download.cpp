// Placeholder until the task machinery lands.
#include "downlib/download.h"

namespace downlib {

class TaskSlot {};

Download::Download() = default;
Download::~Download() = default;
bool Download::AddTask(const TaskParam&) { return false; }
std::int32_t Download::GetDoneLength() const { return 0; }

}  // namespace downlib
