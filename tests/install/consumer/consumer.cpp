// A program that uses the installed camera log library as any caller would: redirect,
// log through liblog and directly, hand the camera log back.
#include <camera_log_utils_aidl.h>

#include <cstdio>

int main() {
    redirectLog();
    __android_log_print(ANDROID_LOG_INFO, "Consumer", "hello from an installed caller %d", 1);
    printCamLog(ANDROID_LOG_WARN, "Consumer", __FILE__, __LINE__, __func__, "direct %s", "line");
    unRedirectLog();
    printf("consumer: camera log status %d\n", getCameraLogProperty());
    return 0;
}
