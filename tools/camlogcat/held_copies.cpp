#include "held_copies.h"

#include <algorithm>

namespace camlogcat {

namespace {

constexpr std::string_view kLibraryTag = "QELCamLog";
constexpr std::string_view kStartMark = ": no service took it back; copying its ";
constexpr std::string_view kEndStart = "camera log buffer ";
constexpr std::string_view kEndMark = " lines to the main log";

CopiedLine copiedLineOf(const LogLine& line) {
    return CopiedLine{line.priority, std::string(line.tag), std::string(line.text)};
}

}  // namespace

bool isCopyStart(const LogLine& line) {
    return line.fromMainLog && line.tag == kLibraryTag &&
           line.text.substr(0, kEndStart.size()) == kEndStart &&
           line.text.find(kStartMark) != std::string_view::npos;
}

bool isCopyEnd(const LogLine& line) {
    return line.fromMainLog && line.tag == kLibraryTag &&
           line.text.substr(0, kEndStart.size()) == kEndStart &&
           line.text.find(": copied ") != std::string_view::npos &&
           line.text.size() >= kEndMark.size() &&
           line.text.substr(line.text.size() - kEndMark.size()) == kEndMark;
}

size_t savedPrefixLength(const std::deque<CopiedLine>& cameraTail,
                         const std::vector<CopiedLine>& copies) {
    const size_t most = std::min(cameraTail.size(), copies.size());
    for (size_t k = most; k > 0; --k) {
        const size_t from = cameraTail.size() - k;
        bool same = true;
        for (size_t i = 0; i < k && same; ++i)
            same = cameraTail[from + i] == copies[i];
        if (same) return k;
    }
    return 0;
}

void HeldCopies::addMainLine(const LogLine& line) {
    if (isCopyStart(line)) {
        Process& p = mRuns[line.pid];
        p.runs.push_back(Run{line.tid, {}});
        p.collecting = true;
        return;
    }
    const auto it = mRuns.find(line.pid);
    if (it == mRuns.end() || !it->second.collecting) return;
    Process& p = it->second;
    Run& run = p.runs.back();
    if (line.tid != run.tid && line.hasTid) return;  // another thread of the process
    if (isCopyEnd(line)) {
        p.collecting = false;
        p.longest = std::max(p.longest, run.lines.size());
        return;
    }
    run.lines.push_back(copiedLineOf(line));
}

void HeldCopies::noteCameraLine(const LogLine& line) {
    const auto it = mRuns.find(line.pid);
    if (it == mRuns.end() || it->second.longest == 0) return;
    Process& p = it->second;
    if (p.tail.size() == p.longest) {
        // Reuse the oldest entry's strings.
        CopiedLine oldest = std::move(p.tail.front());
        p.tail.pop_front();
        oldest.priority = line.priority;
        oldest.tag.assign(line.tag.data(), line.tag.size());
        oldest.text.assign(line.text.data(), line.text.size());
        p.tail.push_back(std::move(oldest));
    } else {
        p.tail.push_back(copiedLineOf(line));
    }
}

bool HeldCopies::isSavedCopy(const LogLine& line) {
    const auto it = mRuns.find(line.pid);
    if (it == mRuns.end()) return false;
    Process& p = it->second;
    if (isCopyStart(line)) {
        p.active = Active();
        if (p.runs.empty()) return false;
        const Run run = std::move(p.runs.front());
        p.runs.pop_front();
        p.active.open = true;
        p.active.tid = run.tid;
        p.active.skip = savedPrefixLength(p.tail, run.lines);
        p.tail.clear();
        return false;
    }
    Active& a = p.active;
    if (!a.open || (line.hasTid && line.tid != a.tid)) return false;
    if (isCopyEnd(line)) {
        a.open = false;
        return false;
    }
    ++a.seen;
    if (a.seen > a.skip) return false;
    ++mDropped[line.pid];
    return true;
}

}  // namespace camlogcat
