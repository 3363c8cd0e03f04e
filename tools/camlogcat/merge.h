// Line streams over the bytes of each source and their k-way merge into one time order.
//
// A stream walks its bytes line by line, in place; the merge keeps the head line of every
// stream in a binary heap ordered by (time, stream index), so lines of equal time come out
// by source order and then by line order. Nothing is allocated per line.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "log_line.h"
#include "main_line.h"
#include "prescan.h"

namespace camlogcat {

// Counts of what was not shown as read, reported at the end: lines skipped, cut or shown
// torn, and padding bytes skipped.
struct IrregularLineCounts {
    uint64_t foreignLines = 0;  // neither camera nor main log lines: skipped
    uint64_t tornShown = 0;     // a last line without its line feed that parses: shown
    uint64_t tornSkipped = 0;   // one that does not parse: skipped
    uint64_t nulBytes = 0;      // NUL padding before a line: skipped
    uint64_t mirrorCopies = 0;  // camera copies of errors shown from the main log
    uint64_t cutLines = 0;      // longer than kMaxLineBytes: shown cut
    uint64_t gluedLines = 0;    // a cut-off line with the next one after it: shown as one
};

class LineStream {
  public:
    // Gives a stream its next bytes when it has read what it holds (a pipe read in
    // pieces): calls setData again and returns true, or false at the end.
    class Supplier {
      public:
        virtual bool supplyMore(LineStream& stream) = 0;

      protected:
        ~Supplier() = default;
    };

    LineStream(int index, bool mainLog) : mIndex(index), mMainLog(mainLog) {}

    int index() const { return mIndex; }
    bool mainLog() const { return mMainLog; }
    // Where the lines come from, for output; empty unless set.
    std::string_view name() const { return mName; }
    void setName(std::string_view name) { mName = name; }
    // A camera log file's writer, by its name (cameralog-<pid>...); 0: none. Its lines
    // carry that pid whatever their pid field says.
    void setFilePid(int pid) { mFilePid = pid; }

    // The bytes to read next. `final`: a tail without a line feed is a torn last line
    // (shown when it parses); otherwise the tail is left unread for more data to complete.
    void setData(std::string_view data, bool final) {
        mData = data;
        mPos = 0;
        mFinal = final;
    }
    // Bytes of the data read so far (all whole lines when not final).
    size_t consumed() const { return mPos; }
    std::string_view data() const { return mData; }
    bool final() const { return mFinal; }
    void setSupplier(Supplier* supplier) { mSupplier = supplier; }
    // Lines parsed so far, over all the data this stream was given.
    uint64_t parsedLines() const { return mParsedLines; }
    // Data that may lose its end while it is read (a mapped file that got shorter): only
    // lines wholly within the first *valid bytes are taken. Null: all of it.
    void setValid(const std::atomic<size_t>* valid) { mValid = valid; }
    const std::atomic<size_t>* valid() const { return mValid; }
    // The head line's bytes are no longer all there (the file was cut under it). `probe`
    // reads a byte of each of its pages, so that a page gone since is noticed now.
    bool headGone(bool probe) const;
    // The data read so far ends inside a line that was shown cut: its rest is skipped.
    bool skippingCutLine() const { return mSkippingCutLine; }

    // Lines come from `queue` (parsed ahead on another thread) instead of the data;
    // null returns to the data. Only camera streams of a final dump.
    void attachQueue(ScanQueue* queue) { mQueue = queue; }
    // Which lines need their pid, tid, tag and text when they come from a queue: all,
    // only errors (for the mirror match), or none (only time, bytes and priority).
    enum class Fields { kAll, kErrors, kNone };
    void setFieldsNeeded(Fields fields) { mFields = fields; }

    // Moves to the next line that parses, counting what it skips. False at the end.
    bool next(IrregularLineCounts* irregular);
    const LogLine& head() const { return mHead; }

    // Main log streams only: where the year of their times is taken from. With a limit
    // (the file's modification time, or now), a time without a year takes the latest year
    // that does not put it past the limit; without one, the year nearest the reference.
    YearResolver& resolver() { return mResolver; }
    void setYearLimit(Micros limit) {
        mYearLimit = limit;
        mHasYearLimit = true;
    }
    // A bugreport: only the lines of its logcat sections are read.
    void setBugreport() { mBugreport = true; }
    bool bugreport() const { return mBugreport; }
    // Every line is text only (-v raw).
    void setRawMainLog() { mParser.setRaw(); }
    const MainLineParser& mainParser() const { return mParser; }
    // Lines of this stream that were skipped as in no layout read.
    uint64_t foreignLines() const { return mForeignLines; }
    bool referenceSet() const { return mReferenceSet; }
    void setReference(Micros reference) {
        mResolver.setReference(reference);
        mReferenceSet = true;
    }

  private:
    bool nextInData(IrregularLineCounts* irregular);
    // The head line of a camera file takes the file's pid.
    void takeFilePid() {
        if (mFilePid <= 0) return;
        mHead.otherPid = mHead.pid != 0 && mHead.pid != mFilePid;
        mHead.pid = mFilePid;
    }
    bool parseMain(std::string_view line);
    bool errorFollowsInSameMilli(const MainStamp& stamp) const;
    size_t validBytes() const { return mValid->load(std::memory_order_relaxed); }

