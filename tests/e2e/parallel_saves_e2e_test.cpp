// Many camera processes saving at once into one cameralogd whose folder is over its limit
// all along: every numbered line of every thread is in the camera log exactly once, whole
// and in order, or counted in the events file's record of a removed piece.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <kesu/camera_log_files.h>
#include <kesu/daemon_events.h>

#include "e2e_support.h"
#include "fixtures/test_env.h"

namespace kesu::test {
namespace {

constexpr int kProcesses = 16;
constexpr int kThreads = 4;
constexpr int kLines = 20000;  // per thread, flat out

// The value of `key` in an events record line, or "".
std::string fieldOf(const std::string& record, const std::string& key) {
    const std::string at = " " + key + "=";
    const size_t start = record.find(at);
    if (start == std::string::npos) return "";
    const size_t from = start + at.size();
    return record.substr(from, record.find(' ', from) - from);
}

// Lines of removed pieces by pid, from both events files.
std::map<int, uint64_t> removedLines() {
    std::map<int, uint64_t> removed;
    for (const char* name : {kOldEventsFileName, kEventsFileName}) {
        std::istringstream records(readFile(cameraLogFolder() + "/" + name));
        for (std::string record; std::getline(records, record);) {
            if (fieldOf(record, "event") != event::kRemoved) continue;
            EXPECT_NE(fieldOf(record, "lines"), "") << "a removed piece unread: " << record;
            if (fieldOf(record, "lines").empty()) continue;
            removed[std::stoi(fieldOf(record, "pid"))] += std::stoull(fieldOf(record, "lines"));
        }
    }
    return removed;
}

TEST(ParallelSavesEndToEnd, EveryLineKeptOnceOrCountedAsRemovedUnderTheFolderLimit) {
    // Small buffers: many hand-backs at once; a limit the run passes many times over.
    auto daemon = startDaemon({"--buffer-size", "16384", "--max-bytes", "2097152"});
    ASSERT_NE(daemon, nullptr);
    std::vector<std::unique_ptr<Process>> cameras;
    for (int i = 0; i < kProcesses; ++i) {
        cameras.push_back(startCamera());
        ASSERT_NE(cameras.back(), nullptr);
        ASSERT_EQ(cameras.back()->ask("redirect", 20s), "ok");
    }
    for (auto& camera : cameras) {
        ASSERT_TRUE(camera->send("threads " + std::to_string(kThreads) + " " +
                                 std::to_string(kLines) + " 0 S"));
    }
    for (auto& camera : cameras)
        ASSERT_EQ(camera->readLine(120s), "ok");
    for (auto& camera : cameras) {
        ASSERT_EQ(camera->ask("unredirect", 20s), "ok");
        ASSERT_TRUE(camera->send("exit"));
        EXPECT_EQ(camera->wait(20s), 0);
    }
    ASSERT_EQ(daemon->stop(SIGTERM, 30s), 0) << daemon->errText();

    const std::map<int, uint64_t> removed = removedLines();
    EXPECT_FALSE(removed.empty()) << "the limit removed nothing";
    std::vector<std::string> torn;
    const MainLogLines mainLines = mainLogLines(&torn);
    EXPECT_EQ(torn, std::vector<std::string>{});
    for (auto& camera : cameras) {
        SCOPED_TRACE("camera process " + std::to_string(camera->pid()));
        const Found found = findLines(camera->pid(), mainLines);
        EXPECT_EQ(found.torn, std::vector<std::string>{});
        uint64_t kept = 0;
        uint64_t elsewhere = 0;
        for (int t = 0; t < kThreads; ++t) {
            auto it = found.camera.find({"S", t});
            if (it == found.camera.end()) continue;
            const std::vector<int>& got = it->second;
            for (size_t i = 1; i < got.size(); ++i)
                ASSERT_GT(got[i], got[i - 1]) << "t" << t << ": doubled or out of order";
            kept += got.size();
        }
        for (const Sequences* lines : {&found.main, &found.copies}) {
            for (const auto& entry : *lines)
                elsewhere += entry.second.size();
        }
        const auto gone = removed.find(camera->pid());
        const uint64_t removedHere = gone == removed.end() ? 0 : gone->second;
        EXPECT_EQ(elsewhere, 0u) << "no line fell back to the main log";
        EXPECT_EQ(kept + removedHere, static_cast<uint64_t>(kThreads * kLines))
                << "kept " << kept << ", removed " << removedHere;
    }
}

}  // namespace
}  // namespace kesu::test
