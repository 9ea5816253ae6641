// How a background task ended, as pool_job::ended() is told.
#pragma once

#include <cstdint>
#include <exception>

namespace sizewalk::runtime {

struct task_outcome {
  enum class kind : std::uint8_t { completed, abnormal, cancelled };

  kind how = kind::completed;
  // For abnormal ends: the text when the task threw a string literal (a
  // plain constant text), else null and `payload` holds what it threw.
  const char* constant_text = nullptr;
  std::exception_ptr payload;
};

}  // namespace sizewalk::runtime
