#pragma once

#include <string>
#include <vector>

// Resident code of a process that sits idle for hours.
//
// The web engine's library is about 110 MB of machine code. Every process of the engine keeps each
// code page it ever ran mapped, and so counted in its resident memory, although an idle process
// runs little of it. Code pages are clean copies of the library file: dropping them from a
// process's page tables leaves them in the system's page cache (shared, and the first memory the
// kernel takes back when it needs some), and the process faults back in, from that cache, what it
// runs again. Nothing the process holds is lost.
//
// The host drops its own code pages directly. The engine's renderer and zygote run sandboxed, with
// no view of /proc, so they are told with a signal: the engine process that Ambly ships (its own
// copy of Qt's small QtWebEngineProcess program) notes at its start where the code of the
// libraries it was started with lies, and drops it when the signal arrives.
namespace ambly::code_pages {

// The signal the host sends to its engine processes: one of the real-time signals no library in
// these processes uses. Its default action ends the process, so it is only ever sent to processes
// that run Ambly's engine program.
int release_signal();

// In the engine process, first thing in main(): notes the code segments of every library loaded so
// far (they stay mapped for the life of the process: libraries the program was linked with are
// never unloaded) and installs the handler of release_signal(). The handler makes one madvise call
// per segment, which is async-signal-safe and allowed by the engine's sandbox. Segments with text
// relocations (code written at load) are left alone. Returns the number of segments noted.
int release_on_signal();

// In the host: drops the pages of its own executable file mappings that hold no private page
// (none written, none swapped), read from /proc/self/smaps at the time of the call.
void release_own();

// Process ids of the descendants of this process whose executable is `program` (an absolute path;
// compared with each process's /proc/PID/exe after resolving links). Processes that cannot be
// inspected are left out.
std::vector<int> descendants_running(const std::string& program);

// release_own(), then release_signal() to every descendant running `engine_program` (none when it
// is empty). Returns how many were signalled.
int release_all(const std::string& engine_program);

}  // namespace ambly::code_pages
