#include "Platform/Memory.hpp"

#include <malloc.h>

namespace bytegarden {

void returnFreedMemoryPromptly() noexcept {
    // Setting the trim threshold also fixes the mapping threshold at its default: blocks of
    // 128 KiB and more are mapped on their own and go back whole when freed.
    ::mallopt(M_TRIM_THRESHOLD, 1024 * 1024);
}

void returnFreedMemory() noexcept { ::malloc_trim(0); }

} // namespace bytegarden
