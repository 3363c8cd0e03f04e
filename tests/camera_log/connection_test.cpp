// The connection to the camera log service and the camera log status.
#include <android/binder_manager.h>
#include <kesu/binder_host.h>

#include "instance_fixture.h"

namespace kesu::test {
namespace {

using Op = FakeCameraLogService;
using Reply = FakeCameraLogService::Reply;

// Tests of how the library finds, probes, keeps and drops its connection to the camera log
// service, and of the status query, which connects for itself. The fixture's fake service is told
// how to reply and counts its calls, while the main log shows what the library reported. A test
// sets the reply, runs check() or the query, then looks at the held connection, the call count and
// the log lines. The last tests compare binder reference counts before and after, so that a lookup
// neither leaks a reference nor gives one up twice.
class ConnectionTest : public CameraLogTest {
  protected:
    // Takes mLock first, as the Locked function expects its caller to hold it. With probe true a
    // connection already held is tested again; with false it is taken as it stands.
    bool check(bool probe) {
        std::lock_guard<std::recursive_timed_mutex> lock(self->mLock);
        return self->checkCameraLogSystemLocked(probe);
    }
};

// One row of the status table. expectedServiceCalls tells an answer from the property (0 calls)
// apart from one that the service gave or failed to give (1 call).
struct StatusCase {
    const char* name;
    const char* property;  // null: unset
    bool registered;
    Reply reply;
    int32_t serviceValue;
    int expected;
    int expectedServiceCalls;
};

// Names the case in test output.
void PrintTo(const StatusCase& c, std::ostream* os) {
    *os << c.name;
}

class StatusQueryTest : public ConnectionTest, public testing::WithParamInterface<StatusCase> {};

TEST_P(StatusQueryTest, ComesFromThePropertyOrTheService) {
    const StatusCase& c = GetParam();
    if (c.property != nullptr) setProperty("persist.vendor.log.ctrl", c.property);
    // Only the registration goes; the fake object lives on and can still be given replies and
    // asked for its counts.
    if (!c.registered) FakeCameraLogService::unregisterService();
    fake->setReply(Op::kGetStatus, c.reply);
    fake->setStatusValue(c.serviceValue);

    EXPECT_EQ(LogRedirect::getCameraLogProperty(), c.expected);
    EXPECT_EQ(fake->calls(Op::kGetStatus), c.expectedServiceCalls);
    EXPECT_EQ(self->mpCameraLogSystem, nullptr) << "the query uses a connection of its own";
    EXPECT_EQ(mainLog.text(), "") << "the query writes no line";
}

// The service's 7 differs from the property's answers 1 and 0, so a result shows where it came
// from. Only the exact words yes and no settle the matter: YES and a yes with a trailing blank
// both go on to the service. Without a usable answer the result is -1. The names become part of
// the test names, so they must be unique and free of blanks.
INSTANTIATE_TEST_SUITE_P(
        Table, StatusQueryTest,
        testing::Values(StatusCase{"yes", "yes", true, Reply::Ok, 7, 1, 0},
                        StatusCase{"yesWithoutService", "yes", false, Reply::Ok, 7, 1, 0},
                        StatusCase{"no", "no", true, Reply::Ok, 7, 0, 0},
                        StatusCase{"noWithoutService", "no", false, Reply::Ok, 7, 0, 0},
                        StatusCase{"unsetAsksService", nullptr, true, Reply::Ok, 7, 7, 1},
                        StatusCase{"capitalYesAsksService", "YES", true, Reply::Ok, 0, 0, 1},
                        StatusCase{"yesBlankAsksService", "yes ", true, Reply::Ok, 2, 2, 1},
                        StatusCase{"unsetWithoutService", nullptr, false, Reply::Ok, 7, -1, 0},
                        StatusCase{"failedCall", nullptr, true, Reply::Failed, 7, -1, 1},
                        StatusCase{"missingStatus", nullptr, true, Reply::Missing, 7, -1, 1}),
        [](const testing::TestParamInfo<StatusCase>& info) { return info.param.name; });

TEST_F(ConnectionTest, ConnectsAndProbesANewConnection) {
    EXPECT_TRUE(check(false));
    EXPECT_NE(self->mpCameraLogSystem, nullptr);
    // A new connection is probed even though the caller did not ask for it.
    EXPECT_EQ(fake->calls(Op::kCheck), 1);
    EXPECT_EQ(mainLog.text(), "");
}

TEST_F(ConnectionTest, HeldConnectionWithoutProbeMakesNoCall) {
    ASSERT_TRUE(check(false));
    EXPECT_TRUE(check(false));
    // The one call is still that of the first check.
    EXPECT_EQ(fake->calls(Op::kCheck), 1);
}

TEST_F(ConnectionTest, FailedProbeDropsTheConnectionAndTheNextCallLooksUpAfresh) {
    ASSERT_TRUE(check(false));
    fake->setReply(Op::kCheck, Reply::Failed);
    EXPECT_FALSE(check(true));
    EXPECT_EQ(self->mpCameraLogSystem, nullptr);
    // The expected text goes through format() because C libraries print a null pointer
    // differently.
    EXPECT_EQ(mainLog.lines(),
              std::vector<std::string>{"E QELCamLog: " + format("setup failed %p", nullptr)});

    fake->setReply(Op::kCheck, Reply::Ok);
    EXPECT_TRUE(check(true));
    EXPECT_NE(self->mpCameraLogSystem, nullptr);
    // One call when connecting, one for the failed probe and one for the new connection. Asking
    // for a probe while connecting does not make it two.
    EXPECT_EQ(fake->calls(Op::kCheck), 3);
}

TEST_F(ConnectionTest, NewConnectionWithoutStatusFailsItsProbe) {
    fake->setReply(Op::kCheck, Reply::Missing);
    EXPECT_FALSE(check(false));
    EXPECT_EQ(self->mpCameraLogSystem, nullptr);
}

TEST_F(ConnectionTest, UnregisteredServiceIsReportedButTrue) {
    FakeCameraLogService::unregisterService();
    // True does not promise a connection here. A caller must look at mpCameraLogSystem as well
    // before using it.
    EXPECT_TRUE(check(false));
    EXPECT_EQ(self->mpCameraLogSystem, nullptr);
    EXPECT_EQ(mainLog.lines(), std::vector<std::string>{"E QELCamLog: remoteService null"});
}

// A binder registered under the camera log service's name that carries another interface.
ndk::SpAIBinder registerOtherInterface() {
    // Kept in a static so the class is defined once however often this runs. Its binders carry no
    // user data and turn down all transactions; the interface name is what matters to the test.
    static AIBinder_Class* other = AIBinder_Class_define(
            "kesu.test.IOther", [](void*) -> void* { return nullptr; }, [](void*) {},
            [](AIBinder*, transaction_code_t, const AParcel*, AParcel*) -> binder_status_t {
                return STATUS_UNKNOWN_TRANSACTION;
            });
    ndk::SpAIBinder binder(AIBinder_new(other, nullptr));
    // Registers under the same name as the fake, so the library's next lookup finds this binder
    // instead.
    AServiceManager_addService(binder.get(), cameraLogServiceName().c_str());
    return binder;
}

TEST_F(ConnectionTest, BinderOfAnotherInterfaceIsRejected) {
    ndk::SpAIBinder other = registerOtherInterface();
    // Taken after registration, so the references held by the service manager and by this test are
    // already in the count.
    const int32_t before = AIBinder_debugGetRefCount(other.get());
    EXPECT_FALSE(check(false));
    EXPECT_EQ(self->mpCameraLogSystem, nullptr);
    EXPECT_EQ(mainLog.lines(),
              std::vector<std::string>{"E QELCamLog: " + format("camLogService %p", nullptr)});
    EXPECT_EQ(LogRedirect::getCameraLogProperty(), -1);
    // Both the check and the status query have looked the binder up by now, so a slip in either
    // would show.
    EXPECT_EQ(AIBinder_debugGetRefCount(other.get()), before) << "lookup reference released once";
}

// The lookup's reference is released exactly once on every road: the counts before and
// after match, with or without a connection kept.
TEST_F(ConnectionTest, LookupReferenceIsReleasedOnceOnEveryRoad) {
    ndk::SpAIBinder binder = fake->asBinder();
    const int32_t before = AIBinder_debugGetRefCount(binder.get());

    EXPECT_EQ(LogRedirect::getCameraLogProperty(), 1);
    EXPECT_EQ(AIBinder_debugGetRefCount(binder.get()), before);

    ASSERT_TRUE(check(false));
    // In the same process the kept connection adds nothing to this binder's count, unlike the
    // proxy in the next test.
    EXPECT_EQ(AIBinder_debugGetRefCount(binder.get()), before);

    fake->setReply(Op::kCheck, Reply::Failed);
    // First the held connection fails its probe and is dropped, then a new one fails while being
    // set up. Both ways out must give the lookup's reference back.
    EXPECT_FALSE(check(true));
    EXPECT_FALSE(check(false));
    EXPECT_EQ(AIBinder_debugGetRefCount(binder.get()), before);
}

// Through a proxy that marshals every call, as for a service in another process: the
// proxy holds one reference of its own, and gives it up with the connection.
TEST_F(ConnectionTest, RemoteStyleProxyHoldsOneReferenceOfItsOwn) {
    ndk::SpAIBinder remote(kesu_binder_newLoopbackProxy(fake->asBinder().get()));
    // Takes the fake's place under the service name, so the lookups below get the proxy and see a
    // remote binder.
    AServiceManager_addService(remote.get(), cameraLogServiceName().c_str());
    const int32_t before = AIBinder_debugGetRefCount(remote.get());

    fake->setStatusValue(5);
    EXPECT_EQ(LogRedirect::getCameraLogProperty(), 5);
    // The query's own connection is gone when it returns, and its reference with it.
    EXPECT_EQ(AIBinder_debugGetRefCount(remote.get()), before);

    ASSERT_TRUE(check(false));
    EXPECT_TRUE(self->mpCameraLogSystem->isRemote());
    // The one extra reference belongs to the kept connection; the reset below must bring the count
    // back.
    EXPECT_EQ(AIBinder_debugGetRefCount(remote.get()), before + 1);
    self->mpCameraLogSystem.reset();
    EXPECT_EQ(AIBinder_debugGetRefCount(remote.get()), before);
}

}  // namespace
}  // namespace kesu::test
