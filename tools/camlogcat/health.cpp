/*
 * Gathers what the log lines say of each process and prints it as a report that ends in one
 * verdict per process. Lines arrive through add(), which sorts each into one path: camera line,
 * frame or line of a held-text copy, main-log line, or fallen-back line. That sorting depends on
 * earlier lines of the same process, so lines must come in time order, and addPiece() must name a
 * source before its lines arrive. print() changes nothing it has gathered: it joins these counts
 * with the daemon's events and adds up the losses from both.
 */
#include "health.h"

#include <errno.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "kesu/camera_log_files.h"

namespace camlogcat {

namespace {

// Tags that the library keeps in the main log (outside camera3rd processes).
constexpr std::string_view kMainLogPrefixes[] = {"kcf",
                                                 "Mtk",
                                                 "mtk",
                                                 "CamX",
                                                 "CAMX",
                                                 "CHI",
                                                 "sensor",
                                                 "ams-tof",
                                                 "MiniSurfaceFlinger",
                                                 "libdisplayconfigqti",
                                                 "vendor.qti",
                                                 "ChiX"};
// The library's own lines steer the state in Health::add() and are not counted as fallen back.
constexpr std::string_view kLibraryTag = "QELCamLog";
// Spans of fallen-back lines listed one by one per process.
constexpr size_t kListedSpans = 20;

// substr() clamps to the text's length, so a text shorter than the prefix compares unequal instead
// of reading past its end.
bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// Decides whether a line would be in the main log even while its process is redirected. The tags
// match by prefix, so "sensor" also covers a tag such as "sensor_hub".
bool belongsInMainLog(const LogLine& line) {
    if (line.tag == kLibraryTag) return true;
    for (std::string_view prefix : kMainLogPrefixes) {
        if (startsWith(line.tag, prefix)) return true;
    }
    return isMirroredError(line);
}

}  // namespace

std::string healthTime(Micros time) {
    // The form fills exactly 26 characters with no room for a terminator, so the string is built
    // from the array's size and not as a C string.
    char text[26];
    formatCameraTime(time, text);
    return std::string(text, sizeof(text));
}

Health::Process& Health::process(int pid) {
    // Makes an empty record for a pid not met before. Map references stay valid when other pids
    // are added, so add() may hold on to the one it gets.
    return mProcesses[pid];
}

void Health::addPiece(int stream, int pid, uint32_t piece) {
    mPieceOf[stream] = {pid, piece};
    // The piece is entered even if no line of it ever arrives: it then stays at 0 lines and still
    // makes print() show its process. Adding it a second time keeps the counts it has.
    process(pid).pieces.emplace(piece, PieceSeen());
}

void Health::addCamera(Process& p, const LogLine& line, int stream) {
    if (p.cameraLines == 0) p.firstCamera = line.time;
    p.lastCamera = line.time;
    ++p.cameraLines;
    p.otherPidLines += line.otherPid;
    // Only the first sign of redirection turns this on: a camera line with no begin line before it
    // means that the redirection started before what was read. Once a begin line was seen, a
    // camera line that arrives late, after the release line, does not start it again.
    if (!p.redirectSeen) p.redirected = true;
    p.redirectSeen = true;
    p.spanOpen = false;  // a camera line ends a run of fallen-back lines
    const auto piece = mPieceOf.find(stream);
    // The line counts toward the piece only if the piece belongs to the process that the line is
    // counted under. A stream never given to addPiece() is not found here and adds to the
    // process's totals alone.
    if (piece != mPieceOf.end() && piece->second.first == line.pid) {
        PieceSeen& seen = p.pieces[piece->second.second];
        if (seen.lines == 0) seen.first = line.time;
        seen.last = line.time;
        ++seen.lines;
    }
}

void Health::add(const LogLine& line, int stream, CopyRole role) {
    Process& p = process(line.pid);
    if (!line.fromMainLog) {
        addCamera(p, line, stream);
        return;
    }
    // The frame of a copy of held text (the library's lines, counted apart).
    if (role == CopyRole::kStart) {
        // The old value is tested, so the time is taken from the first copy alone while every copy
        // is counted.
        if (p.heldCopyRuns++ == 0) p.firstHeldCopy = line.time;
        // A copy still open ends here: its process ended during it (see held_copies.h).
        if (p.copy.open && missingLines(p.copy) > 0) p.cutCopies.push_back(p.copy);
        // Starts the count afresh from what the frame line announces. If 10 lines are announced
        // and 7 are seen before the next start, missingLines() gives 3 and the old copy goes to
        // cutCopies.
        p.copy = CutCopy{true, announcedLines(line.text), 0, false, line.time};
        return;
    }
    if (role == CopyRole::kEnd) {
        // A copy that reached its end frame is not reported as cut short, whatever its counts:
        // print() looks only at an open one.
        p.copy.open = false;
        return;
    }
    // There is no return at the end of this block: the line goes on below, where it counts as a
    // copied line if it has a role and otherwise as one that belongs in the main log.
    if (line.tag == kLibraryTag) {
        const std::string_view text = line.text;
        if (startsWith(text, "log redirect begin")) {
            p.redirected = true;
            p.redirectSeen = true;
            if (!p.hasRedirectTime) p.firstRedirect = line.time;
            p.hasRedirectTime = true;
        } else if (startsWith(text, "release camera log buffer")) {
            // From here the process writes to the main log as any other does, so its lines there
            // are no longer fallen back. Closing the span makes a later redirection start a new
            // one.
            p.redirected = false;
            p.spanOpen = false;
        } else if (startsWith(text, "ERROR: cameralog locked")) {
            p.stalls.push_back(line.time);
        } else if (startsWith(text, "remoteService null") || startsWith(text, "setup failed") ||
                   startsWith(text, "log redirect failed")) {
            if (p.unreachable == 0) p.firstUnreachable = line.time;
            p.lastUnreachable = line.time;
            ++p.unreachable;
        }
    }
    // Copied lines leave before the fallback test. They were written to the held buffer first, so
    // counting them as fallen back as well would report them twice.
    if (role != CopyRole::kNone) {
        ++p.copy.seen;
        p.copy.last = line.time;
        // Stays set for the rest of the copy, and turns the missing count from an upper bound into
        // an exact one in print().
        if (role == CopyRole::kCopied) p.copy.pastSaved = true;
        ++p.heldCopies;
        if (role == CopyRole::kSaved) ++p.heldAlsoInCamera;
        if (role == CopyRole::kUncompared) ++p.heldUncompared;
        return;
    }
    if (belongsInMainLog(line)) {
        ++p.mainTagLines;
        return;
    }
    // Without a redirection the main log is where the line belongs.
    if (!p.redirected) return;
    // A span runs until a camera line or a release line closes it. Lines with a main-log tag in
    // between neither end it nor count in it. It starts at 0 lines because the code below counts
    // this line too.
    if (!p.spanOpen) {
        p.fallback.push_back(Span{line.time, line.time, 0});
        p.spanOpen = true;
    }
    Span& span = p.fallback.back();
    span.last = line.time;
    ++span.lines;
    ++p.fallbackLines;
}

void Health::print(Output& out, const std::vector<int>& pids) const {
    printService(out);
    // Camera processes: those with camera lines or a redirection, and those the daemon's
    // events name (a process whose files the folder limit removed may have no line left).
    std::map<int, const Process*> shown;
    static const Process kNone;
    for (const auto& [pid, p] : mProcesses) {
        // A process seen only in the main log, with neither a sign of redirection nor a piece, is
        // left out unless an event names it.
        if (p.redirectSeen || !p.pieces.empty()) shown.emplace(pid, &p);
    }
    for (const DaemonEvent& e : events()) {
        // Pid 0 stands for no process. emplace() keeps an entry that is there already, so kNone
        // does not replace a process's own record.
        if (e.pid != 0) shown.emplace(e.pid, &kNone);
        for (const DaemonEvent::Removed& r : e.removed)
            shown.emplace(r.pid, &kNone);
    }
    for (const auto& [pid, shownProcess] : shown) {
        // An empty list means that no filter was given.
        if (!pids.empty() && std::find(pids.begin(), pids.end(), pid) == pids.end()) continue;
        // A process named only by the daemon may still have lines of its own.
        const auto own = mProcesses.find(pid);
        const Process& p = own != mProcesses.end() ? own->second : *shownProcess;
        appendf(out, "pid %d\n", pid);
        if (p.cameraLines > 0) {
            appendf(out, "  camera log: %llu line(s) from %s to %s\n",
                    static_cast<unsigned long long>(p.cameraLines),
                    healthTime(p.firstCamera).c_str(), healthTime(p.lastCamera).c_str());
        } else {
            out.append("  camera log: no line\n");
        }
        // The parts of the verdict that are not losses; they follow the loss part at the end.
        std::vector<std::string> other;
        if (p.otherPidLines > 0) {
            appendf(out,
                    "  lines whose pid field names another process: %llu (its own files hold "
                    "them; counted as pid %d's)\n",
                    static_cast<unsigned long long>(p.otherPidLines), pid);
            other.push_back(std::to_string(p.otherPidLines) +
                            " line(s) with another process's pid in their pid field");
        }
        if (p.fallbackLines > 0) {
            appendf(out, "  fell back to the main log: %llu line(s) in %zu span(s)\n",
                    static_cast<unsigned long long>(p.fallbackLines), p.fallback.size());
            // The first spans one by one; the rest summed up, so the view stays short.
            const size_t listed = std::min(p.fallback.size(), kListedSpans);
            for (size_t i = 0; i < listed; ++i) {
                const Span& span = p.fallback[i];
                appendf(out, "    %s to %s: %llu line(s)\n", healthTime(span.first).c_str(),
                        healthTime(span.last).c_str(), static_cast<unsigned long long>(span.lines));
            }
            // With 25 spans, 20 are listed and this line tells of 5 more.
            if (listed < p.fallback.size()) {
                appendf(out, "    ... and %zu more span(s), the last ending at %s\n",
                        p.fallback.size() - listed, healthTime(p.fallback.back().last).c_str());
            }
            other.push_back(std::to_string(p.fallbackLines) + " line(s) in the main log from " +
                            healthTime(p.fallback.front().first) + " to " +
                            healthTime(p.fallback.back().last));
        }
        if (p.unreachable > 0) {
            appendf(out, "  service not reached: %llu report(s) from %s to %s\n",
                    static_cast<unsigned long long>(p.unreachable),
                    healthTime(p.firstUnreachable).c_str(), healthTime(p.lastUnreachable).c_str());
        }
        if (p.heldCopyRuns > 0) {
            // A copy that its process did not finish (it was killed) counts as far as it got.
            const uint64_t also = p.heldAlsoInCamera;
            // Cannot go below zero: each copied line has one role and so is in at most one of the
            // two counts taken off. Of 10 lines, 4 saved and 1 not compared leave 5.
            const uint64_t only = p.heldCopies - also - p.heldUncompared;
            std::string split = std::to_string(also) + " of them also in the camera log, " +
                                std::to_string(only) + " only in the main log";
            if (p.heldUncompared > 0) {
                split +=
                        ", " + std::to_string(p.heldUncompared) +
                        " not compared with the camera log, as their main log was read from a pipe";
            }
            appendf(out,
                    "  copied from a held buffer no service took back: %llu line(s) in %zu "
                    "copy(ies), the first at %s: %s\n",
                    static_cast<unsigned long long>(p.heldCopies), p.heldCopyRuns,
                    healthTime(p.firstHeldCopy).c_str(), split.c_str());
            other.push_back(std::to_string(p.heldCopies) + " line(s) copied from a held buffer (" +
                            split + ")");
        }
        if (!p.stalls.empty()) {
            appendf(out, "  lock stall reports: %zu, the first at %s\n", p.stalls.size(),
                    healthTime(p.stalls.front()).c_str());
            other.push_back(std::to_string(p.stalls.size()) + " stall report(s)");
        }
        std::vector<std::string> lost;
        uint64_t lostLines = 0;
        bool approx = false;
        describeDaemon(out, pid, p, &lost, &lostLines, &approx, &other);
        // Copies cut short: the lines not written are lost, unless the service saved them
        // before it went (only possible while every line written was saved too).
        std::vector<CutCopy> cut = p.cutCopies;
        // The last copy has no later start line to move it into cutCopies, so it is taken in here,
        // on a local list because print() leaves the record as it is.
        if (p.copy.open && missingLines(p.copy) > 0) cut.push_back(p.copy);
        for (const CutCopy& c : cut) {
            const uint64_t missing = missingLines(c);
            const std::string count =
                    (c.pastSaved ? "" : "up to ") + std::to_string(missing) + " line(s)";
            appendf(out, "  copy cut short at %s: %llu of %llu line(s) not written\n",
                    healthTime(c.last).c_str(), static_cast<unsigned long long>(missing),
                    static_cast<unsigned long long>(c.announced));
            lost.push_back(count +
                           " of a held buffer whose copy to the main log was cut short at " +
                           healthTime(c.last) + " (the process ended during it)" +
                           (c.pastSaved ? "" : ", unless the service saved them before it went"));
            lostLines += missing;
            if (!c.pastSaved) approx = true;
        }
        std::string verdict;
        if (lost.empty()) {
            verdict = "lost: 0";
        } else if (lost.size() == 1) {
            // A single loss carries its own count in its text, so no total is put in front.
            verdict = "lost: " + lost.front();
        } else if (approx && lostLines == 0) {
            // Several losses with nothing countable among them: a total of 0 would mislead, so
            // they are only listed.
            verdict = "lost: ";
            for (size_t i = 0; i < lost.size(); ++i)
                verdict += (i == 0 ? "" : "; ") + lost[i];
        } else {
            // A single uncertain part makes the whole total approximate: 3 lines missing for
            // certain and up to 5 more give "about 8 line(s)", then both parts.
            verdict = std::string("lost: ") + (approx ? "about " : "") + std::to_string(lostLines) +
                      " line(s): ";
            for (size_t i = 0; i < lost.size(); ++i)
                verdict += (i == 0 ? "" : "; ") + lost[i];
        }
        for (const std::string& o : other)
            verdict += "; " + o;
        appendf(out, "  verdict: %s\n", verdict.c_str());
    }
}

}  // namespace camlogcat
