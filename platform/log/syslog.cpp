/*
 * Formats printf-style messages as entries of the "syslog" channel and, separately, captures stack
 * addresses. Both writers format into a fixed stack buffer, which cuts the text at 1023 bytes,
 * strip its trailing newlines, and return 22 without logging when the format is null.
 */
#include "platform/log/syslog.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <execinfo.h>
#include <string>

#include "platform/log/capture.h"

namespace
{

// Inner newlines stay: "a\nb\n\n" becomes "a\nb".
std::string trimmed(const char *text)
{
    std::string s(text);
    while (!s.empty() && s.back() == '\n')
        s.pop_back();
    return s;
}

} // namespace

int tarn_errmsg(const tarn_msg_rec *rec, int severity, ...)
{
    if (!rec || !rec->text)
        return 22;
    char text[1024];
    va_list ap;
    va_start(ap, severity);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    std::vsnprintf(text, sizeof(text), rec->text, ap);
#pragma GCC diagnostic pop
    va_end(ap);
    char head[256];
    // Null fields print as "-" and code 0x1f as 0x0000001f; the prefix is cut at 255 bytes.
    std::snprintf(
        head, sizeof(head), "%s %s %s sev %d code 0x%08x: ", rec->facility ? rec->facility : "-",
        rec->name ? rec->name : "-", rec->msg_class ? rec->msg_class : "-", severity, rec->code);
    plat::log_append("syslog", head + trimmed(text));
    return 0;
}

int zel_syslog(int level, const char *fmt, ...)
{
    if (!fmt)
        return 22;
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    plat::log_append("syslog", "level " + std::to_string(level) + ": " + trimmed(text));
    return 0;
}

int traceback(void **frames, int max)
{
    if (!frames || max <= 0)
        return 0;
    return backtrace(frames, max);
}
