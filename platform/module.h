// What the library may do about its own code staying mapped. A thread that
// still runs the library's code when the host unloads it would run in
// unmapped memory; these let the device protocol keep it mapped instead.
#pragma once

namespace ostrel::platform {

// Keeps this library loaded until the process ends, whatever the host
// unloads. Takes effect only outside the unload itself (on Linux a request
// made while the library is being unloaded is ignored). Never throws.
void pin_module() noexcept;

// A reference to this library that keeps it loaded while it is held,
// whatever the host unloads; null when none could be had. Taken where the
// unload may not wait for a thread of the library's own, for as long as
// that thread runs. Never throws.
void* hold_module() noexcept;
void release_module(void* hold) noexcept;

// Whether the library's unload may wait for a thread of its own and destroy
// an Asio object that owns a thread. Not on Windows: unload runs under the
// loader lock, which a thread needs to end.
bool join_at_unload() noexcept;

} // namespace ostrel::platform
