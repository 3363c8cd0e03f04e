// A compressed camera log piece (.zst), decompressed as it is read, in the pieces the
// reader of a streamed input asks for: memory stays bounded whatever the piece's size.
// The first read decompresses in the caller's thread (every input gives its first lines at
// the start of a merge); from the second on, a thread of the reader's own decompresses a
// few reads ahead, so that decompressing and showing the lines overlap.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <kesu/thread_annotations.h>

namespace camlogcat {

// Whether a path names a compressed piece (ends in ".zst").
bool compressedPath(const std::string& path);

class ZstdReader {
  public:
    ZstdReader();
    // Stops the read-ahead thread: before the descriptor it reads is closed.
    ~ZstdReader() EXCLUDES(mMutex);
    ZstdReader(const ZstdReader&) = delete;
    ZstdReader& operator=(const ZstdReader&) = delete;

    // Up to `size` decompressed bytes of what `fd` holds next; 0 at its end. -1 with *error
    // set when the data is damaged, cut short or cannot be read (also when this build has no
    // libzstd); whatever came before it was whole. Always the same `fd`.
    ssize_t read(int fd, char* out, size_t size, std::string* error) EXCLUDES(mMutex);

  private:
    // The decompression itself; one thread at a time.
    ssize_t decode(int fd, char* out, size_t size, std::string* error);
    void readAhead(int fd, size_t size) EXCLUDES(mMutex);

    struct Context;
    std::unique_ptr<Context> mContext;
    std::vector<char> mInput;
    size_t mInPos = 0;
    size_t mInSize = 0;
    size_t mLast = 1;          // 0 right after a frame ended
    bool mOutputFull = false;  // the last call filled its output: more may be pending
    bool mEnd = false;         // the file has no more bytes
    bool mAny = false;         // the file had bytes
    int mReads = 0;

    kesu::Mutex mMutex;
    std::condition_variable mChanged;
    std::thread mThread;
    std::deque<std::string> mReady GUARDED_BY(mMutex);  // decompressed, not yet read
    size_t mFrontRead GUARDED_BY(mMutex) = 0;           // of mReady's first chunk
    bool mFinished GUARDED_BY(mMutex) = false;          // the thread met the end or an error
    ssize_t mFinal GUARDED_BY(mMutex) = 0;              // then: 0 or -1
    std::string mError GUARDED_BY(mMutex);
    bool mStop GUARDED_BY(mMutex) = false;
};

}  // namespace camlogcat
