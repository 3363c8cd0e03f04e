#include "merge.h"

#include <algorithm>
#include <cstring>

namespace camlogcat {

namespace {

// Where a whole camera line starts inside `line` at or after `from` (a line cut off when its
// writer was killed mid-write, with the next line written after it), or null. Only colons
// are looked at, so that a line costs a scan for ':' and rarely more.
const char* innerLine(std::string_view line, const char* from) {
    // "YYYY-MM-DD HH:MM:SS.uuuuuu": the first colon is 13 bytes after the line's start.
    constexpr ptrdiff_t kToFirstColon = 13;
    const char* const end = line.data() + line.size();
    for (const char* p = from + kToFirstColon; p < end;) {
        const void* found = memchr(p, ':', static_cast<size_t>(end - p));
        if (found == nullptr) return nullptr;
        const char* colon = static_cast<const char*>(found);
        p = colon + 1;
        if (end - colon < 4 || colon[3] != ':') continue;
        const char* start = colon - kToFirstColon;
        LogLine inner;
        if (parseCameraLine(std::string_view(start, static_cast<size_t>(end - start)), &inner))
            return start;
    }
    return nullptr;
}

}  // namespace

bool LineStream::next(IrregularLineCounts* irregular) {
    if (mQueue != nullptr) {
        const ScannedLine* line = mQueue->next();
        if (line == nullptr) return false;
        const std::string_view raw(line->begin, line->length);
        if (mFields == Fields::kAll || (mFields == Fields::kErrors && line->priority == 'E')) {
            // Parsed once already: it parses again.
            parseCameraLine(raw, &mHead, &mDates);
        } else {
            mHead.raw = raw;
            mHead.time = line->time;
            mHead.priority = line->priority;
            mHead.fromMainLog = false;
            mHead.millisOnly = false;
            mHead.hasTid = true;
            mHead.pid = mHead.tid = 0;
            mHead.tag = mHead.text = std::string_view();
        }
        takeFilePid();
        mHead.cut = line->cut;
        return true;
    }
    for (;;) {
        if (nextInData(irregular)) {
            ++mParsedLines;
            return true;
        }
        if (mSupplier == nullptr || !mSupplier->supplyMore(*this)) return false;
    }
}

bool LineStream::nextInData(IrregularLineCounts* irregular) {
    const char* const base = mData.data();
    const size_t size = mData.size();
    while (mPos < size) {
        if (mSkippingCutLine) {
            const void* found = memchr(base + mPos, '\n', size - mPos);
            if (found == nullptr) {
                mPos = size;
                return false;
            }
            mPos = static_cast<size_t>(static_cast<const char*>(found) - base) + 1;
            mSkippingCutLine = false;
            continue;
        }
        // NUL padding (a zero-filled buffer's unused tail) is skipped up to the next line.
        size_t start = mPos;
        while (start < size && base[start] == '\0' && (mValid == nullptr || start < validBytes()))
            ++start;
        if (mValid != nullptr && start >= validBytes()) {
            // The file got shorter: what follows is gone.
            mPos = size;
            return false;
        }
        irregular->nulBytes += start - mPos;
        mPos = start;
        if (start == size) break;
        const void* found = memchr(base + start, '\n', size - start);
        size_t end;
        bool torn = false;
        bool cut = false;
        if (found != nullptr) {
            end = static_cast<size_t>(static_cast<const char*>(found) - base);
            mPos = end + 1;
        } else if (size - start >= kMaxLineBytes) {
            // Too long to wait for its end: shown cut now, the rest skipped when it comes.
            end = start + kMaxLineBytes;
            mPos = size;
            mSkippingCutLine = true;
            cut = true;
        } else {
            if (!mFinal) return false;  // wait for the rest of the line
            end = size;
            mPos = size;
            torn = true;
        }
        if (end - start > kMaxLineBytes) {
            end = start + kMaxLineBytes;
            cut = true;
        }
        if (mValid != nullptr && end > validBytes()) {
            mPos = size;
            mSkippingCutLine = false;
            return false;
        }
        const std::string_view line(base + start, end - start);
        bool parsed;
        if (mMainLog) {
            if (mBugreport) {
                // "------ SYSTEM LOG (logcat -v threadtime ...) ------" opens a section of
                // log lines; the next "------ " line closes it. The rest is not a log, nor
                // is "------ LOG STATISTICS (logcat -b all -S) ------".
                if (line.substr(0, 7) == "------ ") {
                    mInLogcatSection = line.find("(logcat ") != std::string_view::npos &&
                                       line.find(" -S)") == std::string_view::npos;
                    continue;
                }
                if (!mInLogcatSection) continue;
            }
            if (!parseMain(line)) {
                if (mParserSkipped) continue;
                if (torn) {
                    ++irregular->tornSkipped;
                } else {
                    ++irregular->foreignLines;
                    ++mForeignLines;
                }
                continue;
            }
            parsed = true;
        } else {
            parsed = parseCameraLine(line, &mHead, &mDates);
            // A cut-off line with the next one after it: counted; when the fragment is too
            // short to parse, the whole line after it is what is shown.
            if (parsed && innerLine(line, mHead.text.data()) != nullptr) {
                ++irregular->gluedLines;
            } else if (!parsed && !torn && line.size() > 1) {
                const char* inner = innerLine(line, line.data() + 1);
                if (inner != nullptr) {
                    ++irregular->gluedLines;
                    parsed = parseCameraLine(line.substr(static_cast<size_t>(inner - line.data())),
                                             &mHead, &mDates);
                }
            }
            if (parsed) takeFilePid();
        }
        if (torn) {
            ++(parsed ? irregular->tornShown : irregular->tornSkipped);
        } else if (!parsed && !line.empty()) {
            ++irregular->foreignLines;
            ++mForeignLines;
        }
        if (parsed) {
            mHead.cut = cut;
            if (cut) ++irregular->cutLines;
            return true;
        }
    }
    return false;
}

bool LineStream::parseMain(std::string_view line) {
    MainStamp stamp;
    const MainLineParser::Result result = mParser.parse(line, &mHead, &stamp);
    mParserSkipped = result == MainLineParser::Result::kSkipped;
    if (result != MainLineParser::Result::kLine) return false;
    switch (stamp.kind) {
        case MainStamp::Kind::kNone:
            mHead.time = mLastMainTime;
            mHead.timeless = true;
            return true;
        case MainStamp::Kind::kAbsolute:
            mHead.time = stamp.absolute;
            break;
        case MainStamp::Kind::kCivil:
            mHead.time =
                    mHasYearLimit ? resolveYearBefore(stamp, mYearLimit) : mResolver.resolve(stamp);
            break;
    }
    mLastMainTime = mHead.time;
    if (mHead.millisOnly && mHead.priority != 'E' && mHead.ownLayout)
        mHead.errorFollows = errorFollowsInSameMilli(stamp);
    return true;
}

// Whether an error follows the head in the same millisecond of this file, within a few
// lines: a mirrored error's main copy must not wait behind a line that sorts late.
bool LineStream::errorFollowsInSameMilli(const MainStamp& stamp) const {
    constexpr int kLookAhead = 16;
    size_t at = mPos;
    const size_t limit = mValid != nullptr ? std::min(mData.size(), validBytes()) : mData.size();
    for (int i = 0; i < kLookAhead && at < limit; ++i) {
        const void* found = memchr(mData.data() + at, '\n', limit - at);
        if (found == nullptr) return false;
        const size_t end = static_cast<size_t>(static_cast<const char*>(found) - mData.data());
        const std::string_view next = stripLineDecoration(mData.substr(at, end - at));
        at = end + 1;
        LogLine line;
        MainStamp nextStamp;
        if (!parseTimedMainLine(next, &line, &nextStamp)) return false;
        if (nextStamp.kind != stamp.kind || nextStamp.timeOfDay / 1000 != stamp.timeOfDay / 1000 ||
            nextStamp.day != stamp.day || nextStamp.absolute / 1000 != stamp.absolute / 1000) {
            return false;
        }
        if (line.priority == 'E') return true;
    }
    return false;
}

bool LineStream::headGone(bool probe) const {
    if (mValid == nullptr || mHead.raw.empty()) return false;
    const volatile char* const begin = mHead.raw.data();
    const size_t size = mHead.raw.size();
    constexpr size_t kPage = 4096;
    for (size_t at = 0; probe && at < size; at += kPage)
        (void)begin[at];
    if (probe) (void)begin[size - 1];
    const size_t end = static_cast<size_t>(mHead.raw.data() - mData.data()) + size;
    return end > mValid->load(std::memory_order_relaxed);
}

void MirrorIndex::noteMainError(const LogLine& line) {
    const Micros ms = line.time / 1000;
    if (line.time > mNewest) mNewest = line.time;
    mByMillisecond.emplace(ms, Entry{line.pid, line.hasTid ? line.tid : kAnyTid,
                                     std::string(line.tag), std::string(line.text)});
    // Forget errors that no camera copy can match any more.
    const Micros oldest = (mNewest - mKeep) / 1000;
    while (!mByMillisecond.empty() && mByMillisecond.begin()->first < oldest)
        mByMillisecond.erase(mByMillisecond.begin());
}

bool MirrorIndex::takeCameraCopy(const LogLine& line) {
    if (mByMillisecond.empty()) return false;
    const Micros ms = line.time / 1000;
    for (auto it = mByMillisecond.lower_bound(ms - kMirrorDelay / 1000),
              end = mByMillisecond.upper_bound(ms + 1);
         it != end; ++it) {
        const Entry& e = it->second;
        if (e.pid == line.pid && (e.tid == kAnyTid || e.tid == line.tid) && e.tag == line.tag &&
            e.text == line.text) {
            mByMillisecond.erase(it);
            return true;
        }
    }
    return false;
}

namespace detail {

// Both subtrees below `at` must already be heaps. The entry is held aside while smaller children
// move up, then dropped into the gap.
void siftDown(std::vector<HeapEntry>& heap, size_t at) {
    const size_t n = heap.size();
    const HeapEntry moving = heap[at];
    for (;;) {
        size_t child = 2 * at + 1;
        if (child >= n) break;
        if (child + 1 < n && before(heap[child + 1], heap[child])) ++child;
        if (!before(heap[child], moving)) break;
        heap[at] = heap[child];
        at = child;
    }
    heap[at] = moving;
}

void makeHeap(std::vector<HeapEntry>& heap) {
    // Starts at the last entry that has a child: with 5 entries it sifts 1, then 0. An empty heap
    // skips the loop.
    for (size_t i = heap.size() / 2; i-- > 0;)
        siftDown(heap, i);
}

}  // namespace detail

}  // namespace camlogcat
