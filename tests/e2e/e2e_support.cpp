/*
 * Starts the service and camera processes for the tests, reads back what they logged, and judges
 * whether messages were lost, doubled or reordered. Camera log text is joined from a process's
 * pieces, split into lines by parseCameraLog, and reduced by messageSequences to lists of message
 * numbers for each label and thread. The main log takes a parallel path through mainLogLines,
 * which also marks the lines written as part of a copy. findLines brings both sides together in a
 * Found, on which eachOnce and allInCameraLog give their verdicts. The writers must be done before
 * findLines reads, because it does not wait as cameraLines does.
 */
#include "e2e_support.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>
#include <vector>

#include <kesu/camera_log_files.h>

#include "fixtures/test_env.h"

#if KESU_HAVE_ZSTD
#include <zstd.h>
#endif

namespace kesu::test {

namespace {
// Shared by both start functions, so each start gets an error file of its own: a service and then
// a camera write to cameralogd-1.err and camera-2.err. A restarted service thus never shares a
// file with the run before it. The counter has no lock, so processes are to be started from one
// thread at a time.
int gStarted = 0;

std::string errFile(const char* what) {
    return deviceDir() + "/" + what + "-" + std::to_string(++gStarted) + ".err";
}
}  // namespace

// Returns only after the ready line has appeared in the error output, so a caller may connect at
// once. On a failed start or a timeout the test is marked failed and null comes back; the test
// goes on running, so callers still have to check the pointer.
std::unique_ptr<Process> startDaemon(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {binDir() + "/cameralogd"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto daemon = Process::start(argv, errFile("cameralogd"));
    if (daemon == nullptr) {
        ADD_FAILURE() << "cannot start cameralogd";
        return nullptr;
    }
    if (!daemon->waitForErr("cameralogd: ready\n", 20s)) {
        ADD_FAILURE() << "cameralogd did not become ready:\n" << daemon->errText();
        return nullptr;
    }
    return daemon;
}

// Unlike startDaemon, this waits for no output: a non-null result says only that the process was
// started.
std::unique_ptr<Process> startCamera(const Process::Env& env) {
    auto camera = Process::start({binDir() + "/e2e_camera_process"}, errFile("camera"), env);
    if (camera == nullptr) ADD_FAILURE() << "cannot start the camera process";
    return camera;
}

std::string cameraLogPath(pid_t pid) {
    return kesu::cameraLogFolder() + "/" + kesu::cameraLogFileName(pid);
}

namespace {

// Reads a decimal number at *p; false when there is none.
bool number(const char*& p, int* value) {
    // A sign or a leading blank is not a number here, and both p and *value stay as they were.
    if (*p < '0' || *p > '9') return false;
    long n = 0;
    // The bound is tested before each digit is added, so n ends at 999,999,999 at most and fits an
    // int. Digits beyond that stay unread, and the callers then reject the line because they find
    // a digit where a blank or the end must follow.
    while (*p >= '0' && *p <= '9' && n < 100'000'000)
        n = n * 10 + (*p++ - '0');
    *value = static_cast<int>(n);
    return true;
}

// At least one blank is required, but a run is accepted because the %5d fields are padded on the
// left: pid 70 is written as three blanks and "70" after the separating blank.
bool skipBlanks(const char*& p) {
    if (*p != ' ') return false;
    while (*p == ' ')
        ++p;
    return true;
}

// "%4d-%02d-%02d %02d:%02d:%02d.%06d %5d %5d %c %s: %s"
bool parseLine(const std::string& line, CameraLine* out) {
    // Here 'd' stands for any digit and every other character for itself. Only the shape is
    // checked, not the ranges, so month 99 would pass.
    static constexpr char kTimeShape[] = "dddd-dd-dd dd:dd:dd.dddddd";
    const size_t timeLength = sizeof(kTimeShape) - 1;
    if (line.size() < timeLength) return false;
    for (size_t i = 0; i < timeLength; ++i) {
        const bool digit = line[i] >= '0' && line[i] <= '9';
        if (kTimeShape[i] == 'd' ? !digit : line[i] != kTimeShape[i]) return false;
    }
    // From here on the terminating zero of c_str() ends the parse: it matches none of the expected
    // characters, so a line cut short fails a check before anything behind it is read. When false
    // is returned, *out may already be partly filled.
    const char* p = line.c_str() + timeLength;
    if (!skipBlanks(p) || !number(p, &out->pid) || !skipBlanks(p) || !number(p, &out->tid)) {
        return false;
    }
    if (*p++ != ' ' || *p < 'A' || *p > 'Z') return false;
    out->priority = *p++;
    if (*p++ != ' ') return false;
    // The first ": " ends the tag, so a message may contain one itself: "E2E: a: b" gives the tag
    // "E2E" and the text "a: b".
    const char* colon = strstr(p, ": ");
    if (colon == nullptr) return false;
    out->tag.assign(p, static_cast<size_t>(colon - p));
    out->text = colon + 2;
    return true;
}

}  // namespace

std::vector<CameraLine> parseCameraLog(const std::string& text, std::vector<std::string>* broken) {
    std::vector<CameraLine> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // A last line without its line feed counts as broken even if it would parse, since its
        // text may have been cut off.
        if (end == std::string::npos) {
            broken->push_back(text.substr(start) + " (no line feed at the end)");
            break;
        }
        const std::string line = text.substr(start, end - start);
        CameraLine parsed;
        if (parseLine(line, &parsed)) {
            lines.push_back(std::move(parsed));
        } else {
            broken->push_back(line);
        }
        start = end + 1;
    }
    return lines;
}

namespace {

// What `read` returns once it has stopped changing for 200 ms (at most 10 s).
template <class Read>
std::string settled(Read read) {
    // Polls every 20 ms, and each change restarts the quiet period. The 10 s limit runs from the
    // first read, and when it is reached the latest text is returned although it may still be
    // changing. Text that is unchanged from the start, even empty, counts as settled after 200 ms,
    // so this does not wait for a first line to appear.
    std::string text = read();
    auto quietSince = std::chrono::steady_clock::now();
    for (const auto end = quietSince + 10s; std::chrono::steady_clock::now() < end;) {
        std::this_thread::sleep_for(20ms);
        std::string now = read();
        if (now != text) {
            text = std::move(now);
            quietSince = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - quietSince >= 200ms) {
            break;
        }
    }
    return text;
}

}  // namespace

std::string settledFile(const std::string& path) {
    // cameralogd answers a hand-back before its writer thread has saved the text: wait
    // until the file has stopped growing for a while.
    return settled([&] { return readFile(path); });
}

std::vector<CameraLine> cameraLines(pid_t pid) {
    std::vector<std::string> broken;
    const std::string text = settled([&] { return cameraLogText(pid); });
    std::vector<CameraLine> lines = parseCameraLog(text, &broken);
    EXPECT_EQ(broken, std::vector<std::string>{}) << "lines that are not whole";
    for (const CameraLine& line : lines) {
        EXPECT_EQ(line.pid, pid) << line.text;
        EXPECT_EQ(line.tag, "E2E") << line.text;
        // One wrong line is enough to fail the test; stopping here keeps a foreign log from adding
        // a failure for every line.
        if (line.pid != pid || line.tag != "E2E") break;
    }
    return lines;
}

// "held m7" adds 7 under {"held", -1}, and "W t2 m5" adds 5 under {"W", 2}. Numbers keep the order
// of the lines and repeats are kept, as the later checks look for both. Text of another form,
// including anything after the number, is skipped without a report.
Sequences messageSequences(const std::vector<CameraLine>& lines) {
    Sequences out;
    for (const CameraLine& line : lines) {
        const size_t blank = line.text.find(' ');
        if (blank == std::string::npos || blank == 0) continue;
        const std::string label = line.text.substr(0, blank);
        const char* p = line.text.c_str() + blank + 1;
        int thread = -1;
        int message = 0;
        if (*p == 't') {
            ++p;
            if (!number(p, &thread) || *p++ != ' ') continue;
        }
        if (*p++ != 'm' || !number(p, &message) || *p != '\0') continue;
        out[{label, thread}].push_back(message);
    }
    return out;
}

std::vector<int> upTo(int count) {
    std::vector<int> numbers(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i)
        numbers[static_cast<size_t>(i)] = i;
    return numbers;
}

// Passes only for exactly 0 to count - 1 in this order; pass -1 as the thread for messages without
// one. A label that never appeared is treated as an empty list.
testing::AssertionResult allInOrder(const Sequences& sequences, const std::string& label,
                                    int thread, int count) {
    auto it = sequences.find({label, thread});
    const std::vector<int> none;
    const std::vector<int>& got = it != sequences.end() ? it->second : none;
    // The first wrong position is reported before the total, as it tells more: 0, 1, 3 with a
    // count of 4 gives "message 2 is m3", not "3 messages instead of 4".
    for (size_t i = 0; i < got.size() && i < static_cast<size_t>(count); ++i) {
        if (got[i] != static_cast<int>(i)) {
            return testing::AssertionFailure()
                   << label << " t" << thread << ": message " << i << " is m" << got[i];
        }
    }
    if (got.size() != static_cast<size_t>(count)) {
        return testing::AssertionFailure()
               << label << " t" << thread << ": " << got.size() << " messages instead of " << count;
    }
    return testing::AssertionSuccess();
}

std::string decompressedPiece(const std::string& path) {
#if KESU_HAVE_ZSTD
    const std::string data = readFile(path);
    std::unique_ptr<ZSTD_DCtx, size_t (*)(ZSTD_DCtx*)> dctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
    std::string text;
    std::vector<char> out(ZSTD_DStreamOutSize());
    ZSTD_inBuffer from = {data.data(), data.size(), 0};
    // Holds the decoder's last result: zero means that a frame was decoded and flushed to its end,
    // anything else that more input was expected.
    size_t last = 1;
    for (;;) {
        ZSTD_outBuffer to = {out.data(), out.size(), 0};
        last = ZSTD_decompressStream(dctx.get(), &to, &from);
        // What was decoded before the damage is kept, with a marker after it, so a failing test
        // shows how far the piece could be read.
        if (ZSTD_isError(last)) return text + "<damaged compressed piece " + path + ">\n";
        text.append(out.data(), to.pos);
        // Used-up input alone is not the end: if the output buffer was filled, the decoder may
        // still hold text, so another round is needed.
        if (from.pos == from.size && to.pos < to.size) break;
    }
    if (last != 0) text += "<compressed piece cut short " + path + ">\n";
    return text;
#else
    // Built without the library, the piece is replaced by a placeholder. It lacks the time prefix,
    // so on a line of its own parseCameraLog lists it as broken.
    return "<compressed piece " + path + ">\n";
#endif
}

std::string cameraLogText(pid_t pid) {
    const std::string folder = kesu::cameraLogFolder();
    // By piece, the plain form before the compressed one (which is then not read).
    std::vector<std::tuple<uint32_t, bool, std::string>> pieces;
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* entry = readdir(dir)) {
            kesu::CameraLogFileName name;
            if (kesu::parseCameraLogFileName(entry->d_name, &name) && name.pid == pid) {
                pieces.emplace_back(name.piece, false, entry->d_name);
            } else if (kesu::parseCompressedCameraLogFileName(entry->d_name, &name) &&
                       name.pid == pid) {
                pieces.emplace_back(name.piece, true, entry->d_name);
            }
        }
        closedir(dir);
    }
    // The folder lists its entries in no useful order. Piece numbers are compared as integers, so
    // piece 10 comes after piece 2 and the joined text runs in piece order.
    std::sort(pieces.begin(), pieces.end());
    std::string text;
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0 && std::get<0>(pieces[i]) == std::get<0>(pieces[i - 1])) continue;
        const std::string path = folder + "/" + std::get<2>(pieces[i]);
        text += std::get<1>(pieces[i]) ? decompressedPiece(path) : readFile(path);
    }
    return text;
}

