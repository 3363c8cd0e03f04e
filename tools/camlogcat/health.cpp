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

// Tags that the library keeps in the main log (outside camera3rd processes), and the tags
// whose errors it writes to both logs.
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
constexpr std::string_view kMirroredPrefixes[] = {"_K_LOG_NETWORK_FACTORY", "_K_QNN", "neuron",
                                                  "EDEN", "_K_QEL-NodeTaskQueue"};
constexpr std::string_view kLibraryTag = "QELCamLog";
// Spans of fallen-back lines listed one by one per process.
constexpr size_t kListedSpans = 20;

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

bool belongsInMainLog(const LogLine& line) {
    if (line.tag == kLibraryTag) return true;
    for (std::string_view prefix : kMainLogPrefixes) {
        if (startsWith(line.tag, prefix)) return true;
    }
    if (line.priority == 'E') {
        for (std::string_view prefix : kMirroredPrefixes) {
            if (startsWith(line.tag, prefix)) return true;
        }
    }
    return false;
}

std::string timeText(Micros time) {
    char text[26];
    formatCameraTime(time, text);
    return std::string(text, sizeof(text));
}

// The number after `word` in `text` ("pid 42" -> 42), or 0.
uint64_t numberAfter(std::string_view text, std::string_view word) {
    const size_t at = text.find(word);
    if (at == std::string_view::npos) return 0;
    const std::string digits(text.substr(at + word.size(), 20));
    return strtoull(digits.c_str(), nullptr, 10);
}

// "<dir>/<name>: <why>; <rest>" with `rest` known: the piece's name and the why. False
// when the name is not a camera log file's.
bool parsePieceAndWhy(std::string_view body, std::string_view rest, DaemonEvent* out) {
    if (body.size() < rest.size() || body.substr(body.size() - rest.size()) != rest) return false;
    body.remove_suffix(rest.size());
    const size_t slash = body.rfind("/cameralog-");
    if (slash == std::string_view::npos) return false;
    const size_t colon = body.find(": ", slash);
    if (colon == std::string_view::npos) return false;
    const std::string name(body.substr(slash + 1, colon - slash - 1));
    kesu::CameraLogFileName file;
    if (!kesu::parseCameraLogFileName(name.c_str(), &file)) return false;
    out->pid = static_cast<int>(file.pid);
    out->file = name;
    out->detail = std::string(body.substr(colon + 2));
    return true;
}

