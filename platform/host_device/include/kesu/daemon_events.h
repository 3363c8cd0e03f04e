// cameralogd's events file: what the service did that decides what the camera log holds,
// written by cameralogd as it happens and read by camlogcat's health view. Its stderr lines
// say the same for people and may change; tools read these records only.
//
// The file is "cameralogd.events" in the camera log folder (it never matches
// "cameralog-*.log", and the folder limit never removes it). Past kEventsFileBytes it is
// renamed to "cameralogd.events.1" (replacing the one before) and a fresh one begins, so
// the two hold at most about twice that. Read the old one first.
//
// One record a line, fields "KEY=VALUE" separated by one blank, always starting with
//   time=2027-01-04T02:41:03.123456 run=RUN seq=N event=KIND
// time: local time of the record, as the camera log's times (a 'T' for the blank); run:
// the daemon run that wrote it; seq: 1, 2, ... within that run (a gap: records lost). A
// VALUE holds no blank: '%', blanks, control bytes and DEL are written as %XX. Times in
// other fields have the form of `time`. A reader skips keys it does not know and lines
// that do not parse.
//
// Kinds, each with its own fields (beyond the four above):
//   start           pid (the daemon's), max_bytes, buffer_size
//   stop            why (SIGTERM, SIGINT, folder-lost, failed), buffers (held buffers
//                   saved at the stop), bytes (in the folder)
//   held-at-start   count: buffers of the last run still held, whose hand-backs save the rest
//   holder-gone     pid, from: a buffer of the last run whose holder ended too; what it
//                   wrote past byte `from` was never saved (unless its library copied it
//                   to the main log)
//   adopted         pid, buffer, from: a buffer of an earlier run handed back, saved from
//                   byte `from`
//   refused         pid, buffer, why, count[, saved]: hand-backs refused; their text is not
//                   saved (the library copies it to the main log). count 1 for the first of
//                   an episode, then one record per summary with the refusals it stands for.
//                   saved=1: the buffer's last hand-back was answered as saved, and that
//                   answer was lost: its text is in the camera log (no loss)
//   not-saved       pid, buffer, count: hand-backs that could not be saved at once; the
//                   process keeps the buffer and offers it again (no loss by itself)
//   no-buffer       pid, why, count: buffer requests refused (the process logs to the
//                   main log meanwhile)
//   lost            pid, bytes, lines, first, last, why: text of a finished buffer that
//                   could not be written and was given up
//   removed         pid, piece, bytes, lines, first, last: a piece removed by the folder
//                   limit, with its lines and the times of its first and last line (lines,
//                   first and last are missing when the piece could not be read first)
//   cut             pid, piece, bytes, why: a fragment cut off the end of a piece (a line
//                   torn by a kill or a short write)
//   write-failed    pid, piece, why: the first failed write of an episode (full disk,
//                   quota, file size limit)
//   writing-again   count: writing works again after `count` failed attempts
//   refused-file    pid, piece, why: a planted file under a piece's name; the text goes on
//                   in a fresh piece
//   no-descriptors  pid, piece: the descriptor table is full; the caller keeps its text
//   events-lost     count: records that could not be written to this file
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kesu {

inline constexpr char kEventsFileName[] = "cameralogd.events";
inline constexpr char kOldEventsFileName[] = "cameralogd.events.1";
// The file is rotated once a record would take it past this.
inline constexpr uint64_t kEventsFileBytes = 256 * 1024;

namespace event {
// Kinds.
inline constexpr char kStart[] = "start";
inline constexpr char kStop[] = "stop";
inline constexpr char kHeldAtStart[] = "held-at-start";
inline constexpr char kHolderGone[] = "holder-gone";
inline constexpr char kAdopted[] = "adopted";
inline constexpr char kRefused[] = "refused";
inline constexpr char kNotSaved[] = "not-saved";
inline constexpr char kNoBuffer[] = "no-buffer";
inline constexpr char kLost[] = "lost";
inline constexpr char kRemoved[] = "removed";
inline constexpr char kCut[] = "cut";
inline constexpr char kWriteFailed[] = "write-failed";
inline constexpr char kWritingAgain[] = "writing-again";
inline constexpr char kRefusedFile[] = "refused-file";
inline constexpr char kNoDescriptors[] = "no-descriptors";
inline constexpr char kEventsLost[] = "events-lost";
// Fields.
inline constexpr char kTime[] = "time";
inline constexpr char kRun[] = "run";
inline constexpr char kSeq[] = "seq";
inline constexpr char kEvent[] = "event";
inline constexpr char kPid[] = "pid";
inline constexpr char kPiece[] = "piece";
inline constexpr char kBuffer[] = "buffer";
inline constexpr char kBytes[] = "bytes";
inline constexpr char kLines[] = "lines";
inline constexpr char kCount[] = "count";
inline constexpr char kFrom[] = "from";
inline constexpr char kFirst[] = "first";
inline constexpr char kLast[] = "last";
inline constexpr char kWhy[] = "why";
inline constexpr char kMaxBytes[] = "max_bytes";
inline constexpr char kBufferSize[] = "buffer_size";
inline constexpr char kBuffers[] = "buffers";
inline constexpr char kSaved[] = "saved";
}  // namespace event

// One record: its kind and its fields in order (time, run and seq among them when read).
class EventRecord {
  public:
    EventRecord() = default;
    explicit EventRecord(std::string kind) : mKind(std::move(kind)) {}

    const std::string& kind() const { return mKind; }
    EventRecord& add(const char* key, std::string_view value);
    EventRecord& add(const char* key, int64_t value);
    EventRecord& addNumber(const char* key, uint64_t value);

    // The value of `key`; false when the record has none.
    bool text(std::string_view key, std::string* value) const;
    // The value of `key` as a number; false when missing or not a number.
    bool number(std::string_view key, uint64_t* value) const;
    uint64_t numberOr(std::string_view key, uint64_t fallback) const;

    const std::vector<std::pair<std::string, std::string>>& fields() const { return mFields; }

  private:
    std::string mKind;
    std::vector<std::pair<std::string, std::string>> mFields;
};

// The line of `record` (with its line feed), its time, run and seq in front.
std::string formatEventRecord(const EventRecord& record, std::string_view time,
                              std::string_view run, uint64_t seq);

// Takes a line (without its line feed) apart; false when it is not a record.
bool parseEventRecord(std::string_view line, EventRecord* out);

// "YYYY-MM-DD HH:MM:SS.uuuuuu" as a field value ("YYYY-MM-DDTHH:MM:SS.uuuuuu"), and back.
std::string eventTime(std::string_view cameraTime);
std::string cameraTimeOfEvent(std::string_view eventTime);

}  // namespace kesu
