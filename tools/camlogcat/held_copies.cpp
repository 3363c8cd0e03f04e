#include "held_copies.h"

#include <algorithm>
#include <cstdlib>

namespace camlogcat {

namespace {

constexpr std::string_view kLibraryTag = "QELCamLog";
constexpr std::string_view kStartMark = ": no service took it back; copying its ";
constexpr std::string_view kEndStart = "camera log buffer ";
constexpr std::string_view kEndMark = " lines to the main log";
// The tags whose errors the library writes to both logs.
constexpr std::string_view kMirroredPrefixes[] = {"_K_LOG_NETWORK_FACTORY", "_K_QNN", "neuron",
                                                  "EDEN", "_K_QEL-NodeTaskQueue"};

CopiedLine copiedLineOf(const LogLine& line) {
    return CopiedLine{line.priority, std::string(line.tag), std::string(line.text)};
}

}  // namespace

uint64_t announcedLines(std::string_view text) {
    const size_t at = text.find(kStartMark);
    if (at == std::string_view::npos) return 0;
    uint64_t n = 0;
    for (size_t i = at + kStartMark.size(); i < text.size() && text[i] >= '0' && text[i] <= '9';
         ++i) {
        if (n > (UINT64_MAX - 9) / 10) return 0;
        n = n * 10 + static_cast<uint64_t>(text[i] - '0');
    }
    return n;
}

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

bool isMirroredError(const LogLine& line) {
    if (line.priority != 'E') return false;
    for (std::string_view prefix : kMirroredPrefixes) {
        if (line.tag.substr(0, prefix.size()) == prefix) return true;
    }
    return false;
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

CopyRole HeldCopies::Frame::step(const LogLine& line) {
    if (isCopyStart(line)) {
        // A copy that did not end (its process was killed) ends at the next one.
        *this = Frame{true, line.tid, announcedLines(line.text), 0};
        return CopyRole::kStart;
    }
    // Lines of the process's other threads are no part of it (a layout without tids
    // cannot tell them apart).
    if (!open || (line.hasTid && line.tid != tid)) return CopyRole::kNone;
    if (isCopyEnd(line)) {
        open = false;
        return CopyRole::kEnd;
    }
    // Past the lines the frame announced: the copy was cut short.
    if (seen == announced) return CopyRole::kNone;
    ++seen;
    return CopyRole::kCopied;
}

void HeldCopies::addMainLine(const LogLine& line) {
    if (!line.fromMainLog) return;
    auto it = mProcesses.find(line.pid);
    if (it == mProcesses.end()) {
        if (!isCopyStart(line)) return;
        it = mProcesses.emplace(line.pid, Process()).first;
    }
    Process& p = it->second;
    switch (p.collecting.step(line)) {
        case CopyRole::kStart:
            p.runs.emplace_back();
            break;
        case CopyRole::kCopied:
            p.runs.back().lines.push_back(copiedLineOf(line));
            // A copy cut short (no end line) counts as far as it got.
            p.longest = std::max(p.longest, p.runs.back().lines.size());
            break;
        default:
            break;
    }
}

void HeldCopies::noteCameraLine(const LogLine& line) {
    const auto it = mProcesses.find(line.pid);
    if (it == mProcesses.end() || it->second.longest == 0) return;
    if (isMirroredError(line)) return;  // never copied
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

CopyRole HeldCopies::see(const LogLine& line) {
    if (!line.fromMainLog) {
        noteCameraLine(line);
        return CopyRole::kNone;
    }
    auto it = mProcesses.find(line.pid);
    if (it == mProcesses.end()) {
        // A copy not collected ahead is still framed, so that it is counted as a copy.
        if (!isCopyStart(line)) return CopyRole::kNone;
        it = mProcesses.emplace(line.pid, Process()).first;
    }
    Process& p = it->second;
    const CopyRole role = p.merging.step(line);
    if (role == CopyRole::kStart) {
        p.compared = !p.runs.empty();
        p.skip = 0;
        if (p.compared) {
            p.skip = savedPrefixLength(p.tail, p.runs.front().lines);
            p.runs.pop_front();
        }
        // The camera lines before this copy belong to it or to earlier buffers.
        p.tail.clear();
        return role;
    }
    if (role != CopyRole::kCopied) return role;
    if (!p.compared) return CopyRole::kUncompared;
    return p.merging.seen <= p.skip ? CopyRole::kSaved : CopyRole::kCopied;
}

}  // namespace camlogcat