// "folder limit L bytes, <when>: removed N piece(s), B bytes, oldest first: <which>".
bool parseRemoval(std::string_view text, DaemonEvent* out) {
    static constexpr std::string_view kHead = "folder limit ";
    const size_t comma = text.find(", ", kHead.size());
    const size_t removed = text.find(": removed ");
    const size_t which = text.find(", oldest first: ");
    if (comma == std::string_view::npos || removed == std::string_view::npos ||
        which == std::string_view::npos || comma > removed || removed > which) {
        return false;
    }
    out->detail = std::string(text.substr(comma + 2, removed - comma - 2));
    out->pieces = numberAfter(text, ": removed ");
    out->bytes = numberAfter(text, "piece(s), ");
    std::string_view list = text.substr(which + 16);
    static constexpr std::string_view kMore = " and ";
    const size_t more = list.find(kMore);
    if (more != std::string_view::npos) {
        out->unnamed = numberAfter(list.substr(more), kMore);
        list = list.substr(0, more);
    }
    // "pid P pieces a-b (n), pid Q piece c"
    while (!list.empty()) {
        const size_t end = std::min(list.find(", "), list.size());
        const std::string_view entry = list.substr(0, end);
        list.remove_prefix(std::min(end + 2, list.size()));
        if (!startsWith(entry, "pid ")) continue;
        DaemonEvent::Removed r;
        r.pid = static_cast<int>(numberAfter(entry, "pid "));
        const size_t space = entry.find(' ', 4);
        if (r.pid <= 0 || space == std::string_view::npos) continue;
        r.which = std::string(entry.substr(space + 1));
        const size_t open = entry.find(" (");
        if (open != std::string_view::npos) {
            r.pieces = numberAfter(entry, " (");
        } else if (startsWith(r.which, "pieces ")) {
            const uint64_t first = numberAfter(r.which, "pieces ");
            const uint64_t last = numberAfter(r.which, "-");
            r.pieces = last >= first ? last - first + 1 : 0;
        } else {
            r.pieces = 1;
        }
        out->removed.push_back(std::move(r));
    }
    return true;
}

}  // namespace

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
        while (!trimmed.empty() && (trimmed.back() == ' ' || trimmed.back() == ':'))
            trimmed.remove_suffix(1);
        if (parseTimeRule(trimmed, &needsYear, &out->time, &main)) {
            if (needsYear) out->time = YearResolver(reference).resolve(main);
            out->hasTime = true;
        } else {
            return false;
        }
    }
    const std::string_view text = line.substr(lead + kLead.size());
    out->text = std::string(text);
    using Kind = DaemonEvent::Kind;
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
    } else if (startsWith(text, "refused ") &&
               text.find(" more hand-back(s) from pid ") != std::string_view::npos) {
        // The daemon's summary of an episode of refusals after its first line.
        out->kind = Kind::kRefused;
        out->count = numberAfter(text, "refused ");
        out->pid = static_cast<int>(numberAfter(text, "from pid "));
        const size_t open = text.find(" (");
        const size_t close = text.rfind(") in the last ");
        if (open != std::string_view::npos && close != std::string_view::npos && close > open)
            out->detail = std::string(text.substr(open + 2, close - open - 2));
    } else if (startsWith(text, "pid ") &&
               text.find(" more offered buffer(s) could not be saved") != std::string_view::npos) {
        out->kind = Kind::kNotSaved;
        out->pid = static_cast<int>(numberAfter(text, "pid "));
        out->count = numberAfter(text, ": ");
    } else if (startsWith(text, "folder limit ")) {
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

Health::Process& Health::process(int pid) {
    return mProcesses[pid];
}

void Health::add(const LogLine& line) {
    Process& p = process(line.pid);
    if (!line.fromMainLog) {
        if (p.cameraLines == 0) p.firstCamera = line.time;
        p.lastCamera = line.time;
        ++p.cameraLines;
        p.otherPidLines += line.otherPid;
        if (!p.redirectSeen) p.redirected = true;
        p.redirectSeen = true;
        p.spanOpen = false;  // a camera line ends a run of fallen-back lines
        return;
    }
    if (line.tag == kLibraryTag) {
        const std::string_view text = line.text;
        if (startsWith(text, "camera log buffer ") &&
            text.find(": no service took it back; copying its ") != std::string_view::npos) {
            if (p.heldCopyRuns++ == 0) p.firstHeldCopy = line.time;
            p.copying = true;
            return;
        }
        if (p.copying && startsWith(text, "camera log buffer ") &&
            text.find(": copied ") != std::string_view::npos) {
            p.copying = false;
            return;
        }
        if (startsWith(text, "log redirect begin")) {
            p.redirected = true;
            p.redirectSeen = true;
        } else if (startsWith(text, "release camera log buffer")) {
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
    if (p.copying) {
        ++p.heldCopies;
        return;
    }
    if (belongsInMainLog(line)) {
        ++p.mainTagLines;
        return;
    }
    if (!p.redirected) return;
    if (!p.spanOpen) {
        p.fallback.push_back(Span{line.time, line.time, 0});
        p.spanOpen = true;
    }
    Span& span = p.fallback.back();
    span.last = line.time;
    ++span.lines;
    ++p.fallbackLines;
}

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
        if (parseDaemonEvent(line, reference, &event) && event.kind != DaemonEvent::Kind::kOther) {
            mEvents.push_back(std::move(event));
        }
    }
    return true;
}

void Health::print(Output& out, const std::vector<int>& pids) const {
    using Kind = DaemonEvent::Kind;
    size_t starts = 0, stops = 0, handOvers = 0, refusals = 0;
    uint64_t removedPieces = 0, removedBytes = 0, lostBytes = 0;
    // A start that follows a run without a stop line: that run was killed or crashed.
    size_t unclean = 0;
    bool running = false;
    for (const DaemonEvent& e : mEvents) {
        if (e.kind == Kind::kStart) {
            unclean += running;
            running = true;
        } else if (e.kind == Kind::kStop) {
            running = false;
        }
        starts += e.kind == Kind::kStart;
        stops += e.kind == Kind::kStop;
        handOvers += e.kind == Kind::kHandOver;
        if (e.kind == Kind::kRefused) refusals += e.count;
        if (e.kind == Kind::kRemoved) {
            removedPieces += e.pieces;
            removedBytes += e.bytes;
        }
        if (e.kind == Kind::kLost) lostBytes += e.bytes;
    }
    out.append("health\n");
    if (mDaemonLogs.empty()) {
        out.append("  cameralogd: its log not given (--daemon-log FILE)\n");
    } else {
        appendf(out,
                "  cameralogd: %zu start(s), %zu restart(s), %zu stop(s), %zu hand-over(s) of "
                "buffers of an earlier run, %zu refused hand-back(s), %llu piece(s) (%llu bytes) "
                "removed by the folder limit, %llu bytes lost\n",
                starts, starts > 0 ? starts - 1 : 0, stops, handOvers, refusals,
                static_cast<unsigned long long>(removedPieces),
                static_cast<unsigned long long>(removedBytes),
                static_cast<unsigned long long>(lostBytes));
        if (unclean > 0) {
            appendf(out,
                    "  cameralogd: %zu start(s) after an end without a stop line (killed or "
                    "crashed)\n",
                    unclean);
        }
        for (const DaemonEvent& e : mEvents) {
            // The events of the whole service, as it said them.
            if (e.kind == Kind::kStart || e.kind == Kind::kStop || e.kind == Kind::kEarlierParts ||
                e.kind == Kind::kRemoved) {
                appendf(out, "    %s%s%s\n", e.hasTime ? timeText(e.time).c_str() : "",
                        e.hasTime ? " " : "", e.text.c_str());
            }
        }
    }
    // Camera processes: those with camera lines or a redirection, and those the daemon's
    // log names (a process whose files the folder limit removed may have no line left).
    std::map<int, Process> shown;
    for (const auto& [pid, p] : mProcesses) {
        if (p.redirectSeen) shown.emplace(pid, p);
    }
    for (const DaemonEvent& e : mEvents) {
        if (e.pid != 0) shown.emplace(e.pid, Process());
        for (const DaemonEvent::Removed& r : e.removed)
            shown.emplace(r.pid, Process());
    }
    for (const auto& [pid, p] : shown) {
        if (!pids.empty() && std::find(pids.begin(), pids.end(), pid) == pids.end()) continue;
        appendf(out, "pid %d\n", pid);
        if (p.cameraLines > 0) {
            appendf(out, "  camera log: %llu line(s) from %s to %s\n",
                    static_cast<unsigned long long>(p.cameraLines), timeText(p.firstCamera).c_str(),
                    timeText(p.lastCamera).c_str());
        } else {
            out.append("  camera log: no line\n");
        }
        std::vector<std::string> faults;
        if (p.otherPidLines > 0) {
            appendf(out,
                    "  lines whose pid field names another process: %llu (its own files hold "
                    "them; counted as pid %d's)\n",
                    static_cast<unsigned long long>(p.otherPidLines), pid);
            faults.push_back(std::to_string(p.otherPidLines) +
                             " line(s) with another process's pid in their pid field");
        }
        if (p.fallbackLines > 0) {
            appendf(out, "  fell back to the main log: %llu line(s) in %zu span(s)\n",
                    static_cast<unsigned long long>(p.fallbackLines), p.fallback.size());
            // The first spans one by one; the rest summed up, so the view stays short.
            const size_t listed = std::min(p.fallback.size(), kListedSpans);
            for (size_t i = 0; i < listed; ++i) {
                const Span& span = p.fallback[i];
                appendf(out, "    %s to %s: %llu line(s)\n", timeText(span.first).c_str(),
                        timeText(span.last).c_str(), static_cast<unsigned long long>(span.lines));
            }
            if (listed < p.fallback.size()) {
                appendf(out, "    ... and %zu more span(s), the last ending at %s\n",
                        p.fallback.size() - listed, timeText(p.fallback.back().last).c_str());
            }
            faults.push_back(std::to_string(p.fallbackLines) + " line(s) in the main log from " +
                             timeText(p.fallback.front().first) + " to " +
                             timeText(p.fallback.back().last));
        }
        if (p.unreachable > 0) {
            appendf(out, "  service not reached: %llu report(s) from %s to %s\n",
                    static_cast<unsigned long long>(p.unreachable),
                    timeText(p.firstUnreachable).c_str(), timeText(p.lastUnreachable).c_str());
        }
        if (p.heldCopyRuns > 0) {
            appendf(out,
                    "  copied from a held buffer no service took back: %llu line(s) in %zu "
                    "copy(ies), "
                    "the first at %s (lines a service had saved before it went stand in both "
                    "logs)\n",
                    static_cast<unsigned long long>(p.heldCopies), p.heldCopyRuns,
                    timeText(p.firstHeldCopy).c_str());
            faults.push_back(std::to_string(p.heldCopies) +
                             " line(s) of a held buffer copied to the main log, some perhaps "
                             "also in the camera log");
        }
        if (!p.stalls.empty()) {
            appendf(out, "  lock stall reports: %zu, the first at %s\n", p.stalls.size(),
                    timeText(p.stalls.front()).c_str());
            faults.push_back(std::to_string(p.stalls.size()) + " stall report(s)");
        }
        uint64_t removed = 0, lost = 0;
        std::string removedWhich;
        size_t refused = 0, handedOver = 0, notSaved = 0;
        std::vector<std::string> refusedWhy, refusedFiles, unwritable;
        for (const DaemonEvent& e : mEvents) {
            for (const DaemonEvent::Removed& r : e.removed) {
                if (r.pid != pid) continue;
                removed += r.pieces;
                removedWhich += (removedWhich.empty() ? "" : ", ") + r.which;
            }
            if (e.pid != pid) continue;
            switch (e.kind) {
                case Kind::kRefused:
                    refused += e.count;
                    // A summary names the kind its episode's first line gave in full.
                    if (startsWith(e.text, "refused a hand-back") &&
                        std::find(refusedWhy.begin(), refusedWhy.end(), e.detail) ==
                                refusedWhy.end()) {
                        refusedWhy.push_back(e.detail);
                    }
                    break;
                case Kind::kHandOver:
                    ++handedOver;
                    break;
                case Kind::kNotSaved:
                    notSaved += e.count;
                    break;
                case Kind::kLost:
                    lost += e.bytes;
                    break;
                case Kind::kRefusedFile:
                    refusedFiles.push_back(e.file + " (" + e.detail + ")");
                    break;
                case Kind::kCannotWrite:
                    unwritable.push_back((e.hasTime ? timeText(e.time) + " " : std::string()) +
                                         e.file + ": " + e.detail);
                    break;
                default:
                    break;
            }
        }
        if (handedOver > 0) {
            appendf(out, "  %zu buffer(s) of an earlier cameralogd run handed back and saved\n",
                    handedOver);
        }
        for (const std::string& u : unwritable)
            appendf(out, "  writes failed: %s\n", u.c_str());
        if (notSaved > 0) {
            // Not lost: the library keeps the buffer, offers it again and logs to the main
            // log meanwhile (counted above as fallen back).
            appendf(out,
                    "  hand-backs not saved at once: %zu (the process kept the buffer and offered "
                    "it again)\n",
                    notSaved);
        }
        if (lost > 0) {
            appendf(out, "  lost: %llu bytes of finished buffers could not be written\n",
                    static_cast<unsigned long long>(lost));
            faults.push_back(std::to_string(lost) + " bytes lost (not written)");
        }
        for (const std::string& f : refusedFiles) {
            appendf(out, "  file refused: %s; the text went on in a fresh piece\n", f.c_str());
            faults.push_back("text after the refused " + f.substr(0, f.find(' ')) +
                             " is in a fresh piece");
        }
        if (removed > 0) {
            appendf(out, "  folder limit: %llu piece(s) removed (%s)\n",
                    static_cast<unsigned long long>(removed), removedWhich.c_str());
            faults.push_back(std::to_string(removed) + " piece(s) removed by the folder limit");
        }
        if (refused > 0) {
            std::string whys;
            for (const std::string& w : refusedWhy)
                whys += (whys.empty() ? "" : "; ") + w;
            appendf(out, "  hand-backs refused: %zu (%s)\n", refused, whys.c_str());
            faults.push_back(std::to_string(refused) +
                             " refused hand-back(s), their text not in the camera log");
        }
        std::string verdict;
        for (const std::string& f : faults)
            verdict += (verdict.empty() ? "" : "; ") + f;
        appendf(out, "  verdict: %s\n", verdict.empty() ? "complete" : verdict.c_str());
    }
}

}  // namespace camlogcat
