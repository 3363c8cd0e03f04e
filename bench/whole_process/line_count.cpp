#include "line_count.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace kesu::bench {

void TextTail::read(const std::vector<std::string>& paths, LineCount* count) {
    read(paths, [count](std::string_view line) { count->addLine(line); });
}

void TextTail::read(const std::vector<std::string>& paths,
                    const std::function<void(std::string_view)>& line) {
    for (const auto& path : paths) {
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        off_t& offset = mOffsets[path];
        struct stat info;
        if (fstat(fd, &info) == 0 && info.st_size < offset) offset = 0;
        std::string text;
        char chunk[1 << 16];
        ssize_t got;
        while ((got = pread(fd, chunk, sizeof(chunk), offset + static_cast<off_t>(text.size()))) >
               0) {
            text.append(chunk, static_cast<size_t>(got));
        }
        close(fd);
        size_t start = 0;
        size_t end;
        while ((end = text.find('\n', start)) != std::string::npos) {
            line(std::string_view(text).substr(start, end - start));
            start = end + 1;
        }
        offset += static_cast<off_t>(start);
    }
}

// "DATE TIME PID TID LETTER BenchPipeline: [file:line function() ]processing frame ..."
void LineCount::addLine(std::string_view line) {
    const std::string text(line);
    const std::string mark = std::string(" ") + kBenchTag + ": ";
    const size_t tagAt = text.find(mark);
    if (tagAt == std::string::npos) return;  // not the bench's
    long pid = 0, tid = 0;
    char date[16], time[24], letter[4];
    if (sscanf(text.c_str(), "%15s %23s %ld %ld %3s", date, time, &pid, &tid, letter) != 5) {
        ++mTorn;  // the tag without the fields before it: a piece of a line
        return;
    }
    if (pid != mPid) return;
    const size_t bodyAt = text.find("processing frame ", tagAt);
    int frame = -1, exposure = -1;
    if (bodyAt == std::string::npos ||
        sscanf(text.c_str() + bodyAt, "processing frame %d with exposure %dms", &frame,
               &exposure) != 2 ||
        frame < 0 || exposure < 0 || exposure >= mThreads || strcmp(letter, "I") != 0) {
        ++mTorn;
        return;
    }
    char expected[128];
    // Rebuilding the text from the parsed numbers also checks the gain and anything trailing:
    // frame 1234 must end in "gain 3.4".
    snprintf(expected, sizeof(expected), "processing frame %d with exposure %dms and gain %.1f",
             frame, exposure, (frame % 100) / 10.0);
    Thread& thread = mByTid[tid];
    if (thread.exposure < 0) thread.exposure = exposure;
    if (text.compare(bodyAt, std::string::npos, expected) != 0 || exposure != thread.exposure) {
        ++mTorn;
        return;
    }
    // A frame below next counts as duplicated even if it merely arrived late: with next 5, frame 8
    // adds 3 to skipped and sets next to 9, so a later 6 lands here.
    if (frame < thread.next) {
        ++mDuplicated;
        return;
    }
    thread.skipped += frame - thread.next;
    thread.next = frame + 1;
    ++mGood;
}

long LineCount::lost() const {
    long lost = 0;
    for (const auto& entry : mByTid) {
        const Thread& thread = entry.second;
        lost += thread.skipped + std::max(0L, mLines - thread.next);
    }
    return lost + std::max(0L, mThreads - static_cast<long>(mByTid.size())) * mLines;
}

std::string LineCount::verdict() const {
    const long lost = this->lost();
    const long threadsSeen = static_cast<long>(mByTid.size());
    if (lost == 0 && mDuplicated == 0 && mTorn == 0 && threadsSeen == mThreads &&
        mGood == mThreads * mLines) {
        return "";
    }
    char text[200];
    snprintf(text, sizeof(text),
             "%ld of %ld lines saved whole, once and in order: %ld lost, %ld duplicated, "
             "%ld torn, %ld thread ids for %d threads",
             mGood, mThreads * mLines, lost, mDuplicated, mTorn, threadsSeen, mThreads);
    return text;
}

}  // namespace kesu::bench
