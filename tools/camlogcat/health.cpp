#include "health.h"

#include <errno.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>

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

bool isMirroredError(const LogLine& line) {
    if (line.priority != 'E') return false;
    for (std::string_view prefix : kMirroredPrefixes) {
        if (startsWith(line.tag, prefix)) return true;
    }
    return false;
}

// What a copy of held text keeps of a camera line: its priority, tag and text (the copy is
// written later, by the copying thread).
uint64_t copyKey(const LogLine& line) {
    uint64_t h = std::hash<std::string_view>{}(line.text);
    h ^= std::hash<std::string_view>{}(line.tag) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    return h * 31 + static_cast<unsigned char>(line.priority);
}

}  // namespace

std::string healthTime(Micros time) {
    char text[26];
    formatCameraTime(time, text);
    return std::string(text, sizeof(text));
}

Health::Process& Health::process(int pid) {
    return mProcesses[pid];
}

void Health::addPiece(int stream, int pid, uint32_t piece) {
    mPieceOf[stream] = {pid, piece};
    process(pid).pieces.emplace(piece, PieceSeen());
}

void Health::addCamera(Process& p, const LogLine& line, int stream) {
    if (p.cameraLines == 0) p.firstCamera = line.time;
    p.lastCamera = line.time;
    ++p.cameraLines;
    p.otherPidLines += line.otherPid;
    if (!p.redirectSeen) p.redirected = true;
    p.redirectSeen = true;
    p.spanOpen = false;  // a camera line ends a run of fallen-back lines
    const auto piece = mPieceOf.find(stream);
    if (piece != mPieceOf.end() && piece->second.first == line.pid) {
        PieceSeen& seen = p.pieces[piece->second.second];
        if (seen.lines == 0) seen.first = line.time;
        seen.last = line.time;
        ++seen.lines;
    }
    if (isMirroredError(line)) return;  // never copied
    p.recent.push_back(copyKey(line));
    // Bounded, but never while a copy compares against it.
    if (!p.copying && p.recent.size() > mRecentLimit) {
        p.recent.pop_front();
        ++p.recentBase;
    }
}

bool Health::addCopied(Process& p, const LogLine& line) {
    Copy& copy = p.copy;
    if (line.tid != copy.tid || copy.seen == copy.announced) return false;
    const uint64_t key = copyKey(line);
    std::vector<uint64_t> kept;
    if (copy.seen == 0) {
        // The runs that may end the recent lines start where the copy's first line stands.
        for (uint64_t start = p.recentBase; start < copy.end; ++start) {
            if (p.recent[start - p.recentBase] == key) kept.push_back(start);
        }
    } else {
        // Each start whose run so far equals the copy's first lines.
        for (uint64_t start : copy.candidates) {
            const uint64_t at = start + copy.seen;
            if (p.recent[at - p.recentBase] == key) kept.push_back(start);
        }
    }
    // A run that reaches the end of the recent lines is complete.
    copy.candidates.clear();
    for (uint64_t start : kept) {
        if (start + copy.seen + 1 == copy.end) {
            copy.matched = std::max(copy.matched, copy.end - start);
        } else {
            copy.candidates.push_back(start);
        }
    }
    ++copy.seen;
    ++p.heldCopies;
    return true;
}

void Health::endCopy(Process& p) {
    p.heldAlsoInCamera += p.copy.matched;
    p.copy = Copy();
    p.copying = false;
}

void Health::add(const LogLine& line, int stream) {
    Process& p = process(line.pid);
    if (!line.fromMainLog) {
        addCamera(p, line, stream);
        return;
    }
    if (line.tag == kLibraryTag) {
        const std::string_view text = line.text;
        static constexpr std::string_view kCopying = ": no service took it back; copying its ";
        const size_t copying = text.find(kCopying);
        if (startsWith(text, "camera log buffer ") && copying != std::string_view::npos) {
            if (p.copying) endCopy(p);
            if (p.heldCopyRuns++ == 0) p.firstHeldCopy = line.time;
            p.copying = true;
            p.copy.tid = line.tid;
            p.copy.announced = strtoull(
                    std::string(text.substr(copying + kCopying.size(), 20)).c_str(), nullptr, 10);
            p.copy.end = p.recentBase + p.recent.size();
            return;
        }
        if (p.copying && line.tid == p.copy.tid && startsWith(text, "camera log buffer ") &&
            text.find(": copied ") != std::string_view::npos) {
            endCopy(p);
            return;
        }
        if (startsWith(text, "log redirect begin")) {
            p.redirected = true;
            p.redirectSeen = true;
            if (!p.hasRedirectTime) p.firstRedirect = line.time;
            p.hasRedirectTime = true;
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
    if (p.copying && addCopied(p, line)) return;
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

void Health::print(Output& out, const std::vector<int>& pids) const {
    printService(out);
    // Camera processes: those with camera lines or a redirection, and those the daemon's
    // events name (a process whose files the folder limit removed may have no line left).
    std::map<int, const Process*> shown;
    static const Process kNone;
    for (const auto& [pid, p] : mProcesses) {
        if (p.redirectSeen || !p.pieces.empty()) shown.emplace(pid, &p);
    }
    for (const DaemonEvent& e : events()) {
        if (e.pid != 0) shown.emplace(e.pid, &kNone);
        for (const DaemonEvent::Removed& r : e.removed)
            shown.emplace(r.pid, &kNone);
    }
    for (const auto& [pid, shownProcess] : shown) {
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
            const uint64_t also = p.heldAlsoInCamera + (p.copying ? p.copy.matched : 0);
            const uint64_t only = p.heldCopies - std::min(also, p.heldCopies);
            appendf(out,
                    "  copied from a held buffer no service took back: %llu line(s) in %zu "
                    "copy(ies), the first at %s: %llu of them also in the camera log, %llu only "
                    "in the main log\n",
                    static_cast<unsigned long long>(p.heldCopies), p.heldCopyRuns,
                    healthTime(p.firstHeldCopy).c_str(), static_cast<unsigned long long>(also),
                    static_cast<unsigned long long>(only));
            other.push_back(std::to_string(p.heldCopies) + " line(s) copied from a held buffer (" +
                            std::to_string(also) + " of them also in the camera log, " +
                            std::to_string(only) + " only in the main log)");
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
        std::string verdict;
        if (lost.empty()) {
            verdict = "lost: 0";
        } else if (lost.size() == 1) {
            verdict = "lost: " + lost.front();
        } else if (approx && lostLines == 0) {
            verdict = "lost: ";
            for (size_t i = 0; i < lost.size(); ++i)
                verdict += (i == 0 ? "" : "; ") + lost[i];
        } else {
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