MainLogLines mainLogLines(std::vector<std::string>* torn) {
    return mainLogLines(mainLogPath(), torn);
}

MainLogLines mainLogLines(const std::string& path, std::vector<std::string>* torn) {
    MainLogLines out;
    // The threads (pid, tid) that are between the frame lines of a copy.
    std::set<std::pair<int, int>> copying;
    std::istringstream in(readFile(path));
    for (std::string line; std::getline(in, line);) {
        if (line.find(" QELCamLog: camera log buffer ") != std::string::npos) {
            char date[16] = {}, time[16] = {};
            int pid = 0, tid = 0;
            // Copies are tracked by thread because lines of other threads may fall between the two
            // frame lines; those must not be taken for copied ones. The widths of 15 leave room
            // for the terminator in the 16-byte arrays.
            if (sscanf(line.c_str(), "%15s %15s %d %d", date, time, &pid, &tid) == 4) {
                if (line.find("; copying its ") != std::string::npos) copying.insert({pid, tid});
                if (line.find(": copied ") != std::string::npos) copying.erase({pid, tid});
            }
            continue;
        }
        // The search leaves out the colon, so a line damaged right after the tag still gets to the
        // stricter check below and is reported as torn.
        if (line.find(" E2E") == std::string::npos) continue;
        CameraLine parsed;
        char date[16] = {}, time[16] = {}, priority = 0;
        int consumed = 0;
        // %n stores the offset reached and is not counted in the result, hence 5. The blank before
        // it skips padding, so the offset is where the tag starts. In "12-22 19:00:00.000001 70 71
        // I E2E: B t0 m3" it is 30, and the text begins 5 further on, at 35.
        if (sscanf(line.c_str(), "%15s %15s %d %d %c %n", date, time, &parsed.pid, &parsed.tid,
                   &priority, &consumed) != 5 ||
            line.compare(static_cast<size_t>(consumed), 5, "E2E: ") != 0) {
            torn->push_back(line);
            continue;
        }
        parsed.priority = priority;
        parsed.tag = "E2E";
        parsed.text = line.substr(static_cast<size_t>(consumed) + 5);
        parsed.copy = copying.count({parsed.pid, parsed.tid}) != 0;
        out[parsed.pid].push_back(parsed);
    }
    return out;
}

