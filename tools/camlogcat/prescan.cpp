/*
 * Parses streams on worker threads and passes the lines to the merging thread in blocks. run()
 * fills a block without the lock and queues it in mFull; next() moves it to mCurrent, reads it
 * without the lock and gives the used vector back through mFree. The lines point into the stream's
 * data, which must stay in place meanwhile. The expected order is construction, a merge that reads
 * every queue to its end, finish(), then destruction, which also handles an early stop.
 */
#include "prescan.h"

#include "merge.h"

namespace camlogcat {

namespace {
constexpr size_t kBlockLines = 4096;
// Bounds what waits for the merge: 4 blocks of 4096 lines, 16384 lines per stream, besides the
// block being read.
constexpr size_t kMaxBlocks = 4;
}  // namespace

// The returned pointer holds only until the next call, which may give its block back to the
// worker.
const ScannedLine* ScanQueue::next() {
    if (mPos < mCurrent.size()) return &mCurrent[mPos++];
    kesu::MutexLock hold(mWorker->lock);
    if (!mCurrent.empty()) {
        mFree.push_back(std::move(mCurrent));
        // Leaves the vector surely empty after the move, so that further calls at the end return
        // null again and put nothing more on the free list.
        mCurrent.clear();
    }
    mPos = 0;
    // A loop, because the worker's queues share one condition variable and a wakeup may concern
    // another queue.
    while (mFull.empty() && !mDone)
        hold.wait(mWorker->changed);
    // Tests the blocks, not mDone: blocks may still be queued after the worker is done.
    if (mFull.empty()) return nullptr;
    mCurrent = std::move(mFull.front());
    mFull.pop_front();
    mWorker->changed.notify_all();
    return &mCurrent[mPos++];
}

Prescanner::Prescanner(const std::vector<LineStream*>& streams, int workers) {
    // At least one worker and no more than streams. Streams are dealt out in turn: with 5 streams
    // and 2 workers, the first gets 0, 2 and 4, the second 1 and 3.
    const size_t count =
            std::max<size_t>(1, std::min<size_t>(streams.size(), static_cast<size_t>(workers)));
    for (size_t i = 0; i < count; ++i) {
        mWorkers.push_back(std::make_unique<Worker>());
        mIrregular.push_back(std::make_unique<IrregularLineCounts>());
    }
    for (size_t i = 0; i < streams.size(); ++i) {
        auto queue = std::make_unique<ScanQueue>();
        queue->mWorker = mWorkers[i % count].get();
        queue->mSource = streams[i];
        queue->mWorker->queues.push_back(queue.get());
        mQueues.push_back(std::move(queue));
    }
    // The streams are handed over only now: a worker reads a stream's bytes through a
    // scanner of its own, the merge reads the stream through its queue.
    for (auto& queue : mQueues)
        queue->mSource->attachQueue(queue.get());
    // Threads start last, since run() reads mWorkers, mIrregular and the queue lists without a
    // lock.
    for (auto& worker : mWorkers) {
        Worker* w = worker.get();
        w->thread = std::thread([this, w] { run(w); });
    }
}

Prescanner::~Prescanner() {
    for (auto& worker : mWorkers) {
        {
            // Set under the lock, so that a worker cannot miss it between its test and its wait.
            kesu::MutexLock hold(worker->lock);
            worker->stop = true;
        }
        worker->changed.notify_all();
    }
    // A second loop, so that all workers are told to stop before the first join waits.
    for (auto& worker : mWorkers) {
        if (worker->thread.joinable()) worker->thread.join();
    }
    for (auto& queue : mQueues)
        queue->mSource->attachQueue(nullptr);
}

// Does not set stop: a worker whose queues are full would wait forever, so the merge must have
// read them to the end. A second call would add the counts again.
void Prescanner::finish(IrregularLineCounts* irregular) {
    for (auto& worker : mWorkers) {
        if (worker->thread.joinable()) worker->thread.join();
    }
    for (const auto& d : mIrregular) {
        irregular->foreignLines += d->foreignLines;
        irregular->tornShown += d->tornShown;
        irregular->tornSkipped += d->tornSkipped;
        irregular->cutLines += d->cutLines;
        irregular->gluedLines += d->gluedLines;
        irregular->nulBytes += d->nulBytes;
    }
}

void Prescanner::run(Worker* worker) {
    const size_t index = static_cast<size_t>(
            std::find_if(mWorkers.begin(), mWorkers.end(),
                         [worker](const auto& w) { return w.get() == worker; }) -
            mWorkers.begin());
    IrregularLineCounts* irregular = mIrregular[index].get();
    // One scanner per stream, over the same bytes.
    std::vector<std::unique_ptr<LineStream>> scanners;
    for (ScanQueue* queue : worker->queues) {
        scanners.push_back(std::make_unique<LineStream>(queue->mSource->index(), false));
        scanners.back()->setData(queue->mSource->data(), true);
        scanners.back()->setValid(queue->mSource->valid());
    }
    std::vector<bool> ended(worker->queues.size(), false);
    size_t open = worker->queues.size();
    // A queue of this worker is guarded by the worker's lock, which the analysis sees under
    // another name (queue->mWorker->lock): each use says that it is held.
    kesu::MutexLock hold(worker->lock);
    while (open > 0 && !worker->stop) {
        size_t chosen = worker->queues.size();
        for (size_t i = 0; i < worker->queues.size(); ++i) {
            worker->queues[i]->mWorker->lock.assertHeld();
            // The first queue with room is taken; the limit on blocks is what gives later queues
            // their turn.
            if (!ended[i] && worker->queues[i]->mFull.size() < kMaxBlocks) {
                chosen = i;
                break;
            }
        }
        if (chosen == worker->queues.size()) {
            hold.wait(worker->changed);
            continue;
        }
        ScanQueue* queue = worker->queues[chosen];
        queue->mWorker->lock.assertHeld();
        std::vector<ScannedLine> block;
        if (!queue->mFree.empty()) {
            block = std::move(queue->mFree.back());
            queue->mFree.pop_back();
        }
        // Parsing runs unlocked so that the merge can take blocks meanwhile. The room found
        // remains, as only this worker adds to its queues.
        hold.unlock();
        block.clear();
        block.reserve(kBlockLines);
        LineStream& scanner = *scanners[chosen];
        bool more = true;
        // The size is tested first, since a line read into a full block would be lost. A stream of
        // exactly 4096 lines ends in a second round with an empty block.
        while (block.size() < kBlockLines && (more = scanner.next(irregular))) {
            const LogLine& line = scanner.head();
            block.push_back({line.time, line.raw.data(), static_cast<uint32_t>(line.raw.size()),
                             line.priority, line.cut});
        }
        hold.lock();
        queue->mWorker->lock.assertHeld();
        // next() reads the first line of a block without checking, so an empty one must not be
        // queued.
        if (!block.empty()) queue->mFull.push_back(std::move(block));
        if (!more) {
            queue->mDone = true;
            ended[chosen] = true;
            --open;
        }
        worker->changed.notify_all();
    }
    // Stopped early: the merge must not wait for more.
    for (ScanQueue* queue : worker->queues) {
        queue->mWorker->lock.assertHeld();
        queue->mDone = true;
    }
    worker->changed.notify_all();
}

}  // namespace camlogcat
