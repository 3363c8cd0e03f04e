// Logger dispatch: the current logger, the loggable check and the print forms.
#include <stdio.h>

#include <atomic>

#include <android/log.h>

namespace {

// The print forms format into a buffer of this size; longer text is cut.
constexpr size_t kPrintBufferSize = 1024;

// Never null: it starts as the default logger, and __android_log_set_logger stores that in place
// of null, so the dispatch calls it unchecked.
std::atomic<__android_logger_function> gLogger{__android_log_logd_logger};
// ANDROID_LOG_DEFAULT: no minimum set, the default priority of each check applies.
std::atomic<int32_t> gMinimumPriority{ANDROID_LOG_DEFAULT};

int writeText(int bufID, int prio, const char* tag, const char* text) {
    // Checked here for the return value, since __android_log_write_log_message checks again but
    // reports nothing.
    if (!__android_log_is_loggable(prio, tag, ANDROID_LOG_VERBOSE)) return 0;
    // The record lives on this stack and borrows tag and text, so a logger that needs them after
    // it returns must copy them.
    __android_log_message msg = {sizeof(__android_log_message), bufID, prio, tag, nullptr, 0,
                                 text != nullptr ? text : ""};
    __android_log_write_log_message(&msg);
    return 1;
}

int printText(int bufID, int prio, const char* tag, const char* fmt, va_list ap)
        __attribute__((__format__(printf, 4, 0)));

int printText(int bufID, int prio, const char* tag, const char* fmt, va_list ap) {
    // Not formatted at all when it would not be logged.
    if (!__android_log_is_loggable(prio, tag, ANDROID_LOG_VERBOSE)) return 0;
    char buf[kPrintBufferSize];
    buf[0] = '\0';
    // At most 1023 bytes and a NUL fit. A negative result leaves the buffer's contents unreliable,
    // so the message goes out empty.
    if (fmt != nullptr && vsnprintf(buf, sizeof buf, fmt, ap) < 0) buf[0] = '\0';
    return writeText(bufID, prio, tag, buf);
}

}  // namespace

extern "C" {

void __android_log_set_logger(__android_logger_function logger) {
    // Release pairs with the acquire at dispatch: what this thread set up for the logger
    // beforehand is visible to a thread that then calls it.
    gLogger.store(logger != nullptr ? logger : __android_log_logd_logger,
                  std::memory_order_release);
}

void __android_log_write_log_message(struct __android_log_message* log_message) {
    if (log_message == nullptr) return;
    // Done before the check, so a dropped message has its record changed too.
    if (log_message->buffer_id == LOG_ID_DEFAULT) log_message->buffer_id = LOG_ID_MAIN;
    if (!__android_log_is_loggable(log_message->priority, log_message->tag, ANDROID_LOG_VERBOSE)) {
        return;
    }
    gLogger.load(std::memory_order_acquire)(log_message);
}

int __android_log_is_loggable(int prio, const char* /*tag*/, int default_prio) {
    const int32_t minimum = gMinimumPriority.load(std::memory_order_relaxed);
    // A set minimum overrides default_prio altogether: with WARN (5), INFO (4) gives 0 and ERROR
    // (6) gives 1. With none set and VERBOSE (2) as the default, priorities 0 and 1 are dropped.
    if (minimum != ANDROID_LOG_DEFAULT) return prio >= minimum;
    return prio >= default_prio;
}

int __android_log_is_loggable_len(int prio, const char* tag, size_t /*len*/, int default_prio) {
    return __android_log_is_loggable(prio, tag, default_prio);
}

int32_t __android_log_set_minimum_priority(int32_t priority) {
    return gMinimumPriority.exchange(priority, std::memory_order_relaxed);
}

int32_t __android_log_get_minimum_priority(void) {
    return gMinimumPriority.load(std::memory_order_relaxed);
}

int __android_log_write(int prio, const char* tag, const char* text) {
    return writeText(LOG_ID_MAIN, prio, tag, text);
}

int __android_log_buf_write(int bufID, int prio, const char* tag, const char* text) {
    return writeText(bufID, prio, tag, text);
}

int __android_log_vprint(int prio, const char* tag, const char* fmt, va_list ap) {
    // Formatting may use up the list: the caller must not read on from it, only end it.
    return printText(LOG_ID_MAIN, prio, tag, fmt, ap);
}

int __android_log_print(int prio, const char* tag, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int result = printText(LOG_ID_MAIN, prio, tag, fmt, ap);
    va_end(ap);
    return result;
}

int __android_log_buf_print(int bufID, int prio, const char* tag, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int result = printText(bufID, prio, tag, fmt, ap);
    va_end(ap);
    return result;
}

}  // extern "C"