Found findLines(pid_t pid, const MainLogLines& mainLines) {
    Found found;
    std::vector<CameraLine> camera = parseCameraLog(cameraLogText(pid), &found.torn);
    for (const CameraLine& line : camera) {
        // Such a line is reported as torn but stays in `camera`, so its message number is still
        // counted below.
        if (line.pid != pid || line.tag != "E2E") found.torn.push_back(line.text);
    }
    found.camera = messageSequences(camera);
    auto it = mainLines.find(pid);
    if (it != mainLines.end()) {
        std::vector<CameraLine> main, copies;
        for (const CameraLine& line : it->second)
            (line.copy ? copies : main).push_back(line);
        found.main = messageSequences(main);
        found.copies = messageSequences(copies);
    }
    return found;
}

// The camera log and the main log together must hold each number once. A copy may repeat one of
// them, or stand in for a missing one, but may itself appear only once. With a count of 4, camera
// 0 1, main 2 and copies 1 3 pass.
testing::AssertionResult eachOnce(const Found& found, const std::string& label, int thread,
                                  int count, bool inOrder) {
    const std::pair<std::string, int> key{label, thread};
    std::vector<int> camera, main, copies;
    if (auto it = found.camera.find(key); it != found.camera.end()) camera = it->second;
    if (auto it = found.main.find(key); it != found.main.end()) main = it->second;
    if (auto it = found.copies.find(key); it != found.copies.end()) copies = it->second;
    // Order is checked within each log by itself, and not for the copies. Equal neighbours pass
    // here and are found as duplicates below.
    if (inOrder && (!std::is_sorted(camera.begin(), camera.end()) ||
                    !std::is_sorted(main.begin(), main.end()))) {
        return testing::AssertionFailure() << label << " t" << thread << ": out of order";
    }
    std::vector<int> all = camera;
    all.insert(all.end(), main.begin(), main.end());
    std::sort(all.begin(), all.end());
    std::vector<int> lost, twice;
    std::set<int> seen;
    for (int n : all) {
        if (!seen.insert(n).second) twice.push_back(n);
    }
    std::set<int> copied;
    for (int n : copies) {
        if (!copied.insert(n).second) twice.push_back(n);
    }
    for (int i = 0; i < count; ++i) {
        if (seen.count(i) == 0 && copied.count(i) == 0) lost.push_back(i);
    }
    std::set<int> any = seen;
    any.insert(copied.begin(), copied.end());
    // The size test catches numbers outside the range: 0 1 2 7 with a count of 3 has nothing lost
    // or doubled, yet holds four numbers. Such a failure reads "0 lost, 0 twice".
    if (lost.empty() && twice.empty() && static_cast<int>(any.size()) == count) {
        return testing::AssertionSuccess()
               << label << " t" << thread << ": " << camera.size() << " camera, " << main.size()
               << " main, " << copies.size() << " copied";
    }
    auto failure = testing::AssertionFailure();
    failure << label << " t" << thread << ": " << lost.size() << " lost, " << twice.size()
            << " twice (" << camera.size() << " camera, " << main.size() << " main, "
            << copies.size() << " copied)";
    if (!lost.empty()) failure << "; first lost m" << lost.front();
    if (!twice.empty()) failure << "; first twice m" << twice.front();
    return failure;
}

