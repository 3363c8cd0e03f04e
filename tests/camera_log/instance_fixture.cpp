/*
 * Turns captured log text into values the tests can compare: camera log lines lose their time and
 * ids, and each numbered message maps to where it was found.
 */
#include "instance_fixture.h"

#include <cstdarg>
#include <cstdio>
#include <sstream>

namespace kesu::test {

std::string afterIds(const std::string& line) {
    // "YYYY-MM-DD HH:MM:SS.uuuuuu PID TID L TAG: text": skip four blank-separated fields.
    size_t pos = 0;
    for (int field = 0; field < 4 && pos != std::string::npos; ++field) {
        pos = line.find_first_not_of(' ', pos);
        if (pos != std::string::npos) pos = line.find(' ', pos);
    }
    // Fewer than four fields, or no blank after the fourth, gives an empty string.
    if (pos == std::string::npos) return {};
    return line.substr(pos + 1);
}

std::map<int, std::string> CameraLogTest::whereNumbered() {
    std::map<int, std::string> where;
    // Read before the main log, so a line in both gives "cf", the letter order keptOnce compares.
    for (const std::string& line : splitLines(fake->returnedText() + bufferText())) {
        const std::string tail = afterIds(line);
        // "I Seq: 12" adds to key 12; stoi throws if no number follows the prefix.
        if (tail.rfind("I Seq: ", 0) == 0) where[std::stoi(tail.substr(7))] += 'c';
    }
    // A copy of held text stands between its two frame lines.
    bool inFrame = false;
    for (const std::string& line : mainLog.lines()) {
        if (line.rfind("W QELCamLog: camera log buffer ", 0) == 0) {
            if (line.find("copying its") != std::string::npos) inFrame = true;
            if (line.find(": copied ") != std::string::npos) inFrame = false;
            continue;
        }
        if (line.rfind("I Seq: ", 0) == 0) where[std::stoi(line.substr(7))] += inFrame ? 'f' : 'm';
    }
    return where;
}

std::string format(const char* fmt, ...) {
    char buffer[4096];
    va_list args;
    va_start(args, fmt);
    // Longer output is cut to 4095 characters plus the NUL.
    vsnprintf(buffer, sizeof(buffer), fmt, args);
    va_end(args);
    return buffer;
}

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    // A final line feed adds no empty line.
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

}  // namespace kesu::test
