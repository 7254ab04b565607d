// winmain.cpp — the program's entry point: starts every subsystem in order, loads the
// skin, takes the single-instance lock, runs the skin script "Application.Main" (the
// whole user interface lives inside that call) and tears everything down in reverse.
// Main thread only; it becomes the UI thread.
#include "base/alert.h"
#include "base/manager.h"
#include "base/trnsport.h"
#include "client/skindl.h"
#include "client/trafctrl.h"
#include "client/trntcnfg.h"
#include "platform/kernel.h"
#include "runtime/ozul-core.h"
#include "runtime/ozul-str.h"
#include "runtime/thread.h"
#include "runtime/winfw.h"
#include "ui/skin.h"
#include "unzipper.h"

static const char OzulModulePath[] = ".\\winmain";

static const struct {
    const char *product;
    const char *version;
    const char *build;
    const char *defaultUniqueName;
} WinMainConfig = {"Quenbry", "1.9.1.9", "5859", "Quenbry"};

enum { WINMAIN_TEXT_SIZE = 320 };

// Handed to the application object as its window-event context.
struct WinMainStartup {
    void *instance;
    ManagerStruct *manager;
    void *trafficControl; // joins with the per-download traffic rules
};

// The firewall entry this process added, removed at exit; nothing else is touched.
static struct {
    int added;
    char programPath[WINMAIN_TEXT_SIZE];
} WinMainFirewall;

// The reader's table as the application object uses it.
static const SkinArchiveTable WinMainArchiveTable = {
    .Create = Unzipper_Create,
    .Destroy = Unzipper_Destroy,
    .SetPasswordKey = Unzipper_SetPasswordKey,
    .OpenBuffered = Unzipper_OpenBuffered,
    .Locate = Unzipper_Locate,
    .GetSize = Unzipper_GetSize,
    .SetCallback = Unzipper_SetCallback,
    .Step = Unzipper_Step,
};

// There is no process integrity level here, so there is never a lower one to leave.
static int WinMain_RelaunchIfLowIntegrity()
{
    return 0;
}

static int WinMain_AddToFirewall(const char *uniqueName)
{
    FirewallStruct *firewall = nullptr;
    if (!Firewall_Open(&firewall))
        return 1; // no firewall to register with: skipped without a message
    int listed = 0;
    if (Path_GetModuleFile(WinMainFirewall.programPath) &&
        Firewall_IsListed(firewall, WinMainFirewall.programPath, &listed) && !listed) {
        if (Firewall_Add(firewall, WinMainFirewall.programPath, uniqueName))
            WinMainFirewall.added = 1;
        else
            Debug_Log("Unable to add app to XP firewall.\n");
    }
    Firewall_Close(&firewall);
    return 1;
}

static int WinMain_RemoveFromFirewall()
{
    if (!WinMainFirewall.added)
        return 1;
    FirewallStruct *firewall = nullptr;
    if (!Firewall_Open(&firewall))
        return 1;
    if (!Firewall_Remove(firewall, WinMainFirewall.programPath))
        Debug_Log("Unable to remove app from firewall.\n");
    WinMainFirewall.added = 0;
    Firewall_Close(&firewall);
    return 1;
}

// The icons from "logo.ico" on the main window that OnInitialized recorded.
static int WinMain_SetWindowIcons(SkinDownloadStruct *object)
{
    return SkinDownload_SetWindowIcons(object);
}

static int WinMain_OnWindowEvent(SkinDownloadStruct *object, void *context, int32_t event)
{
    (void)context;
    if (event == SKINDOWNLOAD_EVENT_INITIALIZED)
        WinMain_SetWindowIcons(object);
    return 1;
}

// The debugger's output channel is the standard error here.
static void WinMain_DebugOutput(const char *text)
{
    size_t done = 0;
    Kernel_FileWrite(2, text, static_cast<size_t>(String_Length(text)), &done);
}

static void WinMain_StartRuntime()
{
    char commandLine[COMMAND_LINE_SIZE];
    uint32_t flags = 0;
    // The runtime has not started yet: the command line is read before its log exists.
    CommandLine_Get(commandLine);
    Debug_OptionsFromCommandLine(commandLine, &flags);
    OzulCore_Init(flags | DEBUG_FLAG_ERROR_FILE | DEBUG_FLAG_CACHE_WRITES);
    Debug_SetExternalPrint(WinMain_DebugOutput);
    Memory_EnableTracking();
    Memory_Init();
    Os_InitCommonControls();
    Com_Init();
}

