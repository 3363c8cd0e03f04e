// The probe service of the transport tests: its descriptor and transaction codes.
#pragma once

#include <android/binder_ibinder.h>

namespace kesu::test::probe {

constexpr const char* kDescriptor = "kesu.test.IProbe";
constexpr const char* kInstance = "kesu.test.IProbe/default";

enum : transaction_code_t {
    kEcho = FIRST_CALL_TRANSACTION,  // replies with the request's data and descriptors
    kWho,                            // replies with the caller's pid, uid and pidfd's pid
    kSleep,                          // sleeps the int32 milliseconds given, then replies
    kDie,                            // ends the server in the middle of the call
    kBigReply,                       // replies with more data than a frame may carry
    kServerPid,                      // replies with the server's own pid
    kPeak,                           // replies with the most kSleep calls run at once
};

}  // namespace kesu::test::probe
