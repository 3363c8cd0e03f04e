/*
 * Makes the sealed memory files that hold log text, takes back those of an earlier run, and reads
 * or clears their text. A new buffer is named after the running instance, sized, sealed and mapped
 * writable; an adopted one has to pass checks of its name, seals and size and is mapped read-only.
 * Each object owns one descriptor and one mapping, released together by the destructor. The
 * instance name is shared state that both paths read, so it has to be set before either is used.
 */
#include "shared_buffer.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <new>

#include "options.h"

namespace cameralogd {

namespace {

constexpr char kMemfdPrefix[] = "cameralog-";
// Read without a lock by create() and adopt(), so it must not change once they may run.
std::string gInstanceName = "cameralog-0-0";
// There is no write seal, since the holder has to write its text. F_SEAL_SEAL stops further seals
// from being added.
constexpr int kSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;
// 1 GiB, which fits in int32_t, so the cast of an accepted size in adopt() loses nothing.
constexpr off_t kLargestBuffer = 1 << 30;

// Reads errno, so it has to be called before close() or anything else that may change it.
std::string failure(const char* what) {
    return std::string(what) + ": " + strerror(errno);
}

// The memfd's name from what the kernel shows, "/memfd:<name> (deleted)"; empty when the
// descriptor is no memfd.
std::string memfdName(int fd) {
    static constexpr char kLead[] = "/memfd:";
    static constexpr char kTail[] = " (deleted)";
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    char target[320];
    // readlink adds no terminator, so only the n bytes it reports are used. A memfd name has at
    // most 249 bytes, and with 7 before and 10 after it the 319 available are enough.
    const ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
    if (n < 0) return std::string();
    const std::string name(target, static_cast<size_t>(n));
    const size_t lead = sizeof(kLead) - 1;
    const size_t tail = sizeof(kTail) - 1;
    // "/memfd:cameralog-7-9 (deleted)" has 30 bytes; less 7 in front and 10 behind, the 13 of
    // "cameralog-7-9" remain.
    if (name.size() <= lead + tail || name.compare(0, lead, kLead) != 0 ||
        name.compare(name.size() - tail, tail, kTail) != 0) {
        return std::string();
    }
    return name.substr(lead, name.size() - lead - tail);
}

}  // namespace

bool fileKeyOf(int fd, FileKey* key) {
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0) return false;
    *key = FileKey{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    return true;
}

void SharedBuffer::setInstance(const std::string& instance) {
    gInstanceName = kMemfdPrefix + instance;
}

std::unique_ptr<SharedBuffer> SharedBuffer::create(int32_t size, std::string* error) {
    if (size < 1) {
        *error = "no size";
        return nullptr;
    }
    const int memory = memfd_create(gInstanceName.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (memory < 0) {
        *error = failure("memfd_create");
        return nullptr;
    }
    // Sealed so that nobody can shrink it under a mapping (a read past the end would
    // fault) or make it grow, and the seals themselves stay. The pages are allocated now,
    // away from the holder, which then maps them without faulting in fresh memory.
    struct stat st {};
    // The order matters: once F_SEAL_GROW is set, ftruncate could no longer give the empty file
    // its size.
    if (ftruncate(memory, size) != 0 || fcntl(memory, F_ADD_SEALS, kSeals) != 0 ||
        fstat(memory, &st) != 0) {
        *error = failure("sizing the buffer");
        close(memory);
        return nullptr;
    }
    // Where the kernel cannot allocate ahead (EOPNOTSUPP) the buffer is still good; its pages then
    // come on first write.
    if (size <= kPrefaultLimit && fallocate(memory, FALLOC_FL_KEEP_SIZE, 0, size) != 0 &&
        errno != EOPNOTSUPP) {
        *error = failure("allocating the buffer");
        close(memory);
        return nullptr;
    }
    void* data =
            mmap(nullptr, static_cast<size_t>(size), PROT_READ | PROT_WRITE, MAP_SHARED, memory, 0);
    if (data == MAP_FAILED) {
        *error = failure("mmap");
        close(memory);
        return nullptr;
    }
    const FileKey key{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    // The nothrow form turns a failed allocation into null, so the mapping and the descriptor can
    // be released here. On success the object owns both.
    std::unique_ptr<SharedBuffer> buffer(
            new (std::nothrow) SharedBuffer(memory, static_cast<char*>(data), size, key, true));
    if (buffer == nullptr) {
        munmap(data, static_cast<size_t>(size));
        close(memory);
        *error = "out of memory";
    }
    return buffer;
}

std::unique_ptr<SharedBuffer> SharedBuffer::adopt(int fd, Origin* origin, std::string* error) {
    *origin = Origin::kForeign;
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *error = "not a memory file";
        return nullptr;
    }
    const std::string name = memfdName(fd);
    // Tested before the seals, because a buffer of this instance would pass the other checks and
    // be taken for an earlier one.
    if (name == gInstanceName) {
        *origin = Origin::kOwn;
        *error = "no such buffer";
        return nullptr;
    }
    const int seals = fcntl(fd, F_GET_SEALS);
    // A descriptor that is no memfd yields an empty name, which fails the prefix test. Seals
    // beyond the two required ones are allowed.
    if (seals < 0 || (seals & (F_SEAL_SHRINK | F_SEAL_GROW)) != (F_SEAL_SHRINK | F_SEAL_GROW) ||
        name.compare(0, sizeof(kMemfdPrefix) - 1, kMemfdPrefix) != 0) {
        *error = "not a sealed buffer of this service";
        return nullptr;
    }
    if (st.st_size < kSmallestBuffer || st.st_size > kLargestBuffer) {
        *error = "a size no buffer has";
        return nullptr;
    }
    // The object closes its own duplicate, so the caller's descriptor is left alone.
    const int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) {
        *error = failure("dup");
        return nullptr;
    }
    const auto size = static_cast<int32_t>(st.st_size);
    // Mapped read-only, and marked so through mWritable: an adopted buffer is read to its end but
    // never cleared for reuse.
    void* data = mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_SHARED, own, 0);
    if (data == MAP_FAILED) {
        *error = failure("mmap");
        close(own);
        return nullptr;
    }
    *origin = Origin::kEarlier;
    const FileKey key{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    std::unique_ptr<SharedBuffer> buffer(
            new (std::nothrow) SharedBuffer(own, static_cast<char*>(data), size, key, false));
    if (buffer == nullptr) {
        munmap(data, static_cast<size_t>(size));
        close(own);
        *error = "out of memory";
    }
    return buffer;
}

SharedBuffer::~SharedBuffer() {
    // Descriptors handed out and mappings in other processes keep the memory file alive beyond
    // this.
    munmap(mData, static_cast<size_t>(mSize));
    close(mFd);
}

int SharedBuffer::dupFd() const {
    return fcntl(mFd, F_DUPFD_CLOEXEC, 0);
}

std::string SharedBuffer::textFrom(int32_t from, bool wholeLines) const {
    return std::string(untrustedTextViewFrom(from, wholeLines));
}

// Without wholeLines, "ab\ncd" followed by a NUL gives all 5 bytes. With it, the last line feed at
// index 2 cuts the view to the 3 bytes "ab\n"; text with no line feed gives an empty view. The
// search stops at the end of the buffer, so a full one needs no NUL.
std::string_view SharedBuffer::untrustedTextViewFrom(int32_t from, bool wholeLines) const {
    if (from < 0 || from >= mSize) return std::string_view();
    const char* start = mData + from;
    const size_t room = static_cast<size_t>(mSize - from);
    const void* nul = memchr(start, '\0', room);
    size_t length =
            nul != nullptr ? static_cast<size_t>(static_cast<const char*>(nul) - start) : room;
    if (wholeLines) {
        const void* last = memrchr(start, '\n', length);
        length = last != nullptr ? static_cast<size_t>(static_cast<const char*>(last) - start) + 1
                                 : 0;
    }
    return std::string_view(start, length);
}

// An adopted buffer is refused, since writing to its read-only mapping would fault. The count in
// `saved` is left as it is.
bool SharedBuffer::zero() {
    if (!mWritable) return false;
    if (mSize <= kPrefaultLimit) {
        // Zeroed in place: the pages stay allocated for the next life.
        memset(mData, 0, static_cast<size_t>(mSize));
        return true;
    }
    // A large buffer gives its pages back; they read as zero until written again.
    return fallocate(mFd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, mSize) == 0;
}

}  // namespace cameralogd
