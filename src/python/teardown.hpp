// Frees large pipeline results off the caller's thread. A result of a
// million rings is hundreds of thousands of small heap blocks; freeing them
// (and the allocator's tidying after) takes a sizeable share of a call that
// has nothing left to wait for. No Python here.
#pragma once

#include <functional>

#include "polygonizer.hpp"

namespace tessark::python {

// Frees `result` now when it is small, else through hand_over.
void tear_down(PolygonizerResult&& result);

// Runs `free_it` on a thread of its own. At most one runs at a time: a
// second hand-over waits for the first to finish. When no thread can be
// started, `free_it` runs on the caller's thread.
void hand_over(std::function<void()> free_it);

// Returns once what was handed over last has been freed. A call waits here
// before it allocates, so no more memory is held at once than when results
// were freed in place. In a child forked meanwhile it returns at once: the
// parent's thread is not the child's.
void wait_for_teardown();

}  // namespace tessark::python
