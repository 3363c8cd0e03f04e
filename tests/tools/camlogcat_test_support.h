// Helpers of camlogcat's unit tests: times written as dates, lines of given fields, and
// an Output read back.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "log_line.h"
#include "output.h"

namespace camlogcat {

inline Micros at(int year, int month, int day, int hour, int minute, int second, int micros = 0) {
    return makeTime(year, month, day, hour, minute, second, micros);
}

// A line of the given fields, as the parsers give it.
inline LogLine lineOf(char priority, std::string_view tag, int pid = 1, int tid = 1,
                      std::string_view text = "text", Micros time = 0) {
    LogLine line;
    line.priority = priority;
    line.tag = tag;
    line.pid = pid;
    line.tid = tid;
    line.text = text;
    line.time = time;
    return line;
}

// An Output over a temporary file, read back whole.
class CapturedOutput {
  public:
    CapturedOutput() : mFile(tmpfile()), mOut(fileno(mFile)) {}
    ~CapturedOutput() { fclose(mFile); }
    Output& out() { return mOut; }
    std::string text() {
        mOut.flush();
        std::string all;
        rewind(mFile);
        char chunk[4096];
        size_t n;
        while ((n = fread(chunk, 1, sizeof(chunk), mFile)) > 0)
            all.append(chunk, n);
        return all;
    }

  private:
    FILE* mFile;
    Output mOut;
};

}  // namespace camlogcat
