// The record path: the filters before the lock, the line prepared in the thread's scratch,
// and the steps under the lock that put it into the mapped buffer.
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include <android/log.h>

#include "LogRedirect.h"
#include "camera_line.h"
#include "camera_log_internal.h"
#include "local_time.h"

using namespace camera_log;

namespace {

constexpr int32_t kRecheckInterval = 1000;

struct TagPrefix {
    const char* text;
    size_t length;
};

// Tags that stay in the main log outside a camera3rd process.
constexpr TagPrefix MAIN_LOG_TAG_PREFIXES[] = {
        {"kcf", 3},
        {"Mtk", 3},
        {"mtk", 3},
        {"CamX", 4},
        {"CAMX", 4},
        {"CHI", 3},
        {"sensor", 6},
        {"ams-tof", 7},
        {"MiniSurfaceFlinger", 18},
        {"libdisplayconfigqti", 19},
        {"vendor.qti", 10},
        {"ChiX", 4},
};

// Tags whose errors go to the main log as well as into the camera log.
constexpr TagPrefix MIRRORED_ERROR_TAG_PREFIXES[] = {
        {"_K_LOG_NETWORK_FACTORY", 22}, {"_K_QNN", 6}, {"neuron", 6}, {"EDEN", 4},
        {"_K_QEL-NodeTaskQueue", 20},
};

// The first bytes of a table's entries, as a 256-bit set: most tags begin with none of
// them and are rejected by one test, before any entry is compared.
struct FirstByteSet {
    uint64_t bits[4];
    bool contains(unsigned char byte) const { return (bits[byte >> 6] >> (byte & 63) & 1) != 0; }
};

template <size_t N>
constexpr FirstByteSet firstBytesOf(const TagPrefix (&table)[N]) {
    FirstByteSet set{};
    for (const TagPrefix& entry : table) {
        const auto byte = static_cast<unsigned char>(entry.text[0]);
        set.bits[byte >> 6] |= uint64_t{1} << (byte & 63);
    }
    return set;
}

// An empty entry would match every tag, which a first-byte set cannot express.
template <size_t N>
constexpr bool noEmptyEntry(const TagPrefix (&table)[N]) {
    for (const TagPrefix& entry : table) {
        if (entry.length == 0 || entry.text[0] == '\0') return false;
    }
    return true;
}
static_assert(noEmptyEntry(MAIN_LOG_TAG_PREFIXES) && noEmptyEntry(MIRRORED_ERROR_TAG_PREFIXES));

constexpr FirstByteSet kMainLogFirstBytes = firstBytesOf(MAIN_LOG_TAG_PREFIXES);
constexpr FirstByteSet kMirroredFirstBytes = firstBytesOf(MIRRORED_ERROR_TAG_PREFIXES);

// A prefix match that stops at the tag's NUL, so it never reads past a short tag.
template <size_t N>
bool matchesTagPrefix(const char* tag, const TagPrefix (&table)[N], const FirstByteSet& first) {
    if (tag == nullptr || !first.contains(static_cast<unsigned char>(tag[0]))) return false;
    for (const TagPrefix& entry : table) {
        if (tag[0] == entry.text[0] && strncmp(tag, entry.text, entry.length) == 0) return true;
    }
    return false;
}

// An error whose tag is mirrored to the main log.
inline bool mirroredError(int priority, const char* tag) {
    return priority == ANDROID_LOG_ERROR &&
           matchesTagPrefix(tag, MIRRORED_ERROR_TAG_PREFIXES, kMirroredFirstBytes);
}

// The process and thread ids are asked of the kernel once: with some C libraries each
// call is a system call, which would cost more than the rest of a line. A forked child
// starts afresh (its one thread is the thread that forked).
std::atomic<pid_t> gProcessId{0};

pid_t processId() {
    pid_t pid = gProcessId.load(std::memory_order_relaxed);
    if (pid == 0) {
        pid = getpid();
        gProcessId.store(pid, std::memory_order_relaxed);
    }
    return pid;
}

thread_local LogRedirect::ThreadScratch tScratch;

// The calling thread's data. A compiler computes a thread-local's address afresh at each
// use, and in a shared object each computation is a call; the empty asm turns the address
// into an opaque value, computed once and kept.
LogRedirect::ThreadScratch& threadScratch() {
    LogRedirect::ThreadScratch* scratch = &tScratch;
    asm("" : "+r"(scratch));
    return *scratch;
}

pid_t threadId(LogRedirect::ThreadScratch& scratch) {
    if (scratch.tid == 0) scratch.tid = gettid();
    return scratch.tid;
}

}  // namespace

