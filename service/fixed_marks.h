// A small table of marks (pids, tickets) that never allocates: marking runs on the saving
// paths, where a failed allocation must not leave a save half claimed.
#pragma once

#include <array>
#include <cstddef>

namespace cameralogd {

template <typename T, size_t N>
class FixedMarks {
  public:
    static constexpr size_t kMost = N;

    bool empty() const { return mCount == 0; }
    bool full() const { return mCount == N; }

    size_t count(T value) const {
        size_t n = 0;
        for (size_t i = 0; i < mCount; ++i)
            if (mValues[i] == value) ++n;
        return n;
    }

    // False, and nothing marked, when the table is full.
    bool insert(T value) {
        if (mCount == N) return false;
        mValues[mCount++] = value;
        return true;
    }

    // Takes out one mark of the value, if there is one.
    void eraseOne(T value) {
        for (size_t i = 0; i < mCount; ++i) {
            if (mValues[i] != value) continue;
            mValues[i] = mValues[--mCount];
            return;
        }
    }

  private:
    std::array<T, N> mValues{};
    size_t mCount = 0;
};

}  // namespace cameralogd
