/* A C program that links the product by the public header's C names. Without a service the
 * message cannot be recorded, so it must reach the main log. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "camera_log_utils_aidl.h"

int main(void) {
    const char* mainLog = getenv("KESU_MAIN_LOG");
    if (mainLog == NULL) return 2;
    remove(mainLog);
    if (getCameraLogProperty() != -1) {
        fprintf(stderr, "status without a service: %d\n", getCameraLogProperty());
        return 1;
    }
    struct __android_log_message message = {
            sizeof(message), LOG_ID_MAIN, ANDROID_LOG_WARN, "CCaller", NULL, 0, "from C"};
    printCamLogMessage(&message);

    char text[4096] = {0};
    FILE* file = fopen(mainLog, "r");
    if (file == NULL) return 1;
    size_t got = fread(text, 1, sizeof(text) - 1, file);
    fclose(file);
    text[got] = '\0';
    if (strstr(text, "W CCaller: from C\n") == NULL) {
        fprintf(stderr, "not in the main log:\n%s", text);
        return 1;
    }
    return 0;
}
