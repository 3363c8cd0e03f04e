#include "shared_buffer.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <new>

namespace cameralogd {

std::unique_ptr<SharedBuffer> SharedBuffer::create(int32_t size, int* fd, std::string* error) {
    *fd = -1;
    if (size < 1) {
        *error = "no size";
        return nullptr;
    }
    const int memory = memfd_create("cameralog", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (memory < 0) {
        *error = std::string("memfd_create: ") + strerror(errno);
        return nullptr;
    }
    // Sealed so that nobody can shrink it under a mapping (a read past the end would
    // fault) or make it grow, and the seals themselves stay.
    if (ftruncate(memory, size) != 0 ||
        fcntl(memory, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
        *error = std::string("sizing the buffer: ") + strerror(errno);
        close(memory);
        return nullptr;
    }
    void* data = mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_SHARED, memory, 0);
    if (data == MAP_FAILED) {
        *error = std::string("mmap: ") + strerror(errno);
        close(memory);
        return nullptr;
    }
    std::unique_ptr<SharedBuffer> buffer(
            new (std::nothrow) SharedBuffer(static_cast<const char*>(data), size));
    if (buffer == nullptr) {
        munmap(data, static_cast<size_t>(size));
        close(memory);
        *error = "out of memory";
        return nullptr;
    }
    *fd = memory;
    return buffer;
}

SharedBuffer::~SharedBuffer() {
    munmap(const_cast<char*>(mData), static_cast<size_t>(mSize));
}

std::string SharedBuffer::text() const {
    const void* end = memchr(mData, '\0', static_cast<size_t>(mSize));
    const size_t length = end != nullptr
                                  ? static_cast<size_t>(static_cast<const char*>(end) - mData)
                                  : static_cast<size_t>(mSize);
    return std::string(mData, length);
}

}  // namespace cameralogd