namespace camera_log {

LogRedirect::ThreadScratch& callingThreadScratch() {
    return threadScratch();
}

EntryLock::EntryLock(LogRedirect& self) NO_THREAD_SAFETY_ANALYSIS : mSelf(self),
                                                                    mScratch(threadScratch()) {
    ++mScratch.inside;
    ++mScratch.locking;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    mSelf.mLock.lock();
    mSelf.noteLockTakenLocked();
    mPreviousOwner = mSelf.mLockOwnerTid.load(std::memory_order_relaxed);
    mSelf.mLockOwnerTid.store(threadId(mScratch), std::memory_order_relaxed);
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

EntryLock::~EntryLock() NO_THREAD_SAFETY_ANALYSIS {
    std::atomic_signal_fence(std::memory_order_seq_cst);
    mSelf.mLockOwnerTid.store(mPreviousOwner, std::memory_order_relaxed);
    mSelf.mLock.unlock();
    std::atomic_signal_fence(std::memory_order_seq_cst);
    --mScratch.locking;
    --mScratch.inside;
}

void forgetCachedIds() {
    gProcessId.store(0, std::memory_order_relaxed);
    tScratch.tid = 0;
}

}  // namespace camera_log

pid_t LogRedirect::currentThreadId() {
    return threadId(threadScratch());
}

void LogRedirect::setIdsForTesting(pid_t pid, pid_t tid) {
    gProcessId.store(pid, std::memory_order_relaxed);
    tScratch.tid = tid;
}

bool LogRedirect::advanceFrameCount(int32_t& frameCount) {
    const int32_t c = frameCount;
    frameCount = static_cast<int32_t>(static_cast<uint32_t>(c) + 1u);
    return c % kRecheckInterval == 0;
}

bool LogRedirect::advanceFrameCount(std::atomic<uint32_t>& frameCount) {
    // Relaxed: the count only picks the messages that re-check; the re-check itself runs
    // under mLock.
    const auto c = static_cast<int32_t>(frameCount.fetch_add(1, std::memory_order_relaxed));
    return c % kRecheckInterval == 0;
}

void LogRedirect::printLogCamera(const __android_log_message* message) {
    recordMessage(message, false);
}

void LogRedirect::noteServiceLossLocked() {
    if (mpCameraLogSystem == nullptr) mCameraLogStatus.store(-1, std::memory_order_relaxed);
}

namespace {

// A prepared line's fields that come from the message alone: tag, text, their lengths and
// the priority's letter.
inline LogRedirect::PreparedLine messageFields(const __android_log_message* message) {
    LogRedirect::PreparedLine line{};
    line.tag = message->tag != nullptr ? message->tag : "";
    line.text = message->message != nullptr ? message->message : "";
    line.tagLength = strlen(line.tag);
    line.textLength = strlen(line.text);
    line.priorityLetter = camera_line::priorityLetter(message->priority);
    return line;
}

}  // namespace

inline LogRedirect::PreparedLine LogRedirect::prepareLine(const __android_log_message* message,
                                                          ThreadScratch& scratch) {
    PreparedLine line = messageFields(message);

    const pid_t pid = processId();
    const pid_t tid = threadId(scratch);
    if (scratch.idsLength == 0 || scratch.idsPid != pid || scratch.idsTid != tid) {
        scratch.idsLength = camera_line::formatIds(scratch.text, pid, tid);
        scratch.idsPid = pid;
        scratch.idsTid = tid;
    }
    line.scratch = scratch.text;
    line.idsLength = scratch.idsLength;
    const size_t room = ThreadScratch::kSize - scratch.idsLength;
    const uint64_t tail =
            camera_line::formatTail(scratch.text + scratch.idsLength, room, line.priorityLetter,
                                    line.tag, line.tagLength, line.text, line.textLength);
    line.tailLength = tail;
    line.tailInScratch = tail <= room;
    return line;
}

LogRedirect::PreparedLine LogRedirect::prepareNestedLine(const __android_log_message* message,
                                                         char* ids) {
    PreparedLine line = messageFields(message);
    line.idsLength = camera_line::formatIds(ids, processId(), threadId(threadScratch()));
    line.scratch = ids;
    line.tailLength = camera_line::tailLength(line.tagLength, line.textLength);
    line.tailInScratch = false;
    return line;
}

LogRedirect::PreparedLine LogRedirect::prepareLineForTesting(const __android_log_message* message,
                                                             ThreadScratch& scratch) {
    return prepareLine(message, scratch);
}

// Inlined into its one caller, recordMessage: the call with its register saves and the
// prepared line read back from memory cost more than the steps themselves.
__attribute__((always_inline)) inline LogRedirect::Outcome LogRedirect::recordLocked(
        const PreparedLine& line, bool recheck, bool nested) {
    if (recheck && !nested) {
        const int status = checkCameraLogSystemLocked(false) ? getCameraLogProperty() : -1;
        mCameraLogStatus.store(status, std::memory_order_relaxed);
        if (statusIsOff(status)) return Outcome::kOff;
    }

    // A mapped buffer takes the line whatever became of the connection since.
    const bool usable = mBufferAcquired && mCameraLogBuffer.size >= 1 &&
                        mappedDataLocked() != nullptr && mHeld.takesLines();
    // A message nested in another on this thread (a signal handler's) makes no service
    // call: the thread may be anywhere in the C library, its allocator included.
    if (!usable && (nested || !getCameraLogBufferLocked())) {
        noteServiceLossLocked();
        return Outcome::kNotRecorded;
    }

    // The room the line needs, in 64 bits so that no text length can overflow it.
    const uint64_t need = uint64_t{line.tagLength} + line.textLength + camera_line::kMinimumWidth +
                          (line.idsLength - camera_line::kMinimumIdsWidth);

    int32_t offset = mOffset.load(std::memory_order_relaxed);
    if (offset >= 1 && uint64_t(offset) + need >= uint64_t(mCameraLogBuffer.size)) {
        // A full buffer that cannot be exchanged stays held and takes no more lines; the
        // exchange is tried again at the next re-check, and the lines go to the main log
        // until then, without the lock.
        if (nested) return Outcome::kNotRecorded;
        if (!getCameraLogBufferLocked()) {
            if (mBufferAcquired) closeBufferLocked();
            noteServiceLossLocked();
            return Outcome::kNotRecorded;
        }
        offset = 0;
    }
    const int32_t size = mCameraLogBuffer.size;
    if (uint64_t(size) <= need) return Outcome::kNotRecorded;

    // One reading of the real-time clock gives both the second and the microseconds; the
    // date and time to the second are formatted once a second (and when the zone's offset
    // changes), from the offset cache: no zone lock under mLock.
    struct timeval now {};
    if (gettimeofday(&now, nullptr) != 0) {
        now.tv_sec = time(nullptr);
        now.tv_usec = 0;
    }
    int32_t zoneOffset = 0;
    bool zoneKnown = false;
    if (!cachedZoneOffset(now.tv_sec, &zoneOffset, &zoneKnown)) mZoneStaleSecond = now.tv_sec;
    if (mDateLength == 0 || now.tv_sec != mCachedSecond || zoneOffset != mCachedZoneOffset ||
        zoneKnown != mCachedZoneKnown) {
        mCachedSecond = now.tv_sec;
        mCachedZoneOffset = zoneOffset;
        mCachedZoneKnown = zoneKnown;
        struct tm local {};
        localTimeAt(mCachedSecond, zoneOffset, &local);
        mDateLength = camera_line::formatDateTime(mDateText, zoneKnown ? &local : nullptr);
    }
    const int microsecond = static_cast<int>(now.tv_usec);
    const size_t microLength = camera_line::microsecondsWidth(microsecond);

    const size_t room = static_cast<size_t>(size - offset);
    const uint64_t n = mDateLength + microLength + line.idsLength + line.tailLength;
    if (n >= room) return Outcome::kNotRecorded;
    char* const data = mappedDataLocked();
    char* out = data + offset;
    // The usual width is copied inline, without a call.
    if (mDateLength == camera_line::kDateTimeWidth) {
        memcpy(out, mDateText, camera_line::kDateTimeWidth);
    } else {
        memcpy(out, mDateText, mDateLength);
    }
    out = camera_line::putMicroseconds(out + mDateLength, microsecond);
    if (line.tailInScratch) {
        memcpy(out, line.scratch, line.idsLength + line.tailLength);
    } else {
        // Longer than the scratch: the tail is formatted here, under the lock.
        memcpy(out, line.scratch, line.idsLength);
        camera_line::formatTail(out + line.idsLength, line.tailLength, line.priorityLetter,
                                line.tag, line.tagLength, line.text, line.textLength);
    }
    data[offset + static_cast<int32_t>(n)] = '\0';
    // Release: the line's bytes are complete before a stall dump can see the new offset.
    mOffset.store(offset + static_cast<int32_t>(n), std::memory_order_release);
    return Outcome::kRecorded;
}

void LogRedirect::recordMessage(const __android_log_message* message, bool mainLogWhenOff) {
    // Entry filters: no lock, no allocation.
    if (message == nullptr) return;
    const int priority = message->priority;
    if (priority < logLevel()) return;
    const int32_t status = mCameraLogStatus.load(std::memory_order_relaxed);
    if (statusIsOff(status)) {
        if (mainLogWhenOff) __android_log_logd_logger(message);
        return;
    }
    // The thread's own data, reached once per message.
    ThreadScratch& scratch = threadScratch();
    const int32_t owner = mLockOwnerTid.load(std::memory_order_relaxed);
    if (owner >= 1 && owner == threadId(scratch)) {
        // This thread holds mLock further up its stack: a signal handler interrupted it in a
        // service call, an exchange or a copy, or a callee of the library logs. Taking the
        // lock again would step into state that is half changed, so the message goes to the
        // main log, whose default logger takes no lock.
        __android_log_logd_logger(message);
        return;
    }

    // Main log bypass.
    const char* tag = message->tag;
    if (!mIsCamera3rdProcess && matchesTagPrefix(tag, MAIN_LOG_TAG_PREFIXES, kMainLogFirstBytes)) {
        __android_log_logd_logger(message);
        return;
    }
    if (mCameraLogDisabled) {
        __android_log_logd_logger(message);
        return;
    }
    // Mirrored errors go on to be recorded as well.
    const bool mirrored = mirroredError(priority, tag);
    if (mirrored) __android_log_logd_logger(message);

    // From here on a message ends in the camera log or, when it cannot, in the main log.
    const bool recheck = advanceFrameCount(mFrameCount);
    // Service not available: between re-checks only a mapped buffer is worth the lock.
    // The flag only picks the road (the lock orders the buffer itself), so relaxed is
    // enough; a stale value sends a message to the main log or to the lock, both sound.
    if (status < 1 && !recheck && !mBufferMapped.load(std::memory_order_relaxed)) {
        if (!mirrored) __android_log_logd_logger(message);
        return;
    }

    // A message from a signal handler on a thread that is already inside the library keeps
    // out of the scratch (its ids go on the stack, its tail is formatted under the lock) and
    // never waits for mLock: it tries it once, and not even that while the thread may hold
    // it; otherwise it goes to the main log.
    const bool nested = scratch.inside != 0;
    const bool mayHoldLock = scratch.locking != 0;
    Outcome outcome = Outcome::kNotRecorded;
    time_t staleZoneSecond = -1;
    {
        const InsideMark inside(scratch.inside);
        char nestedIds[camera_line::kMaxIdsWidth];
        const PreparedLine line =
                nested ? prepareNestedLine(message, nestedIds) : prepareLine(message, scratch);
        const InsideMark locking(scratch.locking);
        // A free lock is taken here, without a call; tryLockCameraLog tries once more, then
        // waits.
        if (!mayHoldLock && (mLock.try_lock() || (!nested && tryLockCameraLog()))) {
            noteLockTakenLocked();
            // The fences keep the owner mark around every step under the lock, as a signal
            // handler on this thread sees it.
            mLockOwnerTid.store(scratch.tid, std::memory_order_relaxed);
            std::atomic_signal_fence(std::memory_order_seq_cst);
            outcome = recordLocked(line, recheck, nested);
            staleZoneSecond = mZoneStaleSecond;
            mZoneStaleSecond = -1;
            std::atomic_signal_fence(std::memory_order_seq_cst);
            mLockOwnerTid.store(0, std::memory_order_relaxed);
            mLock.unlock();
        }
    }
    // The zone offset is refreshed outside mLock, and never beneath another message.
    if (staleZoneSecond >= 0 && !nested) refreshZoneOffset(staleZoneSecond);
    if (outcome == Outcome::kRecorded || mirrored) return;
    if (outcome == Outcome::kOff && !mainLogWhenOff) return;
    __android_log_logd_logger(message);
}

namespace camera_log {

bool isMirroredError(int priority, const char* tag) {
    return mirroredError(priority, tag);
}

}  // namespace camera_log
