/*
 * Writes events as single stderr lines and thins out those that repeat. countEvent() decides per
 * key whether the caller logs an event itself or it is only counted. Counts come out through
 * say(), when a later event finds the period over or when end(), endRange() or endAll() ends the
 * episode; no timer runs here, so until then a count waits. say() runs with mMutex held and may go
 * on to the events file, whose own lock is then taken second.
 */
#include "event_log.h"

#include <errno.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>

#include <kesu/fd_io.h>

#include "events_file.h"

namespace cameralogd {

void logEvent(const char* format, ...) {
    const int savedErrno = errno;
    char line[1024];
    int n = snprintf(line, sizeof(line), "cameralogd: ");
    va_list args;
    va_start(args, format);
    const int m = vsnprintf(line + n, sizeof(line) - static_cast<size_t>(n) - 1, format, args);
    va_end(args);
    if (m < 0) return;
    n += m;
    // The prefix takes 12 of the 1024 bytes, so vsnprintf() stores at most 1010 characters and a
    // NUL, but returns the length the whole text would have had. For a longer text n is clipped to
    // 1022, and the newline takes the place of the NUL.
    if (n > static_cast<int>(sizeof(line)) - 2) n = static_cast<int>(sizeof(line)) - 2;
    line[n++] = '\n';
    // Nothing to be done when stderr itself fails.
    (void)kesu::writeAll(STDERR_FILENO, line, static_cast<size_t>(n));
    errno = savedErrno;
}

}  // namespace cameralogd

namespace cameralogd {

void RepeatedEvents::say(const Episode& episode, Clock::time_point now) {
    const auto seconds =
            std::chrono::duration_cast<std::chrono::seconds>(now - episode.lastLine).count();
    logEvent("%s%llu more%s in the last %lld s", episode.head.c_str(),
             static_cast<unsigned long long>(episode.unsaid), episode.tail.c_str(),
             static_cast<long long>(seconds < 1 ? 1 : seconds));
    if (episode.summary) {
        // A copy, because the count belongs to this summary alone and the stored record serves the
        // next one.
        kesu::EventRecord record = *episode.summary;
        recordEvent(record.addNumber(kesu::event::kCount, episode.unsaid));
    }
}

bool RepeatedEvents::countIsFirst(int64_t key, const std::string& head, const std::string& tail,
                                  Clock::time_point now) {
    return countEvent(key, head, tail, std::nullopt, now);
}

bool RepeatedEvents::countIsFirst(int64_t key, const std::string& head, const std::string& tail,
                                  const kesu::EventRecord& summary, Clock::time_point now) {
    return countEvent(key, head, tail, summary, now);
}

bool RepeatedEvents::countEvent(int64_t key, const std::string& head, const std::string& tail,
                                const std::optional<kesu::EventRecord>& summary,
                                Clock::time_point now) {
    kesu::MutexLock lock(mMutex);
    auto it = mEpisodes.find(key);
    // With events at 0, 1, 2 and 6 s, the first returns true and the fourth logs "3 more" for the
    // last 6 s. One at 12 s then opens a new episode, as nothing is unsaid. While a count is
    // unsaid, silence alone does not end the episode: the next event brings that count out.
    if (it == mEpisodes.end() ||
        (it->second.unsaid == 0 && now - it->second.lastEvent >= kPeriod)) {
        mEpisodes[key] = Episode{now, now, 0, 0, head, tail, summary};
        return true;
    }
    Episode& episode = it->second;
    episode.lastEvent = now;
    ++episode.unsaid;
    ++episode.total;
    if (now - episode.lastLine >= kPeriod) {
        say(episode, now);
        episode.unsaid = 0;
        episode.lastLine = now;
    }
    return false;
}

void RepeatedEvents::end(int64_t key) {
    kesu::MutexLock lock(mMutex);
    auto it = mEpisodes.find(key);
    if (it == mEpisodes.end()) return;
    if (it->second.unsaid > 0) say(it->second, Clock::now());
    mEpisodes.erase(it);
}

void RepeatedEvents::endRange(int64_t first, int64_t last) {
    kesu::MutexLock lock(mMutex);
    const Clock::time_point now = Clock::now();
    for (auto it = mEpisodes.lower_bound(first); it != mEpisodes.end() && it->first <= last;) {
        if (it->second.unsaid > 0) say(it->second, now);
        it = mEpisodes.erase(it);
    }
}

void RepeatedEvents::endAll() {
    kesu::MutexLock lock(mMutex);
    const Clock::time_point now = Clock::now();
    for (const auto& entry : mEpisodes) {
        if (entry.second.unsaid > 0) say(entry.second, now);
    }
    mEpisodes.clear();
}

int64_t RepeatedEvents::close(int64_t key) {
    kesu::MutexLock lock(mMutex);
    auto it = mEpisodes.find(key);
    if (it == mEpisodes.end()) return -1;
    // A summary resets unsaid but not total, so events already summed up are included here.
    const int64_t total = static_cast<int64_t>(it->second.total);
    mEpisodes.erase(it);
    return total;
}

}  // namespace cameralogd
