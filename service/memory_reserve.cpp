/*
 * Keeps an 8 MiB mapping behind one atomic pointer, which the new-handler swaps out and unmaps
 * when operator new fails. Returning from the handler makes operator new try again; once the
 * pointer is null the handler throws instead, which ends that retry loop.
 */
#include "memory_reserve.h"

#include <sys/mman.h>

#include <atomic>
#include <new>

#include "event_log.h"

namespace cameralogd {

namespace {

constexpr size_t kReserveBytes = 8 << 20;
std::atomic<void*> gReserve{nullptr};

void* mapReserve() {
    // Mapped, not allocated: unmapping it gives the address space back at once.
    void* reserve = mmap(nullptr, kReserveBytes, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return reserve == MAP_FAILED ? nullptr : reserve;
}

void onAllocationFailure() {
    // The exchange hands the mapping to one thread; another that fails at the same moment sees
    // null and throws, so it is not unmapped twice.
    void* reserve = gReserve.exchange(nullptr);
    if (reserve == nullptr) throw std::bad_alloc();
    munmap(reserve, kReserveBytes);
    // No allocation here: the line is formatted on the stack.
    logEvent(
            "memory ran short (an allocation failed): gave up the %zu byte reserve to go on; "
            "calls that need more are refused until memory allows",
            kReserveBytes);
}

}  // namespace

void installMemoryReserve() {
    gReserve.store(mapReserve());
    std::set_new_handler(onAllocationFailure);
}

void restoreMemoryReserve() {
    if (gReserve.load(std::memory_order_relaxed) != nullptr) return;
    void* reserve = mapReserve();
    if (reserve == nullptr) return;
    void* none = nullptr;
    // Another thread may have refilled the slot since the load above; this mapping is then
    // surplus.
    if (!gReserve.compare_exchange_strong(none, reserve)) {
        munmap(reserve, kReserveBytes);
        return;
    }
    logEvent("memory allows again: the reserve is taken back");
}

}  // namespace cameralogd
