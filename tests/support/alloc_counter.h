// Counts heap allocations made by the process while a scope is open. Linked
// only into test programs built without sanitizers, which bring allocators
// of their own.
#pragma once

#include <cstddef>

namespace ovu_test {

// Allocations (malloc, calloc, realloc, aligned forms) since the last reset.
size_t allocation_count();
void reset_allocation_count();

}  // namespace ovu_test