// Stricter than eachOnce: a single line of this label and thread in the main log fails it, even
// one that is a copy.
testing::AssertionResult allInCameraLog(const Found& found, const std::string& label, int thread,
                                        int count) {
    testing::AssertionResult inOrder = allInOrder(found.camera, label, thread, count);
    if (!inOrder) return inOrder;
    if (found.main.count({label, thread}) != 0 || found.copies.count({label, thread}) != 0) {
        return testing::AssertionFailure() << label << " t" << thread << ": in the main log too";
    }
    return testing::AssertionSuccess();
}

// Takes the cameras one after another. The labels W and A, the 4 threads and the 600 messages must
// agree with what expectEveryLineOnce looks for. A failed ASSERT leaves only this function, so the
// remaining cameras are not told to exit and the calling test continues.
void logOnAndEnd(std::vector<std::unique_ptr<Process>>& cameras, int afterCount) {
    for (auto& camera : cameras) {
        ASSERT_EQ(camera->ask("threads 4 600 0 W", 60s), "ok");
        ASSERT_EQ(camera->ask("threads 4 " + std::to_string(afterCount) + " 0 A", 60s), "ok");
        ASSERT_EQ(camera->ask("unredirect", 20s), "ok");
        ASSERT_TRUE(camera->send("exit"));
        EXPECT_EQ(camera->wait(20s), 0);
    }
}

// B and W may be spread over both logs, as long as nothing is lost or doubled; A must be in the
// camera log alone. The B messages are not written by logOnAndEnd, so the caller has to have them
// logged, with breakCount for each thread.
void expectEveryLineOnce(const Found& found, int threads, int breakCount, int afterCount) {
    EXPECT_EQ(found.torn, std::vector<std::string>{}) << "torn camera log lines";
    for (int t = 0; t < threads; ++t) {
        EXPECT_TRUE(eachOnce(found, "B", t, breakCount));
        EXPECT_TRUE(eachOnce(found, "W", t, 600));
        EXPECT_TRUE(allInCameraLog(found, "A", t, afterCount));
    }
}

}  // namespace kesu::test
