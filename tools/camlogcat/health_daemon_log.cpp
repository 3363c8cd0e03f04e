// cameralogd's events as camlogcat reads them: the records of its events file, and the
// lines of its log (its stderr) for a daemon that wrote no events file.
#include <errno.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "health.h"
#include "kesu/camera_log_files.h"
#include "kesu/daemon_events.h"

namespace camlogcat {

namespace {

// substr() clamps, so a text shorter than the prefix is simply not a match.
bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// The number after `word` in `text` ("pid 42" -> 42), or 0.
uint64_t numberAfter(std::string_view text, std::string_view word) {
    // The first occurrence counts, so callers pass enough of the wording around the number to pick
    // the right one.
    const size_t at = text.find(word);
    if (at == std::string_view::npos) return 0;
    // Twenty characters hold the longest 64-bit number. The copy gives strtoull() the terminator
    // that a view lacks; it stops by itself at the first character after the digits.
    const std::string digits(text.substr(at + word.size(), 20));
    return strtoull(digits.c_str(), nullptr, 10);
}

// "<dir>/<name>: <why>; <rest>" with `rest` known: the piece's name and the why. False
// when the name is not a camera log file's.
bool parsePieceAndWhy(std::string_view body, std::string_view rest, DaemonEvent* out) {
    // The length is tested first, as the subtraction would wrap round for a body shorter than its
    // expected ending.
    if (body.size() < rest.size() || body.substr(body.size() - rest.size()) != rest) return false;
    body.remove_suffix(rest.size());
    // The last match is taken, so a folder whose own name starts with "cameralog-" is not mistaken
    // for the piece. The colon is then looked for only after it, which keeps a ": " in the
    // folder's path out of the way.
    const size_t slash = body.rfind("/cameralog-");
    if (slash == std::string_view::npos) return false;
    const size_t colon = body.find(": ", slash);
    if (colon == std::string_view::npos) return false;
    const std::string name(body.substr(slash + 1, colon - slash - 1));
    kesu::CameraLogFileName file;
    // *out is written only after the name has parsed, so a failure leaves the event as it was.
    if (!kesu::parseCameraLogFileName(name.c_str(), &file)) return false;
    out->pid = static_cast<int>(file.pid);
    out->file = name;
    out->detail = std::string(body.substr(colon + 2));
    return true;
}

// "folder limit L bytes, <when>: removed N piece(s), B bytes, oldest first: <which>".
bool parseRemoval(std::string_view text, DaemonEvent* out) {
    static constexpr std::string_view kHead = "folder limit ";
    // The search starts after the head. For "folder limit 900 bytes, at start: removed 3 piece(s),
    // 50 bytes, oldest first: pid 7 pieces 0-2" the parts below come out as "at start", 3, 50 and
    // the list from "pid 7" on.
    const size_t comma = text.find(", ", kHead.size());
    const size_t removed = text.find(": removed ");
    const size_t which = text.find(", oldest first: ");
    // The three marks must also stand in this order: the length of the middle part is a difference
    // of their positions and would wrap otherwise.
    if (comma == std::string_view::npos || removed == std::string_view::npos ||
        which == std::string_view::npos || comma > removed || removed > which) {
        return false;
    }
    out->detail = std::string(text.substr(comma + 2, removed - comma - 2));
    out->pieces = numberAfter(text, ": removed ");
    out->bytes = numberAfter(text, "piece(s), ");
    // 16 is the length of ", oldest first: ".
    std::string_view list = text.substr(which + 16);
    static constexpr std::string_view kMore = " and ";
    // The tail about unnamed processes is cut off before the list is split, or it would stay
    // attached to the last entry.
    const size_t more = list.find(kMore);
    if (more != std::string_view::npos) {
        out->unnamed = numberAfter(list.substr(more), kMore);
        list = list.substr(0, more);
    }
    // "pid P pieces a-b (n), pid Q piece c"
    while (!list.empty()) {
        // The last entry has no comma after it: find() then gives npos, and the two min() calls
        // keep both the entry and the step past it within the list.
        const size_t end = std::min(list.find(", "), list.size());
        const std::string_view entry = list.substr(0, end);
        list.remove_prefix(std::min(end + 2, list.size()));
        if (!startsWith(entry, "pid ")) continue;
        DaemonEvent::Removed r;
        r.pid = static_cast<int>(numberAfter(entry, "pid "));
        // Position 4 is just after "pid ", so this finds the space that ends the number. What
        // follows it, such as "pieces 0-2", is kept as the description.
        const size_t space = entry.find(' ', 4);
        if (r.pid <= 0 || space == std::string_view::npos) continue;
        r.which = std::string(entry.substr(space + 1));
        // A count in brackets wins over the range: "pieces 0-5 (3)" is 3 pieces, not 6.
        const size_t open = entry.find(" (");
        if (open != std::string_view::npos) {
            r.pieces = numberAfter(entry, " (");
        } else if (startsWith(r.which, "pieces ")) {
            const uint64_t first = numberAfter(r.which, "pieces ");
            const uint64_t last = numberAfter(r.which, "-");
            // Both ends count, so 0-2 gives 3. A range that runs backwards gives 0 instead of a
            // wrapped number.
            r.pieces = last >= first ? last - first + 1 : 0;
        } else {
            r.pieces = 1;
        }
        out->removed.push_back(std::move(r));
    }
    return true;
}

}  // namespace

// True means only that the line is cameralogd's: one in none of the known forms comes back as
// kOther with its text, and the caller has to drop it. *out is reset once the lead is found, even
// if the line is then turned down for what stands before it.
bool parseDaemonEvent(std::string_view line, Micros reference, DaemonEvent* out) {
    static constexpr std::string_view kLead = "cameralogd: ";
    const size_t lead = line.find(kLead);
    if (lead == std::string_view::npos) return false;
    *out = DaemonEvent();
    if (lead > 0) {
        // A time in front: of the camera log's form, or of the main log's.
        const std::string_view stamp = line.substr(0, lead);
        bool needsYear = false;
        MainStamp main;
        std::string_view trimmed = stamp;
        // Takes off the separator between the time and the lead, so that the time rule gets the
        // bare stamp.
        while (!trimmed.empty() && (trimmed.back() == ' ' || trimmed.back() == ':'))
            trimmed.remove_suffix(1);
        if (parseTimeRule(trimmed, &needsYear, &out->time, &main)) {
            // A main-log stamp has no year; it gets the one that puts it nearest the reference
            // time.
            if (needsYear) out->time = YearResolver(reference).resolve(main);
            out->hasTime = true;
        } else {
            // Anything but a time in front means that the lead is only quoted in some other line.
            return false;
        }
    }
    const std::string_view text = line.substr(lead + kLead.size());
    out->text = std::string(text);
    using Kind = DaemonEvent::Kind;
    // The tests below run in order and the first match wins. Several forms start with "pid ", so
    // those are told apart by wording further on in the line.
    if (text == "ready") {
        out->kind = Kind::kStart;
    } else if (startsWith(text, "SIGTERM: saved") || startsWith(text, "SIGINT: saved") ||
               startsWith(text, "folder lost: saved") || startsWith(text, "failed: saved")) {
        out->kind = Kind::kStop;
    } else if (startsWith(text, "pid ") &&
               text.find("handed back a buffer of an earlier run") != std::string_view::npos) {
        out->kind = Kind::kHandOver;
        out->pid = static_cast<int>(numberAfter(text, "pid "));
        out->bytes = numberAfter(text, "from byte ");
    } else if (startsWith(text, "refused a hand-back")) {
        out->kind = Kind::kRefused;
        out->pid = static_cast<int>(numberAfter(text, "from pid "));
        const size_t why = text.find(": ");
        if (why != std::string_view::npos) out->detail = std::string(text.substr(why + 2));
        // The whole reason must equal the constant; other wording leaves the event an ordinary
        // refusal.
        out->saved = out->detail == kSavedAlreadyWhy;
    } else if (startsWith(text, "refused ") &&
               text.find(" more hand-back(s) from pid ") != std::string_view::npos) {
        // The daemon's summary of an episode of refusals after its first line.
        out->kind = Kind::kRefused;
        out->count = numberAfter(text, "refused ");
        out->pid = static_cast<int>(numberAfter(text, "from pid "));
        // The space before the bracket matters: it skips the "(s)" of "hand-back(s)". The closing
        // mark is searched from the end, so a reason with brackets of its own stays whole.
        const size_t open = text.find(" (");
        const size_t close = text.rfind(") in the last ");
        if (open != std::string_view::npos && close != std::string_view::npos && close > open)
            out->detail = std::string(text.substr(open + 2, close - open - 2));
        out->saved = out->detail == kSavedAlreadyWhy;
    } else if (startsWith(text, "pid ") &&
               text.find(" more offered buffer(s) could not be saved") != std::string_view::npos) {
        out->kind = Kind::kNotSaved;
        out->pid = static_cast<int>(numberAfter(text, "pid "));
        // The number after the first ": " is the count here, as in "pid 42: 3 more offered
        // buffer(s) ...". The single form further down keeps the default count of 1.
        out->count = numberAfter(text, ": ");
    } else if (startsWith(text, "folder limit ")) {
        // When the details do not parse, the kind stays kOther and readDaemonLog() drops the line.
        // The two file forms below work the same way.
        if (parseRemoval(text, out)) out->kind = Kind::kRemoved;
    } else if (startsWith(text, "the last run handed out")) {
        out->kind = Kind::kEarlierParts;
    } else if (startsWith(text, "pid ") &&
               text.find(" could not be saved; answered so that the process keeps it") !=
                       std::string_view::npos) {
        out->kind = Kind::kNotSaved;
        out->pid = static_cast<int>(numberAfter(text, "pid "));
    } else if (startsWith(text, "pid ") &&
               text.find(" bytes of a finished buffer could not be written and are lost") !=
                       std::string_view::npos) {
        out->kind = Kind::kLost;
        out->pid = static_cast<int>(numberAfter(text, "pid "));
        out->bytes = numberAfter(text, ": ");
    } else if (startsWith(text, "refusing ")) {
        // 9 is the length of "refusing ", as 13 is that of "cannot write " below.
        if (parsePieceAndWhy(text.substr(9), "; its process's text goes on in a fresh piece",
                             out)) {
            out->kind = Kind::kRefusedFile;
        }
    } else if (startsWith(text, "cannot write ")) {
        if (parsePieceAndWhy(text.substr(13), "; text is kept unsaved until writing works again",
                             out)) {
            out->kind = Kind::kCannotWrite;
        }
    }
    return true;
}

namespace {

// A record's time field as a time; false when missing or malformed.
bool recordTime(const kesu::EventRecord& record, const char* key, Micros* out) {
    std::string value;
    if (!record.text(key, &value)) return false;
    bool needsYear = false;
    MainStamp stamp;
    // A time that lacks its year is turned down: there is no reference time here to complete it
    // from.
    return parseTimeRule(kesu::cameraTimeOfEvent(value), &needsYear, out, &stamp) && !needsYear;
}

// Unlike recordTime(), this does not tell its caller whether the key was there.
std::string field(const kesu::EventRecord& record, const char* key) {
    std::string value;
    record.text(key, &value);
    return value;
}

// Each kind of record of the events file, and the event it is.
struct RecordKind {
    const char* record;
    DaemonEvent::Kind kind;
};
// Joins the record names to the kinds that the log's lines give too, so that the report treats
// both sources alike. A record whose name has no row stays kOther and is skipped by
// readEventsFiles(), so a new kind of record needs a row here.
constexpr RecordKind kRecordKinds[] = {
        {kesu::event::kStart, DaemonEvent::Kind::kStart},
        {kesu::event::kStop, DaemonEvent::Kind::kStop},
        {kesu::event::kHeldAtStart, DaemonEvent::Kind::kEarlierParts},
        {kesu::event::kHolderGone, DaemonEvent::Kind::kHolderGone},
        {kesu::event::kAdopted, DaemonEvent::Kind::kHandOver},
        {kesu::event::kRefused, DaemonEvent::Kind::kRefused},
        {kesu::event::kNotSaved, DaemonEvent::Kind::kNotSaved},
        {kesu::event::kNoBuffer, DaemonEvent::Kind::kNoBuffer},
        {kesu::event::kLost, DaemonEvent::Kind::kLost},
        {kesu::event::kRemoved, DaemonEvent::Kind::kRemoved},
        {kesu::event::kCut, DaemonEvent::Kind::kCut},
        {kesu::event::kWriteFailed, DaemonEvent::Kind::kCannotWrite},
        {kesu::event::kWritingAgain, DaemonEvent::Kind::kWritingAgain},
        {kesu::event::kRefusedFile, DaemonEvent::Kind::kRefusedFile},
        {kesu::event::kNoDescriptors, DaemonEvent::Kind::kNoDescriptors},
        {kesu::event::kEventsLost, DaemonEvent::Kind::kEventsLost},
};

}  // namespace

bool parseEventsFileLine(std::string_view line, DaemonEvent* out) {
    kesu::EventRecord record;
    // *out is left alone for a line that does not parse, and reset for one that does.
    if (!kesu::parseEventRecord(line, &record)) return false;
    *out = DaemonEvent();
    DaemonEvent& e = *out;
    e.fromRecord = true;
    e.hasTime = recordTime(record, kesu::event::kTime, &e.time);
    e.run = field(record, kesu::event::kRun);
    e.pid = static_cast<int>(record.numberOr(kesu::event::kPid, 0));
    // A record without a count stands for one event.
    e.count = record.numberOr(kesu::event::kCount, 1);
    e.bytes = record.numberOr(kesu::event::kBytes, 0);
    e.detail = field(record, kesu::event::kWhy);
    e.saved = record.numberOr(kesu::event::kSaved, 0) == 1;
    e.hasLines = record.number(kesu::event::kLines, &e.lines);
    // A span needs both ends; with only one of them readable it counts as absent.
    e.hasSpan = recordTime(record, kesu::event::kFirst, &e.first) &&
                recordTime(record, kesu::event::kLast, &e.last);
    uint64_t piece = 0;
    // Piece numbers start at 0, so a separate flag tells piece 0 from no piece.
    const bool hasPiece = record.number(kesu::event::kPiece, &piece);
    if (hasPiece && e.pid > 0)
        e.file = kesu::cameraLogFileName(e.pid, static_cast<uint32_t>(piece));
    using Kind = DaemonEvent::Kind;
    const std::string& kind = record.kind();
    for (const RecordKind& known : kRecordKinds) {
        if (kind == known.record) e.kind = known.kind;
    }
    switch (e.kind) {
        case Kind::kStart:
            e.text = "start: pid " + std::to_string(e.pid) + ", folder limit " +
                     field(record, kesu::event::kMaxBytes) + " bytes, buffers of " +
                     field(record, kesu::event::kBufferSize) + " bytes";
            // Cleared after the text has used it: Health::print() lists every pid that an event
            // names as a camera process, and the daemon is not one.
            e.pid = 0;  // the daemon's own
            e.bytes = record.numberOr(kesu::event::kBufferSize, 0);
            break;
        case Kind::kStop:
            e.text = "stop (" + e.detail + "): saved " + field(record, kesu::event::kBuffers) +
                     " held buffer(s), " + std::to_string(e.bytes) + " bytes in the folder";
            break;
        case Kind::kEarlierParts:
            e.text = "the last run handed out " + std::to_string(e.count) +
                     " buffer(s) still held; their hand-backs save the rest";
            break;
        case Kind::kHolderGone:
        case Kind::kHandOver:
            // For these two kinds, bytes is the position that saving goes on from, as
            // parseDaemonEvent() sets it for a hand-over, and not an amount.
            e.bytes = record.numberOr(kesu::event::kFrom, 0);
            break;
        // A record tells of one piece. It is put in the same shape as a folder limit line with one
        // entry, so that code reading `removed` need not know the source.
        case Kind::kRemoved: {
            e.pieces = 1;
            DaemonEvent::Removed r;
            r.pid = e.pid;
            r.pieces = 1;
            r.piece = hasPiece ? static_cast<int64_t>(piece) : -1;
            r.which = "piece " + std::to_string(piece);
            r.hasLines = e.hasLines;
            r.lines = e.lines;
            r.hasSpan = e.hasSpan;
            r.first = e.first;
            r.last = e.last;
            e.removed.push_back(r);
            // The process is named in `removed` from here on; r.pid has to be copied before this.
            e.pid = 0;
            break;
        }
        case Kind::kEventsLost:
            e.text = std::to_string(e.count) + " event(s) could not be recorded";
            break;
        default:
            break;
    }
    return true;
}

bool Health::readEventsFiles(const std::string& dir, std::string* error) {
    // The rotated file holds the earlier records, so reading it first keeps mRecords in the order
    // they were written.
    for (const char* name : {kesu::kOldEventsFileName, kesu::kEventsFileName}) {
        const std::string path = dir + "/" + name;
        std::ifstream in(path);
        if (!in) {
            // A file that does not exist is normal, as either may be absent; other failures to
            // open are reported. Records already read from the first file stay.
            if (errno == ENOENT) continue;
            *error = path + ": " + strerror(errno);
            return false;
        }
        // From here on events() gives the records and ignores the daemon's log, even if this file
        // turns out to hold no usable record.
        mEventsFiles.push_back(path);
        for (std::string line; std::getline(in, line);) {
            DaemonEvent event;
            // Lines that are not records, and kinds without a row in kRecordKinds, are passed over
            // without an error.
            if (!parseEventsFileLine(line, &event) || event.kind == DaemonEvent::Kind::kOther)
                continue;
            mRecords.push_back(std::move(event));
        }
    }
    return true;
}

// The caller named this file, so a missing one is an error here, unlike in readEventsFiles(). The
// events go to a list of their own, and events() chooses between the two when asked, so the two
// readers may be called in either order.
bool Health::readDaemonLog(const std::string& path, Micros reference, std::string* error) {
    std::ifstream in(path);
    if (!in) {
        *error = path + ": " + strerror(errno);
        return false;
    }
    mDaemonLogs.push_back(path);
    for (std::string line; std::getline(in, line);) {
        if (line.size() > kMaxLineBytes) line.resize(kMaxLineBytes);
        DaemonEvent event;
        // The daemon's other messages parse as kOther and are not kept.
        if (parseDaemonEvent(line, reference, &event) && event.kind != DaemonEvent::Kind::kOther) {
            mLogEvents.push_back(std::move(event));
        }
    }
    return true;
}

}  // namespace camlogcat
