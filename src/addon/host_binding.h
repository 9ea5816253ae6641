// The binding of this module to its host's Node-API functions.
//
// On Linux the dynamic linker resolves every napi_* call against the host
// process when the module is loaded, and -z nodelete keeps the module loaded;
// there is nothing left to do. A Windows module has no such binding to the
// executable that loads it, so there every Node-API function the module calls
// is defined by the module itself as a forwarder through a table that
// bind_to_host fills.
#pragma once

namespace sizewalk::addon {

#if defined(_WIN32)
// Looks up each Node-API function the module calls by name in the host's
// main executable module, anew at every registration. One that is missing is
// no failure: it is replaced by a fallback that writes "Node-API symbol
// <name> has not been loaded" and a line break to standard error each time it
// is called, and returns napi_ok without doing anything else. Until the first
// call every entry is that fallback.
//
// Also pins the module in the process: the pool's detached threads run its
// code until the process ends, whatever environment unloads it.
//
// Called on the JavaScript thread of a registering environment, first thing;
// other threads may be calling through the table meanwhile.
void bind_to_host() noexcept;

// Whether the process is ending and the system has already ended every
// other thread, as Windows does before a pinned module's exit handlers run:
// the pool's workers are gone then, and a lock one of them held stays held.
// Any thread.
[[nodiscard]] bool other_threads_ended() noexcept;
#else
inline void bind_to_host() noexcept {}
// At exit() the other threads still run here.
[[nodiscard]] inline bool other_threads_ended() noexcept { return false; }
#endif

}  // namespace sizewalk::addon
