// cameralogd's events file: records in order with one sequence, rotated past its bound
// without losing one, nothing written through a planted file, and the records that could not
// be written counted, said once and recorded when writing works again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "events_file.h"
#include "fixtures/test_env.h"
#include "kesu/daemon_events.h"

namespace cameralogd {
namespace {

using kesu::test::deviceDir;
using kesu::test::readFile;

// Lines that do not parse are skipped without a word, so a caller that must notice a damaged
// record has to check the number returned.
std::vector<kesu::EventRecord> recordsOf(const std::string& path) {
    std::vector<kesu::EventRecord> records;
    std::istringstream in(readFile(path));
    for (std::string line; std::getline(in, line);) {
        kesu::EventRecord record;
        if (kesu::parseEventRecord(line, &record)) records.push_back(record);
    }
    return records;
}

// What this process writes to stderr while it lives.
class StderrCapture {
  public:
    StderrCapture() : mPath(deviceDir() + "/stderr-" + std::to_string(sCount++)) {
        // Flushed before the switch, so text buffered earlier goes to the old stderr and not into
        // the capture.
        fflush(stderr);
        mSaved = dup(STDERR_FILENO);
        const int fd = open(mPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        // Descriptor 2 now holds the file open itself, so fd can be closed.
        dup2(fd, STDERR_FILENO);
        close(fd);
    }
    ~StderrCapture() {
        dup2(mSaved, STDERR_FILENO);
        close(mSaved);
    }
    std::string text() const { return readFile(mPath); }

  private:
    // Numbers the capture files, so that two captures in one process do not share one.
    static inline int sCount = 0;
    std::string mPath;
    int mSaved = -1;
};

class EventsFileTest : public testing::Test {
  protected:
    void SetUp() override {
        mDir = deviceDir() + "/events-" +
               testing::UnitTest::GetInstance()->current_test_info()->name();
        // Fails if the directory is already there, so a test cannot start on files left by an
        // earlier run.
        ASSERT_EQ(mkdir(mDir.c_str(), 0700), 0);
    }
    std::string path(const char* name) const { return mDir + "/" + name; }
    // The pid serves as a tag: tests pass the loop index and later tell from it which write a
    // record came from.
    static kesu::EventRecord cut(int64_t pid) {
        return kesu::EventRecord(kesu::event::kCut).add(kesu::event::kPid, pid);
    }
    std::string mDir;
};

TEST_F(EventsFileTest, RotatesPastItsBoundKeepingEveryRecordInOrder) {
    EventsFile file;
    file.open(mDir, "run-1");
    // Records of about 200 bytes: a few thousand take it past the bound more than once.
    const std::string padding(120, 'x');
    constexpr int kRecords = 4000;
    for (int i = 0; i < kRecords; ++i)
        file.write(cut(i).add(kesu::event::kWhy, padding));
    const auto older = recordsOf(path(kesu::kOldEventsFileName));
    const auto newer = recordsOf(path(kesu::kEventsFileName));
    // A non-empty older file proves that rotation took place; without it the checks below would
    // say little.
    ASSERT_FALSE(older.empty());
    ASSERT_FALSE(newer.empty());
    struct stat st {};
    ASSERT_EQ(stat(path(kesu::kEventsFileName).c_str(), &st), 0);
    EXPECT_LE(static_cast<uint64_t>(st.st_size), kesu::kEventsFileBytes);
    ASSERT_EQ(stat(path(kesu::kOldEventsFileName).c_str(), &st), 0);
    EXPECT_LE(static_cast<uint64_t>(st.st_size), kesu::kEventsFileBytes);
    // The two files end with the newest records, one run of them, none missing or doubled.
    std::vector<kesu::EventRecord> all = older;
    all.insert(all.end(), newer.begin(), newer.end());
    // Rotation may have dropped the oldest records, so positions are counted back from the last
    // sequence number.
    const uint64_t last = all.back().numberOr(kesu::event::kSeq, 0);
    EXPECT_EQ(last, static_cast<uint64_t>(kRecords));
    for (size_t i = 0; i < all.size(); ++i) {
        // Sequence numbers start at 1 and pids at 0. If 2500 of the 4000 records remained, the
        // first would have sequence 1501 and pid 1500, and the last 4000 and 3999.
        EXPECT_EQ(all[i].numberOr(kesu::event::kSeq, 0), last - all.size() + 1 + i) << i;
        EXPECT_EQ(all[i].numberOr(kesu::event::kPid, 0), last - all.size() + i) << i;
    }
    // Records that rotation discards do not count as lost.
    EXPECT_EQ(file.lostRecords(), 0u);
}

TEST_F(EventsFileTest, WritesNothingThroughAPlantedFileAndCountsWhatItCouldNotWrite) {
    const std::string target = mDir + "/elsewhere";
    // The link's target does not exist, so an open that followed the link and created the file
    // would be seen by the access() check below.
    ASSERT_EQ(symlink(target.c_str(), path(kesu::kEventsFileName).c_str()), 0);
    // Set up before open(), so a complaint from either open() or the first write is caught.
    StderrCapture err;
    EventsFile file;
    file.open(mDir, "run-1");
    for (int i = 0; i < 3; ++i)
        file.write(cut(i));
    EXPECT_EQ(access(target.c_str(), F_OK), -1) << "written through the link";
    EXPECT_EQ(file.lostRecords(), 3u);
    // Said once, however many records it costs.
    const std::string said = err.text();
    EXPECT_NE(said.find("cannot open the events file"), std::string::npos) << said;
    // The second search starts one character past the first hit, so finding nothing means the
    // message came once.
    EXPECT_EQ(said.find("cannot", said.find("cannot") + 1), std::string::npos) << said;

    // Removes the link itself. The next write must then succeed without another call to open().
    ASSERT_EQ(unlink(path(kesu::kEventsFileName).c_str()), 0);
    file.write(cut(3));
    const auto records = recordsOf(path(kesu::kEventsFileName));
    // One write leaves two records: the count of lost ones, then the record itself.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].kind(), kesu::event::kEventsLost);
    EXPECT_EQ(records[0].numberOr(kesu::event::kCount, 0), 3u);
    EXPECT_EQ(records[1].numberOr(kesu::event::kPid, 0), 3u);
    // The three failed writes used up 1 to 3 and the loss record took 4, which leaves 5.
    EXPECT_EQ(records[1].numberOr(kesu::event::kSeq, 0), 5u) << "the gap shows too";
    EXPECT_NE(err.text().find("is written again; 3 record(s) were lost"), std::string::npos)
            << err.text();
}

TEST_F(EventsFileTest, ARecordThatAnEarlierRunCutShortEndsBeforeTheNextOne) {
    {
        const int fd = open(path(kesu::kEventsFileName).c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        // The 44 bytes stop inside a field name and have no newline.
        ASSERT_EQ(write(fd, "time=2027-01-04T02:41:03.000001 event=cut pi", 44), 44);
        close(fd);
    }
    EventsFile file;
    file.open(mDir, "run-2");
    file.write(cut(7));
    const std::string text = readFile(path(kesu::kEventsFileName));
    // One newline closes the fragment and one ends the new record. Were they joined on one line,
    // there would be only one.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
    const auto records = recordsOf(path(kesu::kEventsFileName));
    ASSERT_EQ(records.size(), 1u) << text;
    EXPECT_EQ(records[0].numberOr(kesu::event::kPid, 0), 7u);
    std::string run;
    EXPECT_TRUE(records[0].text(kesu::event::kRun, &run));
    EXPECT_EQ(run, "run-2");
}

}  // namespace
}  // namespace cameralogd
