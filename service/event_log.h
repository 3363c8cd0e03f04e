// cameralogd's own events: one line each on stderr, "cameralogd: " first.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <kesu/daemon_events.h>
#include <kesu/thread_annotations.h>

namespace cameralogd {

// Writes one line with a single write, so that lines of several threads never mix.
void logEvent(const char* format, ...) __attribute__((__format__(printf, 1, 2)));

// Keeps a repeated event from flooding the log: the first of an episode (per key, e.g. a
// pid) is logged in full by the caller; the ones after it are counted and summed up in one
// line at most every kPeriod, "<head>N more<tail> in the last S s". An episode ends at
// end() or close(), or when its key saw no event for kPeriod with nothing left to sum up.
// Safe to use from several threads.
class RepeatedEvents {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kPeriod{5};

    // Counts an event of `key`'s episode; true when it is the episode's first, which the
    // caller logs in full. A later one is only counted, and the count is logged once
    // kPeriod passed since the episode's last line. `head` and `tail` frame the summary (those of
    // the episode's first event are kept).
    bool countIsFirst(int64_t key, const std::string& head, const std::string& tail,
                      Clock::time_point now = Clock::now());
    // The same, and each summary also goes to the events file as `summary` with the count
    // of the events it stands for (the caller records the first one).
    bool countIsFirst(int64_t key, const std::string& head, const std::string& tail,
                      const kesu::EventRecord& summary, Clock::time_point now = Clock::now());
    // Logs what is counted and not yet said for `key` and ends its episode.
    void end(int64_t key);
    // The same for every key from `first` to `last`.
    void endRange(int64_t first, int64_t last);
    // The same for every key.
    void endAll();
    // Ends the episode of `key` without a line (the caller says how it ended); returns the
    // number of its events after its first, or -1 when there was none.
    int64_t close(int64_t key);

  private:
    struct Episode {
        Clock::time_point lastLine;
        Clock::time_point lastEvent;
        uint64_t unsaid = 0;  // counted since lastLine
        uint64_t total = 0;   // after the first
        std::string head;
        std::string tail;
        std::optional<kesu::EventRecord> summary;
    };
    bool countEvent(int64_t key, const std::string& head, const std::string& tail,
                    const std::optional<kesu::EventRecord>& summary, Clock::time_point now);
    static void say(const Episode& episode, Clock::time_point now);

    kesu::Mutex mMutex;
    std::map<int64_t, Episode> mEpisodes GUARDED_BY(mMutex);
};

}  // namespace cameralogd