    int mIndex;
    bool mMainLog;
    std::string_view mName;
    std::string_view mData;
    size_t mPos = 0;
    bool mFinal = true;
    LogLine mHead;
    YearResolver mResolver;
    bool mReferenceSet = false;
    int mFilePid = 0;
    MainLineParser mParser;
    bool mHasYearLimit = false;
    Micros mYearLimit = 0;
    Micros mLastMainTime = 0;  // the time a timeless line takes
    bool mBugreport = false;
    bool mInLogcatSection = false;
    uint64_t mForeignLines = 0;
    bool mParserSkipped = false;  // the last main line carried nothing to show
    DateCache mDates;
    ScanQueue* mQueue = nullptr;
    Fields mFields = Fields::kAll;
    Supplier* mSupplier = nullptr;
    // The data starts inside a line that was shown cut: skipped up to its line feed.
    bool mSkippingCutLine = false;
    uint64_t mParsedLines = 0;
    const std::atomic<size_t>* mValid = nullptr;
};

// Merges streams that have their data set. `visit(const LogLine&, const LineStream&)` is
// called for every line in time order. Main log streams get their year reference from the
// earliest head among the camera streams (or `now`) the first time they take part.
template <class Visit>
void mergeStreams(std::vector<LineStream*>& streams, Micros now, IrregularLineCounts* irregular,
                  Visit&& visit);

// Errors mirrored into both logs: the main log's copy is written first, the camera copy
// when the record path has taken the library's lock, which may wait up to 63 s. A camera
// error with the same pid, tid, tag and text as a main log error from the millisecond
// before it back to kMirrorDelay earlier is taken as its copy, so that the line shows
// once; a main log line without a thread id matches a copy of any thread. Copies pair up
// oldest first, so two equal errors still show twice.
constexpr Micros kMirrorDelay = 70 * kMicrosPerSecond;

class MirrorIndex {
  public:
    // `keep`: how long (in the main log's time) an error waits for its copy.
    explicit MirrorIndex(Micros keep) : mKeep(keep < kMirrorDelay ? kMirrorDelay : keep) {}
    void noteMainError(const LogLine& line);
    // True (and the main copy is used up) when `line` is the camera copy of a noted error.
    bool takeCameraCopy(const LogLine& line);

  private:
    // The tid of a main log error without one (logcat's time format): any thread's copy.
    static constexpr int kAnyTid = -1;
    struct Entry {
        int pid;
        int tid;  // or kAnyTid
        std::string tag;
        std::string text;
    };
    Micros mKeep;
    Micros mNewest = 0;
    std::multimap<Micros, Entry> mByMillisecond;  // keyed by time / 1000
};

// ---- implementation of the template ----

namespace detail {
// A heap entry keeps the head's order time beside the stream, so that comparisons stay in the
// heap's own memory.
struct HeapEntry {
    Micros time;
    bool late;  // sortsLate: after the lines of its order time from other sources
    int index;
    LineStream* stream;
};
inline bool before(const HeapEntry& a, const HeapEntry& b) {
    if (a.time != b.time) return a.time < b.time;
    if (a.late != b.late) return b.late;
    return a.index < b.index;
}
inline HeapEntry entryOf(LineStream* stream) {
    return {orderTime(stream->head()), sortsLate(stream->head()), stream->index(), stream};
}
void siftDown(std::vector<HeapEntry>& heap, size_t at);
void makeHeap(std::vector<HeapEntry>& heap);
}  // namespace detail

template <class Visit>
void mergeStreams(std::vector<LineStream*>& streams, Micros now, IrregularLineCounts* irregular,
                  Visit&& visit) {
    std::vector<detail::HeapEntry> heap;
    heap.reserve(streams.size());
    bool anyCamera = false;
    Micros earliest = 0;
    for (LineStream* s : streams) {
        if (s->mainLog() || !s->next(irregular)) continue;
        if (!anyCamera || s->head().time < earliest) earliest = s->head().time;
        anyCamera = true;
        heap.push_back(detail::entryOf(s));
    }
    for (LineStream* s : streams) {
        if (!s->mainLog()) continue;
        if (!s->referenceSet()) s->setReference(anyCamera ? earliest : now);
        if (s->next(irregular)) heap.push_back(detail::entryOf(s));
    }
    detail::makeHeap(heap);
    while (!heap.empty()) {
        detail::HeapEntry& top = heap.front();
        // A line whose file was cut under it while it waited here ends that stream.
        const bool gone = top.stream->headGone(false);
        if (!gone) visit(top.stream->head(), *top.stream);
        if (!gone && top.stream->next(irregular)) {
            top = detail::entryOf(top.stream);
        } else {
            top = heap.back();
            heap.pop_back();
            if (heap.empty()) break;
        }
        detail::siftDown(heap, 0);
    }
}

}  // namespace camlogcat
