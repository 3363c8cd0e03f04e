// A camera process as it links the product: by the public header's names, against the
// built shared library, with the service in the same process.
#include <gtest/gtest.h>

#include <string>

#include "camera_log_utils_aidl.h"
#include "fixtures/fake_camera_log_service.h"
#include "fixtures/test_env.h"

namespace kesu::test {
namespace {

// Sends one line by each of three routes (liblog, printCamLog and printCamLogMessage) between
// redirectLog() and unRedirectLog(), with a fake service registered in the same process. The
// service must end up with the three lines and the main log with none of them, only the notice
// that the buffer was released.
TEST(Caller, RedirectsWritesAndHandsBack) {
    auto fake = FakeCameraLogService::registerService();
    MainLogCapture mainLog;
    EXPECT_EQ(getCameraLogProperty(), 1);
    EXPECT_EQ(usingCamaeraLogStatusAsQelLog(), 1);
    qelSetupCameraLog();

    redirectLog();
    __android_log_print(ANDROID_LOG_INFO, "CallerApp", "through liblog %d", 1);
    printCamLog(ANDROID_LOG_WARN, "CallerApp", "/src/caller.cpp", 7, "main", "direct %s", "line");
    __android_log_message message = {sizeof(message), 0, ANDROID_LOG_ERROR, "CallerApp",
                                     nullptr,         0, "record"};
    printCamLogMessage(&message);
    unRedirectLog();

    const std::string text = fake->returnedText();
    EXPECT_NE(text.find(" I CallerApp: through liblog 1\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" W CallerApp: caller.cpp:7 main() direct line\n"), std::string::npos);
    EXPECT_NE(text.find(" E CallerApp: record\n"), std::string::npos);
    // This must run before the "after" line below, which puts the same tag in the main log.
    EXPECT_EQ(mainLog.text().find("CallerApp"), std::string::npos);
    EXPECT_NE(mainLog.text().find("QELCamLog: release camera log buffer successfully"),
              std::string::npos);

    __android_log_print(ANDROID_LOG_INFO, "CallerApp", "after");
    EXPECT_NE(mainLog.text().find("CallerApp: after"), std::string::npos);
    FakeCameraLogService::unregisterService();
}

}  // namespace
}  // namespace kesu::test
