// net/upnp.h — UPnP client of the NAT traversal: finds Internet gateway devices on
// every local interface with SSDP, fetches each root device description and every
// service's control description (SCPD), keeps a model of devices, services, actions
// and arguments, and issues SOAP actions against it. Everything blocks the calling
// thread (the traversal thread); one thread per object, no locks.
//
// What a gateway says is checked before it is used: a search answer counts only
// when its Location names the answering address itself, descriptions and control
// URLs are fetched only from that host, at most UPNP_BASE_LIMIT gateways are kept,
// documents are bounded in size, and the device, service, action and argument lists
// and the nesting of devices are bounded too. Texts that would not fit their buffer
// are refused rather than cut.
#pragma once

#include <atomic>
#include <cstdint>

struct URLStruct;
struct WebGetStruct;
struct XMLNodeStruct;
struct XMLStruct;

enum : int32_t {
    UPNP_TEXT_SIZE = 320,
    UPNP_BASE_LIMIT = 16,
    UPNP_DEVICE_LIMIT = 64,      // per base, embedded ones included
    UPNP_DEVICE_DEPTH = 8,       // device lists inside device lists
    UPNP_SERVICE_LIMIT = 32,     // per device
    UPNP_ACTION_LIMIT = 128,     // per service
    UPNP_ARGUMENT_LIMIT = 64,    // per action
    UPNP_PAIR_LIMIT = 32,        // name/value pairs of one call
    UPNP_DOCUMENT_LIMIT = 256 * 1024, // bytes of one description, SCPD or SOAP answer
};

struct UPnPArgumentRecord {
    const char *name; // "Unknown" until read
    XMLNodeStruct *firstChild;
    XMLNodeStruct *stateVariable; // null when not found
    UPnPArgumentRecord *next;
};

struct UPnPActionRecord {
    const char *name;
    XMLNodeStruct *firstChild;
    UPnPArgumentRecord *firstArgument;
    int32_t argumentCount;
    UPnPActionRecord *next;
};

struct UPnPServiceRecord {
    XMLStruct *description; // the SCPD
    XMLNodeStruct *firstChild; // of the service element in the device description
    UPnPActionRecord *firstAction;
    int32_t actionCount;
    UPnPServiceRecord *next;
};

struct UPnPDeviceRecord {
    const char *deviceType;
    UPnPServiceRecord *firstService;
    int32_t serviceCount;
    XMLNodeStruct *firstChild;
    UPnPDeviceRecord *next;
};

struct UPnPBaseRecord {
    XMLStruct *description;
    int32_t described;
    double foundAt;   // engine clock
    int32_t lifetime; // max-age, 0 when absent
    uint8_t gatewayAddress[4];
    uint8_t localAddress[4];
    char location[UPNP_TEXT_SIZE];
    char host[UPNP_TEXT_SIZE]; // the dotted address the answer came from
    const char *friendlyName, *modelName, *modelNumber, *manufacturer, *manufacturerURL;
    UPnPDeviceRecord *firstDevice;
    int32_t deviceCount;
    UPnPBaseRecord *next;
};

extern const char UPnPTag[];

struct UPNPStruct {
    const char *tag; // UPnPTag
    int32_t verbose;
    XMLStruct *request;
    XMLStruct *response;
    URLStruct *resolver;
    WebGetStruct *web;
    char searchTarget[UPNP_TEXT_SIZE];
    UPnPBaseRecord *firstBase;
    int32_t baseCount;
    int32_t searchWait; // seconds (MX): 3, UPnP_SetLongSearchWait 5
    char *buffer;
    int32_t bufferSize;
    std::atomic<int32_t> *cancel; // 1 there ends a search early (another thread)
};

// One argument of a call.
struct UPnPPair {
    const char *name;
    const char *value;
};

int UPnP_Create(UPNPStruct **handle);
int UPnP_Destroy(UPNPStruct **handle);
int UPnP_SetLongSearchWait(UPNPStruct *upnp);
int UPnP_ReserveBuffer(UPNPStruct *upnp, int32_t size);
int UPnP_Discover(UPNPStruct *upnp);
int UPnP_ClearBases(UPNPStruct *upnp);

