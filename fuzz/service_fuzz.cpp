// cameralogd's request handling: random sequences of hand-outs, hand-backs (of buffers
// held, another's, or none), flushes and ended processes from a few callers, with random text in
// the buffers, through the buffer book; and random request parcels through the service's
// binder dispatch.
#include <fuzzer/FuzzedDataProvider.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <android/binder_ibinder.h>
#include <android/binder_parcel.h>

#include "binder_internal.h"
#include "buffer_book.h"
#include "camera_log_system.h"
#include "fuzz_device.h"
#include "log_store.h"
#include "options.h"

namespace {

// Filled in once by LLVMFuzzerInitialize and then only read. Every input opens its own LogStore on
// this same folder, and nothing here empties it between inputs.
std::string gLogDir;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    gLogDir = std::string(useOwnFuzzDevice()) + "/cameralog";
    // The parent was just created by mkdtemp under a unique name, so the folder cannot exist yet
    // and any failure here ends the process.
    if (mkdir(gLogDir.c_str(), 0700) != 0) abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    cameralogd::Options options;
    options.bufferSize = in.ConsumeIntegralInRange<int32_t>(cameralogd::kSmallestBuffer, 16384);
    options.maxBytes = 256 * 1024;
    options.flushMs = 0;
    cameralogd::LogStore store;
    std::string error;
    if (!store.open(gLogDir, options.maxBytes, &error)) {
        fprintf(stderr, "%s\n", error.c_str());
        abort();
    }
    // The book keeps a pointer to the store, and the service gets a pointer to the book. Declared
    // in this order, they are destroyed in reverse, so neither pointer outlives its target.
    cameralogd::BufferBook book(options, &store, -1, std::string());
    book.start();
    auto service = ::ndk::SharedRefBase::make<cameralogd::CameraLogSystem>(1, &book);
    ::ndk::SpAIBinder binder = service->asBinder();

    std::vector<int32_t> ids;  // handed out, in order
    int steps = 0;
    // Ends when the input is used up or after 63 rounds: steps is raised before the test, so the
    // body runs with 1 to 63.
    while (in.remaining_bytes() > 0 && ++steps < 64) {
        // Only four process ids are drawn, so different rounds often act for the same caller, and
        // a buffer handed to one is often named by another.
        const cameralogd::Caller caller{in.ConsumeIntegralInRange<pid_t>(100000, 100003),
                                        [] { return -1; }};
        switch (in.ConsumeIntegralInRange<int>(0, 5)) {
            case 0: {
                cameralogd::CameraLogBuffer out;
                if (book.handOut(caller, &out) == cameralogd::Refusal::kNone) {
                    ids.push_back(out.bufferId);
                    // A negative size counts as 0 here. Cast directly to size_t, it would become a
                    // huge limit.
                    const std::string text = in.ConsumeRandomLengthString(
                            static_cast<size_t>(out.size > 0 ? out.size : 0));
                    // The text a camera process would have written into the buffer.
                    if (!out.fds.empty() && out.fds[0].get() >= 0) {
                        const ssize_t written =
                                pwrite(out.fds[0].get(), text.data(), text.size(), 0);
                        (void)written;
                    }
                }
                break;
            }
            case 1: {
                // The empty test comes first, so ids.size() - 1 is never computed for an empty
                // list, where it would wrap around. Ids stay listed after a hand-back, so the same
                // buffer can be handed back twice.
                const int32_t id =
                        ids.empty() || in.ConsumeBool()
                                ? in.ConsumeIntegral<int32_t>()
                                : ids[in.ConsumeIntegralInRange<size_t>(0, ids.size() - 1)];
                cameralogd::CameraLogBuffer record;
                record.bufferId = id;
                std::string why;
                book.takeBack(caller, record, &why);
                break;
            }
            case 2:
                book.processEnded(caller.pid, nullptr);
                break;
            case 3: {
                // A request as it arrives from another process, to one of the codes.
                AParcel* request = nullptr;
                if (AIBinder_prepareTransaction(binder.get(), &request) != STATUS_OK) break;
                const std::string bytes = in.ConsumeRandomLengthString(256);
                // Replaces all data bytes the prepared parcel had, including anything written by
                // the prepare call, so the service's reader meets arbitrary input from the first
                // byte.
                request->data.assign(bytes.begin(), bytes.end());
                AParcel* reply = nullptr;
                const transaction_code_t code =
                        FIRST_CALL_TRANSACTION + in.ConsumeIntegralInRange<uint32_t>(0, 4);
                // The call takes over the request parcel whatever its outcome, so only the reply
                // is deleted afterwards.
                AIBinder_transact(binder.get(), code, &request, &reply, 0);
                AParcel_delete(reply);
                break;
            }
            case 4:
                book.watches();
                break;
            case 5:
                book.flush();
                break;
        }
    }
    // Reached once the loop ends, while the store, the service and the binder are all still alive.
    book.stop();
    return 0;
}
