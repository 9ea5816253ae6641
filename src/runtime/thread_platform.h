// What the pool asks of the operating system besides starting threads:
// naming a thread and counting the logical processors.
#pragma once

#include <pthread.h>

#include <cstddef>

namespace sizewalk::runtime {

// Gives `thread` the name `name`, as the system's thread description where it
// has one (Windows 10 1607 and later; looked up at run time, since older
// systems lack it). Best effort: a name the system refuses is no failure.
// Any thread; `thread` must be running, and on Windows either the calling
// thread or one not yet detached.
void name_thread(pthread_t thread, const char* name) noexcept;

// The logical processors available to the process, at least 1.
[[nodiscard]] std::size_t logical_processor_count() noexcept;

}  // namespace sizewalk::runtime
