// alert.h — the engine's channel of leveled messages. One process-wide channel,
// created by the application before the engine and destroyed after it; every
// engine module prints through it from any thread. The channel takes no lock: its
// threshold and printer are set on the main thread before other threads start, and
// the debug log serialises the lines themselves.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "runtime/ozul-format.h"

// Kinds and levels as the engine uses them.
enum : int32_t {
    ALERT_INFO = 0,
    ALERT_WARNING = 1,
    ALERT_ERROR = 2,
};
enum : int32_t {
    ALERT_LEVEL_NORMAL = 1000,
    ALERT_LEVEL_DETAIL = 1500,
    ALERT_LEVEL_FINEST = 2000,
};
// A message is formatted into this many bytes (the text keeps at most one less).
enum { ALERT_TEXT_SIZE = 1024 };

typedef void (*AlertPrinter)(int32_t kind, int32_t level, const char *text);

struct AlertStruct {
    const char *tag;
    AlertPrinter printer;
    int32_t threshold; // highest level printed
};

// The channel; null before Alert_Create and after Alert_Destroy.
extern AlertStruct *AlertHandle;

// Creates the channel with Alert_DefaultPrint and every level printed. A second
// creation while one exists is fatal. 1.
int Alert_Create();
// Frees the channel and clears AlertHandle; no channel is fatal. 1.
int Alert_Destroy();
// Prints only levels up to ALERT_LEVEL_NORMAL from now on; no channel is fatal. 1.
int Alert_SetLevel();
// Writes the text to the debug log: warnings as "++++ text", errors as
// "**** text", anything else as the text itself, each on its own line.
void Alert_DefaultPrint(int32_t kind, int32_t level, const char *text);

// The formatted length (at most ALERT_TEXT_SIZE - 1) handed to the printer; 0 when
// there is no channel or the level is above the threshold (nothing is formatted).
int Alert_VPrint(int32_t kind, int32_t level, const char *format, va_list args);
int Alert_PrintC(int32_t kind, int32_t level, const char *format, ...);

template <typename... A>
inline int Alert_Print(int32_t kind, int32_t level, const char *format, A... args)
{
    OzulFormat_Check<A...>(format);
    return Alert_PrintC(kind, level, format, OzulFormat_Pass(args)...);
}
