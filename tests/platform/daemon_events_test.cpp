// The events file's records: what cameralogd writes, camlogcat reads back field for field,
// whatever bytes a value holds; a line that is not a record is not taken for one.
#include <gtest/gtest.h>

#include <string>

#include "kesu/daemon_events.h"

namespace kesu {
namespace {

TEST(DaemonEventsTest, ValuesComeBackWhateverTheyHold) {
    const std::string why = "a b%c\td=e\x01\x7f \xc3\xa9";
    EventRecord record(event::kRefused);
    record.add(event::kPid, int64_t{4242}).add(event::kWhy, why).addNumber(event::kCount, 199);
    const std::string line = formatEventRecord(record, "2027-01-04T02:41:03.123456", "77-123", 9);
    ASSERT_EQ(line.back(), '\n');
    EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line";
    EXPECT_EQ(line.rfind("time=2027-01-04T02:41:03.123456 run=77-123 seq=9 event=refused pid=4242 ",
                         0),
              0u)
            << line;
    EventRecord back;
    ASSERT_TRUE(parseEventRecord(line.substr(0, line.size() - 1), &back)) << line;
    EXPECT_EQ(back.kind(), event::kRefused);
    std::string text;
    ASSERT_TRUE(back.text(event::kWhy, &text));
    EXPECT_EQ(text, why);
    EXPECT_EQ(back.numberOr(event::kPid, 0), 4242u);
    EXPECT_EQ(back.numberOr(event::kCount, 0), 199u);
    EXPECT_EQ(back.numberOr(event::kSeq, 0), 9u);
    ASSERT_TRUE(back.text(event::kRun, &text));
    EXPECT_EQ(text, "77-123");
    // A line that a CRLF copy left is the same record.
    EventRecord crlf;
    ASSERT_TRUE(parseEventRecord(line.substr(0, line.size() - 1) + "\r", &crlf));
    EXPECT_EQ(crlf.numberOr(event::kCount, 0), 199u);
}

TEST(DaemonEventsTest, UnknownKeysAreKeptAndNumbersChecked) {
    EventRecord record;
    ASSERT_TRUE(parseEventRecord("time=2027-01-04T02:41:03.000001 event=future-kind x=1 lines=12a",
                                 &record));
    EXPECT_EQ(record.kind(), "future-kind");
    EXPECT_EQ(record.numberOr("x", 0), 1u);
    uint64_t lines = 0;
    EXPECT_FALSE(record.number(event::kLines, &lines)) << "not a number";
    EXPECT_EQ(record.numberOr(event::kBytes, 7), 7u) << "missing";
}

struct NotARecord {
    const char* name;
    const char* line;
};

class DaemonEventsRejectTest : public testing::TestWithParam<NotARecord> {};

TEST_P(DaemonEventsRejectTest, IsNotTakenForARecord) {
    EventRecord record;
    EXPECT_FALSE(parseEventRecord(GetParam().line, &record)) << GetParam().line;
}

INSTANTIATE_TEST_SUITE_P(
        Lines, DaemonEventsRejectTest,
        testing::Values(NotARecord{"Empty", ""}, NotARecord{"StderrLine", "cameralogd: ready"},
                        NotARecord{"NoKind", "time=2027-01-04T02:41:03.000001 pid=1"},
                        NotARecord{"NoTime", "event=start pid=1"},
                        NotARecord{"FieldWithoutEquals",
                                   "time=2027-01-04T02:41:03.000001 event=start pid"},
                        NotARecord{"EmptyKey", "time=2027-01-04T02:41:03.000001 event=start =1"},
                        NotARecord{"BadEscape", "time=2027-01-04T02:41:03.000001 event=cut why=%4"},
                        NotARecord{"CutEscape", "time=2027-01-04T02:41:03.000001 event=cut why=%"},
                        NotARecord{"DoubleBlank", "time=2027-01-04T02:41:03.000001  event=start"}),
        [](const auto& info) { return std::string(info.param.name); });

TEST(DaemonEventsTest, TimesTakeTheCameraLogForm) {
    EXPECT_EQ(eventTime("2027-01-04 02:41:03.123456"), "2027-01-04T02:41:03.123456");
    EXPECT_EQ(cameraTimeOfEvent("2027-01-04T02:41:03.123456"), "2027-01-04 02:41:03.123456");
}

}  // namespace
}  // namespace kesu
