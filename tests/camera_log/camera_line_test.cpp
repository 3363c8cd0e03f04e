// The camera log line, byte for byte against the reference printf format.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <random>
#include <string>

#include "camera_line.h"

namespace {

// Tests of camera_line that build a Fields value, let the library lay it out and compare the bytes
// with what snprintf gives for the same values. The format here is the shared yardstick:
// reference() applies it and formatted() runs the library, with its own checks on the returned
// length and the closing NUL. Later tests put the line together from its pieces, squeeze the
// buffer to its limits and try odd numbers. Fixed lengths such as 26 for date and time follow from
// the widths in this format.
constexpr const char* kFormat = "%4d-%02d-%02d %02d:%02d:%02d.%06d %5d %5d %c %s: %s\n";

// The reference: the printf format, then every NUL, line feed and carriage return but
// the last byte turned into a blank.
std::string reference(const camera_line::Fields& f) {
    // The copies give %s a terminated string whatever the pointer and length describe. A NUL
    // inside the tag or text would still end the output there, which is why the random texts avoid
    // it.
    std::string tag(f.tag, f.tagLength);
    std::string text(f.text, f.textLength);
    // With a null buffer and size 0 snprintf only measures, so no guess at the longest possible
    // line is needed.
    int n = snprintf(nullptr, 0, kFormat, f.year, f.month, f.day, f.hour, f.minute, f.second,
                     f.microsecond, f.pid, f.tid, f.priorityLetter, tag.c_str(), text.c_str());
    // One byte more than the measured length, because snprintf also writes a closing NUL; the
    // resize below takes that byte off again.
    std::string out(static_cast<size_t>(n) + 1, '\0');
    snprintf(out.data(), out.size(), kFormat, f.year, f.month, f.day, f.hour, f.minute, f.second,
             f.microsecond, f.pid, f.tid, f.priorityLetter, tag.c_str(), text.c_str());
    out.resize(static_cast<size_t>(n));
    // Stopping at i + 1 < size spares the last byte, the line feed that ends the line. Blanks
    // replace bytes one for one, so the length stays as measured.
    for (size_t i = 0; i + 1 < out.size(); ++i) {
        if (out[i] == '\0' || out[i] == '\n' || out[i] == '\r') out[i] = ' ';
    }
    return out;
}

// The result points into tag and text and owns neither, so both strings must outlive it. The tests
// therefore hold them in named variables; a temporary passed here would leave dangling pointers.
camera_line::Fields fields(const std::string& tag, const std::string& text) {
    camera_line::Fields f{};
    f.year = 2026;
    f.month = 12;
    f.day = 22;
    f.hour = 9;
    f.minute = 5;
    f.second = 7;
    // A small value shows the zero padding: 42 must come out as .000042, just as hour 9 must come
    // out as 09.
    f.microsecond = 42;
    f.pid = 1234;
    f.tid = 5678;
    f.priorityLetter = 'I';
    f.tag = tag.c_str();
    f.tagLength = tag.size();
    f.text = text.c_str();
    f.textLength = text.size();
    return f;
}

std::string formatted(const camera_line::Fields& f) {
    // The buffer has exactly the room that lineLength asks for plus the NUL. If lineLength were
    // too small, formatLine would refuse to write and the 'x' filling would show up in the
    // comparison.
    std::string out(camera_line::lineLength(f) + 1, 'x');
    uint64_t n = camera_line::formatLine(out.data(), out.size(), f);
    // The returned length leaves out the NUL, although the buffer must have room for it.
    EXPECT_EQ(n, out.size() - 1);
    EXPECT_EQ(out.back(), '\0');
    out.pop_back();
    return out;
}

TEST(CameraLine, MatchesTheFormatForTypicalLine) {
    std::string tag = "CamApp";
    std::string text = "frame 17 done";
    auto f = fields(tag, text);
    // Two blanks stand before 1234 and 5678: one from the format and one that pads four digits to
    // the width of five.
    EXPECT_EQ(formatted(f), "2026-12-22 09:05:07.000042  1234  5678 I CamApp: frame 17 done\n");
    EXPECT_EQ(formatted(f), reference(f));
}

TEST(CameraLine, EmptyTagAndTextWithMinimumWidthsIs44Bytes) {
    std::string empty;
    auto f = fields(empty, empty);
    // The sum is 10 for the date, 1 blank, 8 for the time, 7 for the point and microseconds, 6 for
    // each id with its blank, 2 for blank and letter, 1 blank, 2 for the colon and its blank, and
    // 1 line feed: 44.
    EXPECT_EQ(camera_line::lineLength(f), camera_line::kMinimumWidth);
    EXPECT_EQ(formatted(f), reference(f));
}

TEST(CameraLine, LineBreaksInTagAndTextBecomeBlanks) {
    std::string tag = "a\nb\rc";
    std::string text = "one\ntwo\r\nthree\n";
    auto f = fields(tag, text);
    std::string line = formatted(f);
    EXPECT_EQ(line, reference(f));
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    EXPECT_EQ(line.find('\r'), std::string::npos);
    // A carriage return followed by a line feed gives two blanks, not one, and the text's own last
    // line feed becomes a blank before the one that ends the line.
    EXPECT_NE(line.find("one two  three \n"), std::string::npos);
}

TEST(CameraLine, WideAndOddNumbersMatchTheFormat) {
    std::string tag = "T";
    std::string text = "x";
    // The values sit on both sides of the padding widths 2, 4, 5 and 6. For negative ones the sign
    // counts towards the width, so %06d turns -42 into -00042. INT_MIN is there because its
    // magnitude does not fit in an int.
    const int values[] = {0,      1,       9,  10,  99,     100,     12345,
                          123456, 9999999, -1, -42, -99999, INT_MAX, INT_MIN};
    for (int v : values) {
        auto f = fields(tag, text);
        f.year = v;
        f.month = v;
        f.day = v;
        f.hour = v;
        f.minute = v;
        f.second = v;
        f.microsecond = v;
        f.pid = v;
        f.tid = v;
        EXPECT_EQ(formatted(f), reference(f)) << "value " << v;
        EXPECT_EQ(camera_line::lineLength(f), reference(f).size()) << "value " << v;
    }
}

// Up to 40 random bytes, none of them NUL.
std::string randomText(std::mt19937& rng) {
    // Starting at 1 keeps NUL out, since the reference's %s would stop there. Line feed (10) and
    // carriage return (13) stay in range, so cleaning is exercised too.
    std::uniform_int_distribution<int> byte(1, 255);
    std::uniform_int_distribution<int> len(0, 40);
    std::string text;
    // The length is drawn once, in the loop's start, and then counted down.
    for (int i = len(rng); i > 0; --i)
        text += static_cast<char>(byte(rng));
    return text;
}

TEST(CameraLine, RandomFieldsMatchTheFormat) {
    std::mt19937 rng(20261222);
    std::uniform_int_distribution<int> any(INT_MIN, INT_MAX);
    // A full-range draw is nearly always nine or ten digits long. This narrower range brings in
    // short values, small negative ones and numbers just past the padding widths.
    std::uniform_int_distribution<int> small(-20, 200000);
    for (int round = 0; round < 2000; ++round) {
        const std::string tag = randomText(rng);
        const std::string text = randomText(rng);
        auto f = fields(tag, text);
        int* numbers[] = {&f.year,   &f.month,       &f.day, &f.hour, &f.minute,
                          &f.second, &f.microsecond, &f.pid, &f.tid};
        for (int* n : numbers)
            *n = round % 3 == 0 ? any(rng) : small(rng);
        f.priorityLetter = "UMVDIWEF"[round % 8];
        ASSERT_EQ(formatted(f), reference(f)) << "round " << round;
    }
}

// The line in pieces (date of the second, microseconds, ids, the rest) as the record path
// puts it together: the same bytes as the whole line.
TEST(CameraLine, PiecesGiveTheWholeLine) {
    std::mt19937 rng(20261223);
    // The year is printed as tm_year + 1900, so the upper bound leaves room for that sum; a larger
    // draw would overflow an int.
    std::uniform_int_distribution<int> any(INT_MIN, INT_MAX - 1900);
    std::uniform_int_distribution<int> small(-20, 200000);
    std::uniform_int_distribution<int> micro(0, 999999);
    for (int round = 0; round < 2000; ++round) {
        const std::string tag = randomText(rng);
        const std::string text = randomText(rng);
        struct tm local {};
        int* numbers[] = {&local.tm_year, &local.tm_mon, &local.tm_mday,
                          &local.tm_hour, &local.tm_min, &local.tm_sec};
        for (int* n : numbers)
            *n = round % 3 == 0 ? any(rng) : small(rng);
        auto f = fields(tag, text);
        // True for rounds 7, 57, 107 and so on, 40 of the 2000, so that the null time also goes
        // through the pieces.
        const bool noTime = round % 50 == 7;
        // setTime feeds the whole-line reference, while formatDateTime below gets the same pointer
        // directly. Both must read the time alike, null included.
        camera_line::setTime(f, noTime ? nullptr : &local, micro(rng));
        f.pid = round % 3 == 0 ? any(rng) : small(rng);
        f.tid = round % 3 == 1 ? any(rng) : small(rng);
        f.priorityLetter = "UMVDIWEF"[round % 8];

        char date[camera_line::kMaxDateTimeWidth];
        char ids[camera_line::kMaxIdsWidth];
        // The pieces are taken by their returned length; nothing here relies on a closing NUL.
        std::string line(date, camera_line::formatDateTime(date, noTime ? nullptr : &local));
        char us[16];
        // putMicroseconds returns the position after its last character, so the difference is the
        // length, point included.
        line.append(us, static_cast<size_t>(camera_line::putMicroseconds(us, f.microsecond) - us));
        const size_t idsLength = camera_line::formatIds(ids, f.pid, f.tid);
        // The record path can add this extra width to a fixed minimum, so it must equal the real
        // growth: ids 123456 and 1 give one byte more than the minimum.
        ASSERT_EQ(idsLength - camera_line::kMinimumIdsWidth,
                  camera_line::extraIdWidth(f.pid, f.tid));
        line.append(ids, idsLength);
        std::string tail(camera_line::tailLength(tag.size(), text.size()), 'x');
        ASSERT_EQ(camera_line::formatTail(tail.data(), tail.size(), f.priorityLetter, tag.data(),
                                          tag.size(), text.data(), text.size()),
                  tail.size());
        // One byte too few: the call must still return the length it needs and leave the buffer
        // alone.
        std::string tooSmall(tail.size() - 1, 'x');
        EXPECT_EQ(camera_line::formatTail(tooSmall.data(), tooSmall.size(), f.priorityLetter,
                                          tag.data(), tag.size(), text.data(), text.size()),
                  tail.size());
        EXPECT_EQ(tooSmall, std::string(tail.size() - 1, 'x')) << "nothing written";
        line += tail;
        ASSERT_EQ(line, reference(f)) << "round " << round;
    }
}

// The text is cleaned in blocks of 16, 8 and 4 bytes with an overlapping last block:
// every length around those sizes, with a break at every position, in tag and text.
TEST(CameraLine, BreaksAtEveryPositionOfEveryShortLengthBecomeBlanks) {
    for (size_t length = 0; length <= 40; ++length) {
        // The last step, at == length, puts in no break, so each length is also tried with clean
        // text.
        for (size_t at = 0; at <= length; ++at) {
            for (const char breakChar : {'\n', '\r'}) {
                std::string text;
                // Running letters make a byte copied to the wrong place visible, which a single
                // repeated letter would hide.
                for (size_t i = 0; i < length; ++i)
                    text += static_cast<char>('a' + i % 26);
                if (at < length) text[at] = breakChar;
                // The tag is the first half of the text, so an early break lands in both. With
                // length 10 and the break at 3, the five-byte tag holds it too; at 7 only the text
                // does.
                const std::string tag = text.substr(0, length / 2);
                auto f = fields(tag, text);
                const std::string line = formatted(f);
                ASSERT_EQ(line, reference(f)) << "length " << length << " break at " << at;
                ASSERT_EQ(line.find_first_of("\r\n"), line.size() - 1);

                // One byte more than the size passed on, as a guard: an overlapping last block
                // that ran too far would overwrite this '#'.
                std::string tail(camera_line::tailLength(tag.size(), text.size()) + 1, '#');
                camera_line::formatTail(tail.data(), tail.size() - 1, 'I', tag.data(), tag.size(),
                                        text.data(), text.size());
                ASSERT_EQ(tail.back(), '#') << "wrote past the tail";
                // The tail without its guard byte must equal the same number of bytes at the end
                // of the whole line.
                ASSERT_EQ(tail.substr(0, tail.size() - 1),
                          line.substr(line.size() - tail.size() + 1));
            }
        }
    }
}

TEST(CameraLine, WritesNothingWhenTheLineAndItsNulDoNotFit) {
    std::string tag = "T";
    std::string text = "hello";
    auto f = fields(tag, text);
    const uint64_t length = camera_line::lineLength(f);
    std::string out(length + 8, '#');
    // Room for the line but not for its NUL counts as too small. The return value is the length
    // either way, so a caller has to compare it with the size to learn whether anything was
    // written.
    EXPECT_EQ(camera_line::formatLine(out.data(), length, f), length);
    EXPECT_EQ(out, std::string(length + 8, '#'));
    EXPECT_EQ(camera_line::formatLine(out.data(), length + 1, f), length);
    EXPECT_EQ(out[length], '\0');
    EXPECT_EQ(out[length + 1], '#');
}

TEST(CameraLine, PriorityLetters) {
    // Priorities 0 to 7 have letters of their own; values past either end fall back to U, the
    // letter of 0. The extremes check that no out-of-range value is used as an index.
    const struct {
        int priority;
        char letter;
    } table[] = {{0, 'U'}, {1, 'M'}, {2, 'V'}, {3, 'D'},  {4, 'I'},       {5, 'W'},
                 {6, 'E'}, {7, 'F'}, {8, 'U'}, {-1, 'U'}, {INT_MIN, 'U'}, {INT_MAX, 'U'}};
    for (const auto& row : table) {
        EXPECT_EQ(camera_line::priorityLetter(row.priority), row.letter) << row.priority;
    }
}

TEST(CameraLine, MissingLocalTimeGives1900) {
    std::string tag = "T";
    std::string text = "t";
    auto f = fields(tag, text);
    camera_line::setTime(f, nullptr, 123);
    // A null time reads as a tm full of zeros: year 0 + 1900, month 0 + 1 and day 0 as it is,
    // hence the day 00. The 26 characters are date, blank, time, point and six digits.
    EXPECT_EQ(formatted(f).substr(0, 26), "1900-01-00 00:00:00.000123");
}

TEST(CameraLine, LocalTimeFieldsAreCalendarValues) {
    struct tm t {};
    // tm counts years from 1900 and months from 0, so 126 and 0 must print as 2026 and 01, while
    // the day goes through unchanged.
    t.tm_year = 126;
    t.tm_mon = 0;
    t.tm_mday = 3;
    t.tm_hour = 23;
    t.tm_min = 59;
    t.tm_sec = 58;
    std::string tag = "T";
    std::string text = "t";
    auto f = fields(tag, text);
    camera_line::setTime(f, &t, 999999);
    EXPECT_EQ(formatted(f).substr(0, 26), "2026-01-03 23:59:58.999999");
}

// The record path sizes the line with microsecondsWidth before it writes the digits.
TEST(CameraLine, MicrosecondsAndTheirWidthAgreeForAnyValue) {
    // The width grows once six characters are not enough: 999999 takes 7 with the point, 1000000
    // takes 8, and -1 takes 7 because it is padded to -00001.
    for (const int us : {0, 7, 42, 999999, 1000000, 12345678, -1, -999999, INT_MIN, INT_MAX}) {
        char expected[32];
        const int n = snprintf(expected, sizeof(expected), ".%06d", us);
        char out[32];
        const char* end = camera_line::putMicroseconds(out, us);
        const std::string got(out, static_cast<size_t>(end - out));
        EXPECT_EQ(got, std::string(expected, static_cast<size_t>(n))) << us;
        EXPECT_EQ(camera_line::microsecondsWidth(us), static_cast<size_t>(n)) << us;
    }
}

TEST(CameraLine, ExtraIdWidthCountsDigitsBeyondFive) {
    // 99999 still fits the padded width of five. The last case has two ids of seven digits, each
    // two over, hence 4.
    EXPECT_EQ(camera_line::extraIdWidth(1, 99999), 0u);
    EXPECT_EQ(camera_line::extraIdWidth(123456, 1), 1u);
    EXPECT_EQ(camera_line::extraIdWidth(4194304, 4194303), 4u);
}

}  // namespace