static void WinMain_StopRuntime()
{
    Com_Shutdown();
    Memory_Remove();
    Debug_Log("Successful Exit...\n");
    OzulCore_Remove();
}

static void WinMain_Banner()
{
    char version[WINMAIN_TEXT_SIZE];
    Os_GetVersionText(version);
    Alert_Print(ALERT_INFO, ALERT_LEVEL_NORMAL, "%s Version %s %s", WinMainConfig.product, WinMainConfig.version,
                WinMainConfig.build);
    Alert_Print(ALERT_INFO, ALERT_LEVEL_NORMAL, "Running on %s", version);
}

// The unique name into name; 0 when it is empty or too long to be used whole.
static int WinMain_GetUniqueName(SkinDownloadStruct *object, char *name)
{
    ConfigExStruct *options = nullptr;
    SkinDownload_GetOptions(object, &options);
    const char *value = nullptr;
    if (!ConfigEx_Get(options, CONFIGEX_TYPE_POINTER, "Value", "UniqueName", CONFIGEX_MASK_ANY, &value, 0) || !value)
        value = WinMainConfig.defaultUniqueName;
    if (String_Length(value) >= WINMAIN_TEXT_SIZE) {
        Debug_Log("Unique name too long (at most %d characters)\n", WINMAIN_TEXT_SIZE - 1);
        return 0;
    }
    String_Copy(name, WINMAIN_TEXT_SIZE, value);
    return name[0] != 0;
}

// Runs the program from the engine on; 0 or 1 as the exit code.
static int WinMain_RunApplication(WinMainStartup *startup)
{
    SkinDownloadStruct *object = nullptr;
    if (!SkinDownload_Create(&object))
        return 1;
    SkinDownload_SetEventCallback(object, WinMain_OnWindowEvent, startup);
    // Dormant: made, enabled and given the application's rules, never started.
    TrafficControlStruct *trafficControl = nullptr;
    TrafficControl_Create(&trafficControl);
    TrafficControl_SetEnabled(trafficControl, 1);
    TrafficControl_SetClient(trafficControl, object->trafficClient);
    SkinDownload_SetArchiveReader(object, &WinMainArchiveTable);
    int exitCode = 1;
    char uniqueName[WINMAIN_TEXT_SIZE];
    if (!SkinDownload_LoadSkin(object)) {
        Debug_Log("Unable to load the skin\n");
    } else if (SkinDownload_AttachManager(object, startup->manager), !WinMain_GetUniqueName(object, uniqueName)) {
        Debug_Log("No unique name: the program ends\n");
    } else if (Instance_LockSingle(uniqueName) == 1) {
        Debug_Log("Another instance of [%s] runs: the program ends\n", uniqueName);
    } else {
        WinMain_AddToFirewall(uniqueName);
        SkinStruct *skin = nullptr;
        SkinDownload_GetSkin(object, &skin);
        Debug_Log("Running Application.Main\n");
        Skin_ExecuteScript(skin, nullptr, "Application.Main");
        Debug_Log("Application.Main returned\n");
        WinMain_RemoveFromFirewall();
        exitCode = 0;
    }
    TrafficControl_Destroy(&trafficControl);
    SkinDownload_Destroy(&object);
    return exitCode;
}

int WinMain(void *instance, void *previousInstance, const char *commandLine, int showCommand)
{
    (void)previousInstance;
    (void)commandLine; // read through the runtime
    (void)showCommand;
    if (WinMain_RelaunchIfLowIntegrity())
        return 0;
    WinMain_StartRuntime();
    Transport_Startup();
    Thread_ModuleInit();
    Icmp_Load();
    Alert_Create();
    Alert_SetLevel();
    // The program file is not checked against a stored digest: nothing specifies
    // one, and a check that could refuse a sound program is worse than none.
    WinMain_Banner();
    WinMainStartup startup = {instance, nullptr, nullptr};
    Manager_Create(&startup.manager);
    Manager_SetPeerIdPrefixFromVersion(startup.manager);
    // Early exits (no skin, no unique name, another instance) tear down what was
    // started as a normal end does, so the leak report stays meaningful.
    int exitCode = WinMain_RunApplication(&startup);
    Manager_Destroy(&startup.manager);
    Alert_Destroy();
    Icmp_Unload();
    Thread_ModuleShutdown();
    Transport_Cleanup();
    if (exitCode == 0)
        WinMain_StopRuntime();
    else {
        Com_Shutdown();
        Memory_Remove();
        OzulCore_Remove();
    }
    return exitCode;
}

int main()
{
    return WinMain(nullptr, nullptr, "", 0);
}
