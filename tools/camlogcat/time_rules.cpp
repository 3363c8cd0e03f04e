// The time operands: --since, --until, -t TIME and --around, with the year of a time that
// has none taken from the logs.
#include <cstring>
#include <string>

#include "run.h"

namespace camlogcat {

namespace {

// --around shows this much before and after its time.
constexpr Micros kAroundWindow = 5 * kMicrosPerSecond;

}  // namespace

bool setTimeRules(const Options& options, std::vector<std::unique_ptr<Source>>& sources,
                  Filter* filter, int errFd) {
    struct Rule {
        const std::string& text;
        const char* name;
    };
    const Rule rules[] = {{options.since, options.sinceOption},
                          {options.until, "--until"},
                          {options.around, "--around"}};
    if (options.since.empty() && options.until.empty() && options.around.empty()) return true;
    // A time without a year takes the year that puts it nearest the first camera line.
    Micros reference = 0;
    bool haveReference = false;
    for (auto& source : sources) {
        if (source->stream().mainLog()) continue;
        source->streamAll(Tail::kFinal);
        IrregularLineCounts ignored;
        if (source->stream().next(&ignored) &&
            (!haveReference || source->stream().head().time < reference)) {
            reference = source->stream().head().time;
            haveReference = true;
        }
    }
    if (!haveReference) reference = localNow();
    for (const Rule& rule : rules) {
        if (rule.text.empty()) continue;
        bool needsYear = false;
        Micros time = 0;
        MainStamp stamp;
        if (!parseTimeRule(rule.text, &needsYear, &time, &stamp)) {
            // -t and -T take a count as well.
            const bool orCount = strcmp(rule.name, "-t") == 0 || strcmp(rule.name, "-T") == 0;
            note(errFd,
                 "%s: not a %s: '%s' (use %s'YYYY-MM-DD HH:MM:SS[.ffffff]' or "
                 "'MM-DD HH:MM:SS[.ffffff]')",
                 rule.name, orCount ? "count or a time" : "time", rule.text.c_str(),
                 orCount ? "a count, " : "");
            return false;
        }
        if (needsYear) time = YearResolver(reference).resolve(stamp);
        if (&rule.text == &options.since) {
            filter->setSince(time);
        } else if (&rule.text == &options.until) {
            filter->setUntil(time);
        } else {
            filter->setSince(time - kAroundWindow);
            filter->setUntil(time + kAroundWindow);
        }
    }
    return true;
}

}  // namespace camlogcat
