#pragma once
// Handing freed heap back to the system. A scan frees hundreds of megabytes at its end, spread over
// the allocator arenas of its walker and commit threads; left to itself the allocator keeps such
// memory for later use, and the window would sit on it while idle.

namespace bytegarden {

// Makes the allocator give memory back as it is freed: the free top of a thread's arena beyond a
// megabyte is returned at once, and the thresholds stay where they are set (the allocator would
// otherwise raise them after each large block it frees, up to tens of megabytes an arena). Call it
// once at start-up, before any thread is made.
void returnFreedMemoryPromptly() noexcept;

// Returns every whole free page of every arena to the system. Walks the whole heap: call it once
// a large piece of work has ended, on a worker thread, never in a loop.
void returnFreedMemory() noexcept;

} // namespace bytegarden
