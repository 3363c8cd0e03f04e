// Parsing ahead of the merge: worker threads walk the camera log streams of a dump and
// hand their lines, as (time, bytes, priority), to the merging thread in blocks. The merge
// then only compares, copies and writes; a line whose fields a filter or format needs is
// parsed again there.
//
// Each worker serves a fixed set of streams. A stream's queue holds at most kMaxBlocks
// blocks; the worker fills whichever of its queues has room and waits when none has. One
// mutex per worker guards its queues (blocks, free list, done flags) and one condition
// variable wakes both sides: the merge when a block or the end arrives, the worker when a
// block is taken.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <kesu/thread_annotations.h>

#include "log_line.h"

namespace camlogcat {

struct IrregularLineCounts;
class LineStream;

struct ScannedLine {
    Micros time;
    const char* begin;
    uint32_t length;
    char priority;
    bool cut;
};

class ScanQueue;

struct Worker {
    kesu::Mutex lock;
    std::condition_variable changed;
    std::vector<ScanQueue*> queues;  // set before the thread starts
    bool stop GUARDED_BY(lock) = false;
    std::thread thread;
};

class ScanQueue {
  public:
    // The next line, or null at the end; waits for the worker when it is behind.
    const ScannedLine* next();

  private:
    friend class Prescanner;
    Worker* mWorker = nullptr;
    LineStream* mSource = nullptr;
    std::deque<std::vector<ScannedLine>> mFull GUARDED_BY(mWorker->lock);
    std::vector<std::vector<ScannedLine>> mFree GUARDED_BY(mWorker->lock);
    bool mDone GUARDED_BY(mWorker->lock) = false;
    // Merge side only.
    std::vector<ScannedLine> mCurrent;
    size_t mPos = 0;
};

class Prescanner {
  public:
    // Starts `workers` threads over `streams` (camera streams with their data set, read
    // as final). Each stream reads from its queue from then on.
    Prescanner(const std::vector<LineStream*>& streams, int workers);
    Prescanner(const Prescanner&) = delete;
    Prescanner& operator=(const Prescanner&) = delete;
    // Stops the workers and detaches the streams from their queues.
    ~Prescanner();
    // After the merge: waits for the workers and adds what they skipped to `irregular`.
    void finish(IrregularLineCounts* irregular);

  private:
    void run(Worker* worker);

    std::vector<std::unique_ptr<ScanQueue>> mQueues;
    std::vector<std::unique_ptr<Worker>> mWorkers;
    std::vector<std::unique_ptr<IrregularLineCounts>>
            mIrregular;  // one per worker, read after join
};

}  // namespace camlogcat
