// Reads typed values from a fuzzer's byte stream; past the end every read
// gives zeros.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

class FuzzInput {
  public:
    FuzzInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool empty() const { return pos_ >= size_; }
    template <typename T>
    T take() {
        T v{};
        const size_t n = size_ - pos_ < sizeof(T) ? size_ - pos_ : sizeof(T);
        if (n > 0) std::memcpy(&v, data_ + pos_, n);
        pos_ += n;
        return v;
    }
    uint8_t byte() { return take<uint8_t>(); }
    // Fills n bytes, zeros past the end.
    void fill(void* out, size_t n) {
        const size_t have = size_ - pos_ < n ? size_ - pos_ : n;
        if (have > 0) std::memcpy(out, data_ + pos_, have);
        std::memset(static_cast<uint8_t*>(out) + have, 0, n - have);
        pos_ += have;
    }

  private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

// Stops the run with a message when an invariant fails.
#define FUZZ_CHECK(cond)                                                              \
    do {                                                                              \
        if (!(cond)) {                                                                \
            std::fprintf(stderr, "invariant failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
            std::abort();                                                             \
        }                                                                             \
    } while (0)