int UPnP_GetFirstBase(UPNPStruct *upnp, UPnPBaseRecord **base);
int UPnP_GetNextBase(UPnPBaseRecord *base, UPnPBaseRecord **next);
int UPnP_GetBaseModelName(UPnPBaseRecord *base, char *buffer, int32_t size);
int UPnP_GetBaseAddress(UPnPBaseRecord *base, uint8_t *address);
int UPnP_GetFirstDevice(UPnPBaseRecord *base, UPnPDeviceRecord **device);
int UPnP_GetNextDevice(UPnPDeviceRecord *device, UPnPDeviceRecord **next);
int UPnP_GetFirstService(UPnPDeviceRecord *device, UPnPServiceRecord **service);
int UPnP_GetNextService(UPnPServiceRecord *service, UPnPServiceRecord **next);
// Value of an element right below the service element ("serviceType", "controlURL").
int UPnP_GetServiceField(UPNPStruct *upnp, UPnPBaseRecord *base, UPnPServiceRecord *service, const char *name,
                         const char **text);
int UPnP_FindAction(UPNPStruct *upnp, UPnPBaseRecord *base, UPnPServiceRecord *service, const char *name,
                    UPnPActionRecord **action);
int UPnP_GetActionName(UPNPStruct *upnp, UPnPBaseRecord *base, UPnPActionRecord *action, const char **text);
int UPnP_GetFirstArgument(UPNPStruct *upnp, UPnPBaseRecord *base, UPnPActionRecord *action,
                          UPnPArgumentRecord **argument);
int UPnP_GetNextArgument(UPnPArgumentRecord *argument, UPnPArgumentRecord **next);
int UPnP_FindArgument(UPNPStruct *upnp, UPnPBaseRecord *base, UPnPServiceRecord *service, UPnPActionRecord *action,
                      const char *name, UPnPArgumentRecord **argument);
int UPnP_GetArgumentName(UPNPStruct *upnp, UPnPBaseRecord *base, UPnPServiceRecord *service,
                         UPnPArgumentRecord *argument, char *buffer);
int UPnP_GetArgumentField(UPNPStruct *upnp, UPnPBaseRecord *base, UPnPServiceRecord *service,
                          UPnPActionRecord *action, UPnPArgumentRecord *argument, const char *name,
                          const char **text);
int UPnP_DumpBase(UPnPBaseRecord *base);

// Builds, posts and parses one action call; 1 when the gateway answered with
// success. The answer (a SOAP fault too) stays in the response document.
int UPnP_IssueAction(UPNPStruct *upnp, UPnPBaseRecord *base, UPnPDeviceRecord *device, UPnPServiceRecord *service,
                     UPnPActionRecord *action, const UPnPPair *pairs, int32_t count);
// The same with count name/value text pairs as further arguments.
int UPnP_CallAction(UPNPStruct *upnp, UPnPBaseRecord *base, UPnPDeviceRecord *device, UPnPServiceRecord *service,
                    UPnPActionRecord *action, int32_t count, ...);
// One out-argument of the last answer into output (UPNP_TEXT_SIZE bytes, decoded).
int UPnP_GetResponseArgument(UPNPStruct *upnp, UPnPBaseRecord *base, UPnPDeviceRecord *device,
                             UPnPServiceRecord *service, UPnPActionRecord *action, UPnPArgumentRecord *argument,
                             char *output);

// Reads one search answer of sourceAddress into location (UPNP_TEXT_SIZE bytes)
// and its max-age into *lifetime (0 when absent). 0 when it has no complete header,
// no Location, a Location that does not fit or does not name sourceAddress itself.
// The HTTP client only parses the header. Shared with the fuzz target.
int UPnP_ReadSearchAnswer(WebGetStruct *web, const char *datagram, int32_t length, const uint8_t *sourceAddress,
                          char *location, int32_t *lifetime);
