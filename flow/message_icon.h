// A message's icon as the platform's message box style bits say it, and its
// name for machines.
#pragma once

#include <string_view>

#include "flow/update_observer.h"

namespace flow {

// PF_MB_ICONERROR and its kin (platform/message_box.h).
unsigned StyleOfIcon(MessageIcon icon);

// The icon of a box's style; a style without one reads as Information.
MessageIcon IconOfStyle(unsigned style);

// "error", "question", "warning", "information".
std::string_view IconName(MessageIcon icon);

}  // namespace flow
