// The two regex engines that camlogcat's -e could use, on the texts of a large log file:
// the standard library's ECMAScript std::regex and PCRE2 (with its JIT). Prints, per
// pattern, the matches and the time each took.
//   regex_engines FILE [PATTERN...]
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace {

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: regex_engines FILE [PATTERN...]\n");
        return 2;
    }
    // All texts are in memory before any clock starts, so reading the file is in neither engine's
    // time.
    std::vector<std::string> texts;
    std::ifstream in(argv[1]);
    for (std::string line; std::getline(in, line);) {
        // The search starts behind the 26-byte time and its blank. In "2026-12-22 15:02:00.000123
        // 20000 20003 I Isp: frame" it finds the colon at 44, and the text starts at 46. A line
        // without the separator is kept whole.
        const size_t colon = line.find(": ", 27);
        texts.push_back(colon == std::string::npos ? line : line.substr(colon + 2));
    }
    std::vector<std::string> patterns;
    for (int i = 2; i < argc; ++i)
        patterns.emplace_back(argv[i]);
    if (patterns.empty()) patterns = {"frame [0-9]+ done", "frame \\d", "false$", "x{3}y|z+w"};
    printf("%zu lines\n%-22s %10s %12s %10s %12s\n", texts.size(), "pattern", "std::regex",
           "matches", "PCRE2 JIT", "matches");
    for (const std::string& pattern : patterns) {
        // The clock starts before the pattern is built, so both engines' times include compiling
        // it.
        auto start = std::chrono::steady_clock::now();
        const std::regex standard(pattern, std::regex::ECMAScript | std::regex::optimize);
        size_t standardMatches = 0;
        // Counts texts with a match anywhere in them, not occurrences, so the two match columns
        // can be compared.
        for (const std::string& text : texts)
            standardMatches += std::regex_search(text, standard) ? 1 : 0;
        const double standardSeconds = secondsSince(start);

        start = std::chrono::steady_clock::now();
        int code = 0;
        PCRE2_SIZE offset = 0;
        // PCRE2_MATCH_INVALID_UTF lets texts with broken UTF-8 be searched instead of failing with
        // an error, and PCRE2_DOLLAR_ENDONLY keeps $ from matching before a final line feed.
        pcre2_code* compiled =
                pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                              PCRE2_UTF | PCRE2_MATCH_INVALID_UTF | PCRE2_DOLLAR_ENDONLY, &code,
                              &offset, nullptr);
        if (compiled == nullptr) return 1;
        // Where the JIT is unavailable, pcre2_match falls back to the interpreter: the matches
        // stay the same, only the time changes.
        pcre2_jit_compile(compiled, PCRE2_JIT_COMPLETE);
        // Sized for this pattern's groups and reused for every text, so the loop does not allocate
        // it each time.
        pcre2_match_data* match = pcre2_match_data_create_from_pattern(compiled, nullptr);
        size_t pcreMatches = 0;
        for (const std::string& text : texts) {
            pcreMatches += pcre2_match(compiled, reinterpret_cast<PCRE2_SPTR>(text.data()),
                                       text.size(), 0, 0, match, nullptr) >= 0
                                   ? 1
                                   : 0;
        }
        const double pcreSeconds = secondsSince(start);
        pcre2_match_data_free(match);
        pcre2_code_free(compiled);
        // The time takes nine columns plus the "s", which lines up with the header's ten.
        printf("%-22s %9.3fs %12zu %9.3fs %12zu\n", pattern.c_str(), standardSeconds,
               standardMatches, pcreSeconds, pcreMatches);
    }
    return 0;
}
