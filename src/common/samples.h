// Callers' 16-bit sample buffers at any address. A buffer that does not
// start on a 2-byte boundary (a pointer into a byte stream, say) is copied
// through one on the stack, since reading or writing it as int16_t would be
// undefined (and may fault on ARM); aligned buffers are used in place.
#pragma once

#include <cstdint>
#include <cstring>

namespace ovu {

inline bool samples_aligned(const void* p) {
    return reinterpret_cast<uintptr_t>(p) % alignof(int16_t) == 0;
}

// The samples at p, read where they are when aligned, otherwise copied into
// copy (count samples), which is returned instead.
inline const int16_t* samples_in(const int16_t* p, int16_t* copy, size_t count) {
    if (samples_aligned(p)) return p;
    std::memcpy(copy, static_cast<const void*>(p), count * sizeof(int16_t));
    return copy;
}

}  // namespace ovu
