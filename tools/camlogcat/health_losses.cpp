// The health view's account of the service: what cameralogd's events say of the whole
// service and of each process, and what the pieces left in the folder say by themselves
// (a piece number that is missing, below the highest one left, was removed), which counts
// even without any record of the removal.
#include <algorithm>
#include <set>

#include "health.h"

namespace camlogcat {

namespace {

// "pieces 0-3, 5, 7-9" of a set of piece numbers.
std::string pieceList(const std::set<uint32_t>& pieces) {
    std::string text;
    for (auto it = pieces.begin(); it != pieces.end();) {
        const uint32_t first = *it;
        uint32_t last = first;
        for (++it; it != pieces.end() && *it == last + 1; ++it)
            last = *it;
        text += text.empty() ? "" : ", ";
        text += first == last ? std::to_string(first)
                              : std::to_string(first) + "-" + std::to_string(last);
    }
    return (pieces.size() == 1 ? "piece " : "pieces ") + text;
}

// "between T1 and T2", "before T2", or nothing.
std::string spanText(bool hasFirst, Micros first, bool hasLast, Micros last) {
    if (hasFirst && hasLast) return " between " + healthTime(first) + " and " + healthTime(last);
    if (hasLast) return " before " + healthTime(last);
    if (hasFirst) return " after " + healthTime(first);
    return "";
}

// A span that grows to hold each time it is given.
struct Extent {
    bool has = false;
    Micros first = 0;
    Micros last = 0;
    void add(Micros from, Micros to) {
        if (!has || from < first) first = from;
        if (!has || to > last) last = to;
        has = true;
    }
};

}  // namespace

bool Health::stillThere(const Process& p, const DaemonEvent::Removed& r) {
    const auto present = p.pieces.find(static_cast<uint32_t>(r.piece));
    if (present == p.pieces.end()) return false;
    // A piece of that name made after the removal (a later run starts a process's pieces
    // afresh when none is left) starts with other lines.
    if (!r.hasSpan || present->second.lines == 0) return true;
    return present->second.first == r.first;
}

void Health::printService(Output& out) const {
    using Kind = DaemonEvent::Kind;
    size_t starts = 0, stops = 0, handOvers = 0;
    uint64_t refusals = 0, removedPieces = 0, removedBytes = 0, removedLines = 0, lostBytes = 0,
             lostLines = 0, unrecorded = 0;
    bool removedLinesKnown = true;
    // A start that follows a run without a stop: that run was killed or crashed.
    size_t unclean = 0;
    bool running = false;
    for (const DaemonEvent& e : events()) {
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
        if (e.kind == Kind::kEventsLost) unrecorded += e.count;
        if (e.kind == Kind::kRemoved) {
            removedPieces += e.pieces;
            removedBytes += e.bytes;
            for (const DaemonEvent::Removed& r : e.removed) {
                removedLinesKnown = removedLinesKnown && r.hasLines;
                removedLines += r.lines;
            }
        }
        if (e.kind == Kind::kLost) {
            lostBytes += e.bytes;
            lostLines += e.lines;
        }
    }
    out.append("health\n");
    if (!mEventsFiles.empty()) {
        std::string files;
        for (const std::string& f : mEventsFiles)
            files += (files.empty() ? "" : ", ") + f;
        appendf(out, "  cameralogd: events from %s\n", files.c_str());
        for (const std::string& log : mDaemonLogs) {
            appendf(out, "  cameralogd: its log %s not counted: the events file holds its events\n",
                    log.c_str());
        }
    } else if (mDaemonLogs.empty()) {
        out.append(
                "  cameralogd: no events file in the folder and its log not given (--daemon-log "
                "FILE): what was lost is read off the pieces left\n");
    }
    if (!mEventsFiles.empty() || !mDaemonLogs.empty()) {
        const bool records = !mEventsFiles.empty();
        appendf(out,
                "  cameralogd: %zu start(s), %zu restart(s), %zu stop(s), %zu hand-over(s) of "
                "buffers of an earlier run, %llu refused hand-back(s), %llu piece(s) (%llu "
                "bytes%s) "
                "removed by the folder limit, %llu bytes%s lost\n",
                starts, starts > 0 ? starts - 1 : 0, stops, handOvers,
                static_cast<unsigned long long>(refusals),
                static_cast<unsigned long long>(removedPieces),
                static_cast<unsigned long long>(removedBytes),
                records && removedLinesKnown
                        ? (", " + std::to_string(removedLines) + " line(s)").c_str()
                        : "",
                static_cast<unsigned long long>(lostBytes),
                records ? (" (" + std::to_string(lostLines) + " line(s))").c_str() : "");
        if (unclean > 0) {
            appendf(out,
                    "  cameralogd: %zu start(s) after an end without a stop line (killed or "
                    "crashed)\n",
                    unclean);
        }
        if (unrecorded > 0) {
            appendf(out,
                    "  cameralogd: %llu event(s) could not be recorded in the events file; "
                    "losses are also read off the pieces left\n",
                    static_cast<unsigned long long>(unrecorded));
        }
        for (const DaemonEvent& e : events()) {
            // The events of the whole service, as it said them; a record's removals are
            // counted per process instead, one record a piece.
            if (e.kind == Kind::kStart || e.kind == Kind::kStop || e.kind == Kind::kEarlierParts ||
                e.kind == Kind::kEventsLost || (e.kind == Kind::kRemoved && !e.fromRecord)) {
                appendf(out, "    %s%s%s\n", e.hasTime ? healthTime(e.time).c_str() : "",
                        e.hasTime ? " " : "", e.text.c_str());
            }
        }
    }
}

void Health::describeDaemon(Output& out, int pid, const Process& p, std::vector<std::string>* lost,
                            uint64_t* lostLines, bool* lostApprox,
                            std::vector<std::string>* other) const {
    using Kind = DaemonEvent::Kind;
    size_t handedOver = 0, holderGone = 0;
    uint64_t refused = 0, refusedSaved = 0, notSaved = 0, noBuffer = 0, cutBytes = 0, cuts = 0;
    uint64_t lostBytes = 0, lostBufferLines = 0;
    bool lostLinesKnown = true;
    Extent lostSpan;
    uint64_t loggedRemoved = 0;  // pieces that the daemon's log says went (no lines)
    std::string loggedWhich;
    std::vector<std::string> refusedWhy, noBufferWhy, refusedFiles, unwritable;
    // Removed records of pieces that are no longer there, by piece.
    std::map<uint32_t, const DaemonEvent::Removed*> removed;
    for (const DaemonEvent& e : events()) {
        for (const DaemonEvent::Removed& r : e.removed) {
            if (r.pid != pid) continue;
            if (r.piece < 0) {
                loggedRemoved += r.pieces;
                loggedWhich += (loggedWhich.empty() ? "" : ", ") + r.which;
            } else if (!stillThere(p, r)) {
                removed[static_cast<uint32_t>(r.piece)] = &r;
            }
        }
        if (e.pid != pid) continue;
        // A summary names the kind of its episode's first event: the start of its why.
        const auto addWhy = [](std::vector<std::string>* whys, const std::string& why) {
            if (why.empty()) return;
            for (const std::string& known : *whys) {
                if (known.rfind(why, 0) == 0) return;
            }
            whys->push_back(why);
        };
        switch (e.kind) {
            case Kind::kRefused:
                refused += e.count;
                if (e.saved) refusedSaved += e.count;
                if (e.fromRecord || e.text.rfind("refused a hand-back", 0) == 0)
                    addWhy(&refusedWhy, e.detail);
                break;
            case Kind::kHandOver:
                ++handedOver;
                break;
            case Kind::kHolderGone:
                ++holderGone;
                break;
            case Kind::kNotSaved:
                notSaved += e.count;
                break;
            case Kind::kNoBuffer:
                noBuffer += e.count;
                addWhy(&noBufferWhy, e.detail);
                break;
            case Kind::kLost:
                lostBytes += e.bytes;
                lostBufferLines += e.lines;
                lostLinesKnown = lostLinesKnown && e.hasLines;
                if (e.hasSpan) lostSpan.add(e.first, e.last);
                break;
            case Kind::kRefusedFile:
                refusedFiles.push_back(e.file + " (" + e.detail + ")");
                break;
            case Kind::kCannotWrite:
            case Kind::kNoDescriptors:
                unwritable.push_back(
                        (e.hasTime ? healthTime(e.time) + " " : std::string()) + e.file + ": " +
                        (e.kind == Kind::kNoDescriptors ? "no descriptor free" : e.detail));
                break;
            case Kind::kCut:
                ++cuts;
                cutBytes += e.bytes;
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
                "  hand-backs not saved at once: %llu (the process kept the buffer and offered "
                "it again)\n",
                static_cast<unsigned long long>(notSaved));
    }
    if (noBuffer > 0) {
        std::string whys;
        for (const std::string& w : noBufferWhy)
            whys += (whys.empty() ? "" : "; ") + w;
        appendf(out, "  buffer requests refused: %llu (%s); the process logged to the main log\n",
                static_cast<unsigned long long>(noBuffer), whys.c_str());
    }
    if (cuts > 0) {
        appendf(out, "  torn ends cut off its pieces: %llu, %llu bytes (no whole line)\n",
                static_cast<unsigned long long>(cuts), static_cast<unsigned long long>(cutBytes));
    }
    for (const std::string& f : refusedFiles) {
        appendf(out, "  file refused: %s; the text went on in a fresh piece\n", f.c_str());
        other->push_back("text after the refused " + f.substr(0, f.find(' ')) +
                         " is in a fresh piece");
    }

    // The folder limit. Exact: the lines that the removed records counted. Estimated: the
    // pieces missing below the highest one left with no record of their lines, at the lines
    // of a kept piece.
    uint64_t exactLines = 0;
    Extent exactSpan;
    std::set<uint32_t> recorded, estimated;
    for (const auto& [piece, r] : removed) {
        if (r->hasLines) {
            recorded.insert(piece);
            exactLines += r->lines;
            if (r->hasSpan) exactSpan.add(r->first, r->last);
        } else {
            estimated.insert(piece);
        }
    }
    if (!p.pieces.empty()) {
        const uint32_t highest = p.pieces.rbegin()->first;
        for (uint32_t n = 0; n < highest; ++n) {
            if (p.pieces.count(n) == 0 && recorded.count(n) == 0) estimated.insert(n);
        }
    }
    // A kept piece's lines: the pieces before the last one left (that one may be partly
    // written), or the last one when it is the only one.
    uint64_t keptLines = 0, keptPieces = 0;
    for (auto it = p.pieces.begin(); it != p.pieces.end(); ++it) {
        if (std::next(it) == p.pieces.end() && keptPieces > 0) break;
        keptLines += it->second.lines;
        ++keptPieces;
    }
    const uint64_t perPiece = keptPieces > 0 ? (keptLines + keptPieces / 2) / keptPieces : 0;
    if (!recorded.empty()) {
        appendf(out, "  folder limit: %zu piece(s) removed (%s): %llu line(s)%s\n", recorded.size(),
                pieceList(recorded).c_str(), static_cast<unsigned long long>(exactLines),
                spanText(exactSpan.has, exactSpan.first, exactSpan.has, exactSpan.last).c_str());
        lost->push_back(std::to_string(exactLines) + " line(s)" +
                        spanText(exactSpan.has, exactSpan.first, exactSpan.has, exactSpan.last) +
                        ", removed by the folder limit");
        *lostLines += exactLines;
    }
    if (!estimated.empty()) {
        // The time span of what is missing: from the line before the first missing piece
        // (or the process's redirection) to the line after the last one.
        const uint32_t firstMissing = *estimated.begin();
        const uint32_t lastMissing = *estimated.rbegin();
        bool hasFrom = false, hasTo = false;
        Micros from = 0, to = 0;
        const auto before = p.pieces.lower_bound(firstMissing);
        if (before != p.pieces.begin()) {
            hasFrom = true;
            from = std::prev(before)->second.last;
        } else if (p.hasRedirectTime) {
            hasFrom = true;
            from = p.firstRedirect;
        }
        const auto after = p.pieces.upper_bound(lastMissing);
        if (after != p.pieces.end() && after->second.lines > 0) {
            hasTo = true;
            to = after->second.first;
        }
        const std::string how =
                std::to_string(estimated.size()) + " piece(s) gone with no count of their lines, " +
                (mEventsFiles.empty() ? "seen in the pieces' numbering"
                                      : "no record in the events file") +
                "; " + std::to_string(perPiece) + " line(s) in a kept piece on average";
        appendf(out, "  folder limit: %s missing: about %llu line(s) (%s)%s\n",
                pieceList(estimated).c_str(),
                static_cast<unsigned long long>(perPiece * estimated.size()), how.c_str(),
                spanText(hasFrom, from, hasTo, to).c_str());
        if (perPiece > 0) {
            lost->push_back("about " + std::to_string(perPiece * estimated.size()) + " line(s) (" +
                            how + ")" + spanText(hasFrom, from, hasTo, to) +
                            ", removed by the folder limit");
        } else {
            lost->push_back("an unknown number of line(s) in " + pieceList(estimated) +
                            spanText(hasFrom, from, hasTo, to) + ", removed by the folder limit");
        }
        *lostLines += perPiece * estimated.size();
        *lostApprox = true;
    } else if (loggedRemoved > 0 && recorded.empty()) {
        // Only the daemon's log says so, and no piece is left to count by.
        appendf(out, "  folder limit: %llu piece(s) removed (%s)\n",
                static_cast<unsigned long long>(loggedRemoved), loggedWhich.c_str());
        lost->push_back("an unknown number of line(s) in " + std::to_string(loggedRemoved) +
                        " piece(s), removed by the folder limit");
        *lostApprox = true;
    }
    if (lostBytes > 0) {
        const std::string span =
                spanText(lostSpan.has, lostSpan.first, lostSpan.has, lostSpan.last);
        appendf(out, "  lost: %llu bytes of finished buffers could not be written%s\n",
                static_cast<unsigned long long>(lostBytes), span.c_str());
        if (lostLinesKnown) {
            lost->push_back(std::to_string(lostBufferLines) + " line(s)" + span +
                            ", never saved because the folder could not be written");
            *lostLines += lostBufferLines;
        } else {
            lost->push_back("the lines of " + std::to_string(lostBytes) + " bytes" + span +
                            ", never saved because the folder could not be written");
            *lostApprox = true;
        }
    }
    if (refused > 0) {
        std::string whys;
        for (const std::string& w : refusedWhy)
            whys += (whys.empty() ? "" : "; ") + w;
        appendf(out, "  hand-backs refused: %llu (%s)\n", static_cast<unsigned long long>(refused),
                whys.c_str());
        // A buffer saved already (its answer was lost, then it was offered again) is in the
        // camera log, whatever the library copied of it (perhaps nothing: it may have been
        // zeroed for reuse).
        if (refusedSaved > 0) {
            other->push_back(std::to_string(refusedSaved) +
                             " refused hand-back(s) of buffers saved already (the answer to "
                             "an earlier hand-back was lost)");
        }
        // The library copies a refused buffer's text to the main log (framed, counted above).
        const uint64_t unsaved = refused - refusedSaved;
        if (unsaved > 0 && p.heldCopyRuns > 0) {
            other->push_back(std::to_string(unsaved) +
                             " refused hand-back(s), their text copied "
                             "to the main log");
        } else if (unsaved > 0 && mMainLogRead) {
            lost->push_back("the lines of " + std::to_string(unsaved) +
                            " refused hand-back(s), never saved because the hand-back was "
                            "refused, and no copy of them in the main log");
            *lostApprox = true;
        } else if (unsaved > 0) {
            other->push_back(std::to_string(unsaved) +
                             " refused hand-back(s), their text copied to the main log, which "
                             "was not read");
        }
    }
    if (holderGone > 0 && p.heldCopyRuns == 0) {
        // cameralogd and the process both ended while it held a buffer: what it wrote past
        // the part saved is gone, and nothing tells how much (perhaps nothing).
        appendf(out, "  %zu buffer(s) held when both cameralogd and the process ended\n",
                holderGone);
        lost->push_back("perhaps some line(s)" +
                        (p.cameraLines > 0 ? " after " + healthTime(p.lastCamera) : std::string()) +
                        ", never saved because cameralogd and the process both ended while it "
                        "held a buffer, and no copy of them in the main log");
        *lostApprox = true;
    }
    if (mFoldersRead && mEventsFiles.empty() && p.cameraLines == 0 && p.pieces.empty() &&
        p.redirectSeen) {
        other->push_back("no camera line: if it logged any, they may have been removed");
    }
}

}  // namespace camlogcat
