// Counts the lines one bench_road run left in text files (the camera log folder or spdlog's
// file): every line of the run's pid with the bench's tag must read
// "processing frame F with exposure T ms and gain G" (see bench_road.cpp), with F counting
// up from 0 on each thread id and T that thread's own index.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kesu::bench {

inline constexpr char kBenchTag[] = "BenchPipeline";

class LineCount {
  public:
    LineCount(pid_t pid, int threads, long lines) : mPid(pid), mThreads(threads), mLines(lines) {}

    // One line without its line feed.
    void addLine(std::string_view line);

    // Lines that came whole, once and in order.
    long counted() const { return mGood; }
    bool complete() const { return mGood == mThreads * mLines; }
    // Empty when every line came whole, once and in order on its thread; otherwise a
    // sentence with the counts of lost (never came), duplicated (a number seen again on its
    // thread) and torn (a line of the run's pid and tag that the run did not write) lines.
    std::string verdict() const;
    // The counts the verdict names.
    long lost() const;
    long duplicated() const { return mDuplicated; }
    long torn() const { return mTorn; }

  private:
    struct Thread {
        long next = 0;      // the frame number expected next
        long skipped = 0;   // frame numbers passed over
        int exposure = -1;  // the thread's index, from its first line
    };

    const pid_t mPid;
    const int mThreads;
    const long mLines;
    std::map<long, Thread> mByTid;
    long mGood = 0, mDuplicated = 0, mTorn = 0;
};

// Reads text files as they grow and remembers, across calls and runs, where each one stopped,
// so that a file the service keeps writing is read once however many runs look at it.
class TextTail {
  public:
    // Hands every complete line the files gained since the last call to `count`; a file that
    // shrank is read again from its start.
    void read(const std::vector<std::string>& paths, LineCount* count);
    // The same with each line handed to `line`.
    void read(const std::vector<std::string>& paths,
              const std::function<void(std::string_view)>& line);
    // Drops what is remembered of a file (after it was removed).
    void forget(const std::string& path) { mOffsets.erase(path); }

  private:
    std::map<std::string, off_t> mOffsets;
};

}  // namespace kesu::bench
