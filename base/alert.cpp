// alert.cpp — the engine's leveled message channel.
#include "base/alert.h"

#include "runtime/ozul-core.h"
#include "runtime/ozul-str.h"

// Sends printf-style messages through one process-wide channel held in AlertHandle. A message is
// formatted on the stack and handed to the printer, or dropped early when there is no channel or
// its level is above the threshold. Alert_Create has to run before Alert_SetLevel or
// Alert_Destroy, while printing without a channel just gives 0.
static const char OzulModulePath[] = ".\\base\\alert";
static const char AlertTag[] = "AlertStruct:.\\base\\alert";

AlertStruct *AlertHandle = nullptr;

int Alert_Create()
{
    if (AlertHandle != nullptr)
        OZUL_FATAL("Alert channel already created\n");
    auto *alert = static_cast<AlertStruct *>(Memory_Alloc(sizeof(AlertStruct), OZUL_HERE));
    alert->tag = AlertTag;
    alert->printer = Alert_DefaultPrint;
    // The largest int32_t lets every level pass. Once Alert_SetLevel lowers it to 1000, a message
    // of level 1500 is dropped.
    alert->threshold = 0x7FFFFFFF;
    AlertHandle = alert;
    return 1;
}

int Alert_Destroy()
{
    AlertStruct *alert = AlertHandle;
    OZUL_CHECK_OBJECT(alert, AlertTag);
    // Cleared before the block is freed, so later prints find no channel.
    AlertHandle = nullptr;
    alert->tag = nullptr;
    Memory_Free(alert, sizeof(AlertStruct), OZUL_HERE);
    return 1;
}

int Alert_SetLevel()
{
    OZUL_CHECK_OBJECT(AlertHandle, AlertTag);
    AlertHandle->threshold = ALERT_LEVEL_NORMAL;
    return 1;
}

void Alert_DefaultPrint(int32_t kind, int32_t, const char *text)
{
    if (kind == ALERT_WARNING)
        Debug_Log("++++ %s\n", text);
    else if (kind == ALERT_ERROR)
        Debug_Log("**** %s\n", text);
    else
        Debug_Log("%s\n", text);
}

int Alert_VPrint(int32_t kind, int32_t level, const char *format, va_list args)
{
    AlertStruct *alert = AlertHandle;
    if (alert == nullptr || level > alert->threshold)
        return 0;
    char text[ALERT_TEXT_SIZE];
    int length = String_VFormatInt(text, sizeof text, format, args);
    if (alert->printer)
        alert->printer(kind, level, text);
    return length;
}

int Alert_PrintC(int32_t kind, int32_t level, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int length = Alert_VPrint(kind, level, format, args);
    va_end(args);
    return length;
}
