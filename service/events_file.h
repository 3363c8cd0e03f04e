// cameralogd's events file (the records of kesu/daemon_events.h): one record per event,
// written by the thread that meets the event as it happens, so that a kill loses none that
// was met before it. A record is one write of one line under a short lock (no sync, no
// wait for anything else); a failed write is counted, said once on stderr, and the count
// goes into an "events-lost" record once a write works again. Recording never fails the
// call that met the event. Past kEventsFileBytes the file is rotated.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include <kesu/daemon_events.h>
#include <kesu/thread_annotations.h>

namespace cameralogd {

class EventsFile {
  public:
    EventsFile() = default;
    EventsFile(const EventsFile&) = delete;
    EventsFile& operator=(const EventsFile&) = delete;
    ~EventsFile();

    // Opens (or creates) the file in `dir`; `run` names this daemon run in every record. A
    // file that cannot be used is said once and its records are counted as lost.
    void open(const std::string& dir, const std::string& run) EXCLUDES(mMutex);
    void write(const kesu::EventRecord& record) EXCLUDES(mMutex);
    // Records that could not be written so far.
    uint64_t lostRecords() const EXCLUDES(mMutex);

  private:
    bool openFileLocked() REQUIRES(mMutex);
    bool rotateLocked() REQUIRES(mMutex);
    bool writeLocked(const std::string& line) REQUIRES(mMutex);
    void failedLocked(const char* what, int error) REQUIRES(mMutex);

    mutable kesu::Mutex mMutex;
    std::string mDir GUARDED_BY(mMutex);
    std::string mRun GUARDED_BY(mMutex);
    int mDirFd GUARDED_BY(mMutex) = -1;
    int mFd GUARDED_BY(mMutex) = -1;
    uint64_t mSize GUARDED_BY(mMutex) = 0;
    uint64_t mSeq GUARDED_BY(mMutex) = 0;
    uint64_t mLost GUARDED_BY(mMutex) = 0;     // not yet said in a record
    uint64_t mLostAll GUARDED_BY(mMutex) = 0;  // since the start
    bool mFailing GUARDED_BY(mMutex) = false;  // said on stderr, not yet working again
};

// The daemon's events file: records before openEventsFile are not kept.
EventsFile& eventsFile();
void openEventsFile(const std::string& dir, const std::string& run);
inline void recordEvent(const kesu::EventRecord& record) {
    eventsFile().write(record);
}

// The time of a camera log line ("YYYY-MM-DD HH:MM:SS.uuuuuu ..."), as an event field; empty
// when the line does not start with one.
std::string lineTimeOf(std::string_view line);

// Whole lines of `text` and the times of its first and last line, added to `record` as
// lines, first and last.
void addLineSpan(kesu::EventRecord* record, std::string_view text);

// A record of `kind` naming the pid and piece of the piece file `name`.
kesu::EventRecord pieceEvent(const char* kind, const std::string& name);

// A fragment of `bytes` cut off the end of `pid`'s piece `piece` (`why`: what tore it).
void recordCut(int64_t pid, uint32_t piece, uint64_t bytes, const char* why);

}  // namespace cameralogd
