// Camera log file names: what the service writes is what the readers take back, and a
// name that is not quite one is refused.
#include "kesu/camera_log_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

TEST(CameraLogFiles, NamesRoundTrip) {
    struct Case {
        int64_t pid;
        uint32_t piece;
        const char* name;
    };
    const Case cases[] = {
            {26872, 0, "cameralog-26872.log"},
            {1, 1, "cameralog-1.p000001.log"},
            {4194304, 999999, "cameralog-4194304.p999999.log"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(kesu::cameraLogFileName(c.pid, c.piece), c.name);
        kesu::CameraLogFileName parsed;
        ASSERT_TRUE(kesu::parseCameraLogFileName(c.name, &parsed)) << c.name;
        EXPECT_EQ(parsed.pid, c.pid) << c.name;
        EXPECT_EQ(parsed.piece, c.piece) << c.name;
    }
}

TEST(CameraLogFiles, RefusesNearNames) {
    const char* const names[] = {
            "cameralog-.log",
            "cameralog-0.log",
            "cameralog-12.log.1",
            "cameralog-12.p1.log",
            "cameralog-12.p0000001.log",
            "cameralog-12.p000000.log",
            "cameralog-12.x000001.log",
            "cameralog-1x.log",
            "cameralog-12.p00000a.log",
            "cameralog-1234567890123456789.log",
            "xcameralog-12.log",
            "cameralog-12.logx",
            "cameralog--12.log",
            "",
    };
    for (const char* name : names) {
        kesu::CameraLogFileName parsed;
        EXPECT_FALSE(kesu::parseCameraLogFileName(name, &parsed)) << name;
    }
}

TEST(CameraLogFiles, APlainSortKeepsAProcessPiecesInOrder) {
    std::vector<std::string> names;
    for (uint32_t piece : {12u, 0u, 2u, 1u})
        names.push_back(kesu::cameraLogFileName(123, piece));
    names.push_back(kesu::cameraLogFileName(1234, 0));
    std::sort(names.begin(), names.end());
    const std::vector<std::string> expected = {
            "cameralog-123.log",         "cameralog-123.p000001.log", "cameralog-123.p000002.log",
            "cameralog-123.p000012.log", "cameralog-1234.log",
    };
    EXPECT_EQ(names, expected);
}

}  // namespace
