#include "guarded_map.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <new>

#include <kesu/thread_annotations.h>

namespace camlogcat {

// One registered mapping. Slots live in chunks that are never freed, linked through an
// atomic pointer, so that the handler walks them without a lock.
struct GuardSlot {
    std::atomic<uintptr_t> base{0};  // 0: free
    std::atomic<size_t> length{0};   // mapped bytes, whole pages
    std::atomic<size_t> valid{0};
};

namespace {

constexpr size_t kSlotsPerChunk = 1024;

struct GuardChunk {
    GuardSlot slots[kSlotsPerChunk];
    std::atomic<GuardChunk*> next{nullptr};
};

GuardChunk gFirstChunk;
kesu::Mutex gClaimLock;  // claims and releases of slots, and the handler's installation
bool gInstalled GUARDED_BY(gClaimLock) = false;
// Written once under gClaimLock before the handler is installed; the handler reads it.
struct sigaction gPrevious {};

void onBusError(int signo, siginfo_t* info, void* context) {
    const uintptr_t address = reinterpret_cast<uintptr_t>(info->si_addr);
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    for (GuardChunk* chunk = &gFirstChunk; chunk != nullptr;
         chunk = chunk->next.load(std::memory_order_acquire)) {
        for (GuardSlot& slot : chunk->slots) {
            const uintptr_t base = slot.base.load(std::memory_order_acquire);
            const size_t length = slot.length.load(std::memory_order_relaxed);
            if (base == 0 || address < base || address >= base + length) continue;
            const uintptr_t from = address & ~(page - 1);
            void* zeros = mmap(reinterpret_cast<void*>(from), base + length - from, PROT_READ,
                               MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
            if (zeros == MAP_FAILED) break;
            size_t valid = slot.valid.load(std::memory_order_relaxed);
            const size_t gone = from - base;
            while (gone < valid &&
                   !slot.valid.compare_exchange_weak(valid, gone, std::memory_order_relaxed)) {
            }
            return;  // the read is made again, of zeros
        }
    }
    // Not a guarded mapping: the fault is handled as before this handler (it comes again
    // once this returns).
    if (gPrevious.sa_flags & SA_SIGINFO && gPrevious.sa_sigaction != nullptr) {
        gPrevious.sa_sigaction(signo, info, context);
        return;
    }
    sigaction(SIGBUS, &gPrevious, nullptr);
}

GuardSlot* claimSlot() {
    kesu::MutexLock hold(gClaimLock);
    if (!gInstalled) {
        struct sigaction action {};
        action.sa_sigaction = onBusError;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        if (sigaction(SIGBUS, &action, &gPrevious) != 0) return nullptr;
        gInstalled = true;
    }
    GuardChunk* chunk = &gFirstChunk;
    for (;;) {
        for (GuardSlot& slot : chunk->slots) {
            // Claimed with a placeholder base, set for real once mapped.
            if (slot.length.load(std::memory_order_relaxed) == 0) {
                slot.length.store(1, std::memory_order_relaxed);
                return &slot;
            }
        }
        GuardChunk* next = chunk->next.load(std::memory_order_relaxed);
        if (next == nullptr) {
            next = new (std::nothrow) GuardChunk;
            if (next == nullptr) return nullptr;
            chunk->next.store(next, std::memory_order_release);
        }
        chunk = next;
    }
}

void releaseSlot(GuardSlot* slot) {
    kesu::MutexLock hold(gClaimLock);
    slot->base.store(0, std::memory_order_release);
    slot->length.store(0, std::memory_order_relaxed);
}

}  // namespace

GuardedMap* GuardedMap::map(int fd, size_t size) {
    if (size == 0) return nullptr;
    GuardSlot* slot = claimSlot();
    if (slot == nullptr) return nullptr;
    void* data = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (data == MAP_FAILED) {
        releaseSlot(slot);
        return nullptr;
    }
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    slot->valid.store(size, std::memory_order_relaxed);
    slot->length.store((size + page - 1) / page * page, std::memory_order_relaxed);
    slot->base.store(reinterpret_cast<uintptr_t>(data), std::memory_order_release);
    madvise(data, size, MADV_SEQUENTIAL);
    auto* map = new (std::nothrow) GuardedMap(static_cast<const char*>(data), size, slot);
    if (map == nullptr) {
        releaseSlot(slot);
        munmap(data, size);
    }
    return map;
}

GuardedMap::GuardedMap(const char* data, size_t size, GuardSlot* slot)
    : mData(data), mSize(size), mSlot(slot), mValid(&slot->valid) {}

GuardedMap::~GuardedMap() {
    // Out of the registry first: once unmapped, the range may be mapped again by another.
    releaseSlot(mSlot);
    munmap(const_cast<char*>(mData), mSize);
}

}  // namespace camlogcat
