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
    } else if (startsWith(text, "removed ")) {
        // "removed <file name> (B bytes) ...": a camera log file by its name.
        const std::string name(text.substr(8, text.find(' ', 8) - 8));
        kesu::CameraLogFileName file;
        if (kesu::parseCameraLogFileName(name.c_str(), &file)) {
            out->kind = Kind::kRemoved;
            out->pid = static_cast<int>(file.pid);
            out->bytes = numberAfter(text, " (");
        }
    } else if (startsWith(text, "the last run saved part of")) {
        out->kind = Kind::kEarlierParts;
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
        if (!p.redirectSeen) p.redirected = true;
        p.redirectSeen = true;
        p.spanOpen = false;  // a camera line ends a run of fallen-back lines
        return;
    }
    if (line.tag == kLibraryTag) {
        const std::string_view text = line.text;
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
    size_t starts = 0, stops = 0, handOvers = 0, refusals = 0, removals = 0;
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
        refusals += e.kind == Kind::kRefused;
        removals += e.kind == Kind::kRemoved;
    }
    out.append("health\n");
    if (mDaemonLogs.empty()) {
        out.append("  cameralogd: its log not given (--daemon-log FILE)\n");
    } else {
        appendf(out,
                "  cameralogd: %zu start(s), %zu restart(s), %zu stop(s), %zu hand-over(s) of "
                "buffers of an earlier run, %zu refused hand-back(s), %zu file(s) removed by the "
                "folder limit\n",
                starts, starts > 0 ? starts - 1 : 0, stops, handOvers, refusals, removals);
        if (unclean > 0) {
            appendf(out,
                    "  cameralogd: %zu start(s) after an end without a stop line (killed or "
                    "crashed)\n",
                    unclean);
        }
        for (const DaemonEvent& e : mEvents) {
            if (e.kind == Kind::kStart || e.kind == Kind::kStop || e.kind == Kind::kEarlierParts) {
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
        if (!p.stalls.empty()) {
            appendf(out, "  lock stall reports: %zu, the first at %s\n", p.stalls.size(),
                    timeText(p.stalls.front()).c_str());
            faults.push_back(std::to_string(p.stalls.size()) + " stall report(s)");
        }
        uint64_t removedBytes = 0;
        size_t removed = 0, refused = 0, handedOver = 0;
        for (const DaemonEvent& e : mEvents) {
            if (e.pid != pid) continue;
            if (e.kind == Kind::kRemoved) {
                ++removed;
                removedBytes += e.bytes;
            }
            refused += e.kind == Kind::kRefused;
            handedOver += e.kind == Kind::kHandOver;
        }
        if (handedOver > 0) {
            appendf(out, "  %zu buffer(s) of an earlier cameralogd run handed back and saved\n",
                    handedOver);
        }
        if (removed > 0) {
            appendf(out, "  folder limit: %zu file(s) removed, %llu bytes\n", removed,
                    static_cast<unsigned long long>(removedBytes));
            faults.push_back(std::to_string(removed) + " file(s) removed by the folder limit (" +
                             std::to_string(removedBytes) + " bytes)");
        }
        if (refused > 0) {
            appendf(out, "  hand-backs refused: %zu\n", refused);
            faults.push_back(std::to_string(refused) + " refused hand-back(s)");
        }
        std::string verdict;
        for (const std::string& f : faults)
            verdict += (verdict.empty() ? "" : "; ") + f;
        appendf(out, "  verdict: %s\n", verdict.empty() ? "complete" : verdict.c_str());
    }
}

}  // namespace camlogcat
