// The camera log line formatter against the printf format it replaces: for any numbers,
// tag and text, and any room, the same bytes as snprintf of the format with line breaks in
// tag and text turned into blanks, and nothing written when the line does not fit.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "camera_line.h"

namespace {

// A C string's worth of the bytes: up to the first NUL, as strlen would see them.
std::string cString(std::string bytes) {
    bytes.resize(strlen(bytes.c_str()));
    return bytes;
}

std::string cleaned(std::string text) {
    for (char& c : text) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    return text;
}

void check(bool ok, const char* what) {
    if (!ok) {
        fprintf(stderr, "camera line mismatch: %s\n", what);
        abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    camera_line::Fields f{};
    // Real times and ids mostly, any int now and then.
    const bool anyInt = in.ConsumeBool();
    auto number = [&](int low, int high) {
        return anyInt ? in.ConsumeIntegral<int>() : in.ConsumeIntegralInRange<int>(low, high);
    };
    f.year = number(1900, 2200);
    f.month = number(1, 12);
    f.day = number(0, 31);
    f.hour = number(0, 23);
    f.minute = number(0, 59);
    f.second = number(0, 60);
    f.microsecond = number(0, 999999);
    f.pid = number(1, 4194304);
    f.tid = number(1, 4194304);
    f.priorityLetter = camera_line::priorityLetter(in.ConsumeIntegral<int>());
    const std::string tag = cString(in.ConsumeRandomLengthString(256));
    const size_t room = in.ConsumeIntegralInRange<size_t>(0, 8192);
    const std::string text = cString(in.ConsumeRemainingBytesAsString());
    f.tag = tag.c_str();
    f.tagLength = tag.size();
    f.text = text.c_str();
    f.textLength = text.size();

    const std::string cleanTag = cleaned(tag);
    const std::string cleanText = cleaned(text);
    const int expectedLength =
            snprintf(nullptr, 0, "%4d-%02d-%02d %02d:%02d:%02d.%06d %5d %5d %c %s: %s\n", f.year,
                     f.month, f.day, f.hour, f.minute, f.second, f.microsecond, f.pid, f.tid,
                     f.priorityLetter, cleanTag.c_str(), cleanText.c_str());
    check(expectedLength >= 0, "snprintf failed");
    std::vector<char> expected(static_cast<size_t>(expectedLength) + 1);
    snprintf(expected.data(), expected.size(),
             "%4d-%02d-%02d %02d:%02d:%02d.%06d %5d %5d %c %s: %s\n", f.year, f.month, f.day,
             f.hour, f.minute, f.second, f.microsecond, f.pid, f.tid, f.priorityLetter,
             cleanTag.c_str(), cleanText.c_str());

    check(camera_line::lineLength(f) == static_cast<uint64_t>(expectedLength), "lineLength");
    if (!anyInt) {
        const uint64_t fixed = camera_line::kMinimumWidth + tag.size() + text.size() +
                               camera_line::extraIdWidth(f.pid, f.tid);
        check(fixed == static_cast<uint64_t>(expectedLength), "extraIdWidth");
    }

    // Exactly `room` bytes, with a guard on each side that must stay untouched.
    constexpr size_t kGuard = 16;
    std::vector<char> out(room + 2 * kGuard, '#');
    const uint64_t length = camera_line::formatLine(out.data() + kGuard, room, f);
    check(length == static_cast<uint64_t>(expectedLength), "formatLine's length");
    const bool fits = length < room;
    if (fits) {
        check(memcmp(out.data() + kGuard, expected.data(), expected.size()) == 0, "the bytes");
    }
    const size_t written = fits ? expected.size() : 0;
    for (size_t i = 0; i < out.size(); ++i) {
        if (i < kGuard || i >= kGuard + written) check(out[i] == '#', "wrote outside the line");
    }
    return 0;
}
