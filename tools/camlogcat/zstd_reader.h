// A compressed camera log piece (.zst), decompressed as it is read, in the pieces the
// reader of a streamed input asks for: memory stays bounded whatever the piece's size.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace camlogcat {

// Whether a path names a compressed piece (ends in ".zst").
bool compressedPath(const std::string& path);

class ZstdReader {
  public:
    ZstdReader();
    ~ZstdReader();
    ZstdReader(const ZstdReader&) = delete;
    ZstdReader& operator=(const ZstdReader&) = delete;

    // Up to `size` decompressed bytes of what `fd` holds next; 0 at its end. -1 with *error
    // set when the data is damaged, cut short or cannot be read (also when this build has no
    // libzstd); whatever came before it was whole.
    ssize_t read(int fd, char* out, size_t size, std::string* error);

  private:
    struct Context;
    std::unique_ptr<Context> mContext;
    std::vector<char> mInput;
    size_t mInPos = 0;
    size_t mInSize = 0;
    size_t mLast = 1;          // 0 right after a frame ended
    bool mOutputFull = false;  // the last call filled its output: more may be pending
    bool mEnd = false;         // the file has no more bytes
    bool mAny = false;         // the file had bytes
};

}  // namespace camlogcat
