// LoopStep: one step of a cloud connector background loop (a pass, an item,
// a task), so that a library below it that throws cannot end the process:
// the failure is logged with the loop's name and the loop goes on.
#pragma once

#include <glog/logging.h>

#include <exception>
#include <string_view>

#include "absl/strings/str_format.h"
#include "controller/cloudconnector/texts.h"

namespace kuv::controller::cloudconnector {

// Runs step; false when it threw (logged).
template <class Step>
bool LoopStep(std::string_view loop, Step&& step) {
  try {
    step();
    return true;
  } catch (const std::exception& e) {
    LOG(ERROR) << absl::StrFormat(kLoopStepFailed, loop, e.what());
    return false;
  }
}

}  // namespace kuv::controller::cloudconnector
