// Collects what the debug log writes while the object lives, through the log's
// print callback under the "window" switch (no file is written). One at a time.
#pragma once

#include <string>

#include "runtime/ozul-core.h"

class LogCapture {
public:
    LogCapture()
    {
        Text().clear();
        uint32_t flags = 0;
        Debug_OptionsFromCommandLine("-window", &flags);
        Debug_SetExternalPrint(&LogCapture::Print);
        Debug_LogInit(nullptr, flags);
    }
    ~LogCapture()
    {
        Debug_LogInit(nullptr, 0);
        Debug_SetExternalPrint(nullptr);
    }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    // Everything logged since the capture began.
    static std::string &Text()
    {
        static std::string text;
        return text;
    }

    // 1 when part occurs in what was logged.
    static bool Contains(const std::string &part) { return Text().find(part) != std::string::npos; }

private:
    static void Print(const char *text) { Text() += text; }
};
