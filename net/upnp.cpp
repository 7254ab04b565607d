// net/upnp.cpp — UPnP discovery, descriptions and SOAP actions (upnp.h).
static const char OzulModulePath[] = ".\\upnp";

#include "net/upnp.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "net/socket.h"
#include "net/url.h"
#include "net/webget.h"
#include "runtime/ozul-core.h"
#include "runtime/ozul-str.h"
#include "runtime/thread.h"
#include "runtime/xml.h"

// Identity mark of a UPNPStruct: UPnP_Create stores this pointer in the object, UPnP_Check hands
// it to OZUL_CHECK_OBJECT, and UPnP_Destroy clears it before the memory is released.
const char UPnPTag[] = "UPNPStruct:.\\upnp";

// Goes into the ST line of the search, which therefore asks for version 1 of the Internet gateway
// device type.
static const char UPnPGatewayType[] = "urn:schemas-upnp-org:device:InternetGatewayDevice:1";
static const uint8_t UPnPGroup[4] = {239, 255, 255, 250};
// Placeholder for a missing action or argument name, so lookups and logs can use name without a
// null test. UPnP_GetActionName recognises it by address, not by text: an action whose description
// really says "Unknown" still counts as named.
static const char UPnPUnknown[] = "Unknown";
static const char UPnPEmpty[] = "";

// Hands its argument back so the check can sit inside an expression, as in UPnP_SetLongSearchWait.
static UPNPStruct *UPnP_Check(UPNPStruct *upnp)
{
    OZUL_CHECK_OBJECT(upnp, UPnPTag);
    return upnp;
}

// The zeroed memory means empty lists, counts of 0 and null links, which UPnP_Append and the free
// functions rely on. No constructor runs, so T has to stay plain data; a member such as
// std::string would be broken by the memset.
template <typename T>
static T *UPnP_New()
{
    auto *record = static_cast<T *>(Memory_Alloc(sizeof(T), OZUL_HERE));
    std::memset(record, 0, sizeof(T));
    return record;
}

// The size given back is sizeof(T), so a record has to be freed as the type it was allocated as.
// No destructor runs: what a record owns must be released first, as UPnP_FreeService does with its
// actions and its document.
template <typename T>
static void UPnP_Free(T *record)
{
    Memory_Free(record, sizeof(T), OZUL_HERE);
}

// Appends record to the list of first with its count.
template <typename T>
static void UPnP_Append(T **first, int32_t *count, T *record)
{
    // Walking the links instead of the records makes the empty list the same case as a longer one.
    // Adding at the end keeps the records in document order. record->next must already be null, as
    // UPnP_New leaves it.
    T **slot = first;
    while (*slot)
        slot = &(*slot)->next;
    *slot = record;
    ++*count;
}

// Unlinks record from the list; 0 when it is not there.
template <typename T>
static int UPnP_Unlink(T **first, int32_t *count, T *record)
{
    // The head needs no special case because first is itself a slot. The record is not freed here,
    // and count drops only when it was found.
    for (T **slot = first; *slot; slot = &(*slot)->next)
        if (*slot == record) {
            *slot = record->next;
            --*count;
            return 1;
        }
    return 0;
}

// ---- Records ----------------------------------------------------------------------

static void UPnP_FreeAction(UPnPActionRecord *action)
{
    // The list head moves on before the argument is freed, since its next cannot be read
    // afterwards. The loops below follow the same pattern.
    while (UPnPArgumentRecord *argument = action->firstArgument) {
        action->firstArgument = argument->next;
        UPnP_Free(argument);
    }
    UPnP_Free(action);
}

// Actions and arguments hold names and nodes taken from description, so they go before the
// document does.
static void UPnP_FreeService(UPnPServiceRecord *service)
{
    while (UPnPActionRecord *action = service->firstAction) {
        service->firstAction = action->next;
        UPnP_FreeAction(action);
    }
    XML_Destroy(&service->description);
    UPnP_Free(service);
}

// deviceType and firstChild come from the base's document and are not released here; that document
// has to outlive its devices.
static void UPnP_FreeDevice(UPnPDeviceRecord *device)
{
    while (UPnPServiceRecord *service = device->firstService) {
        device->firstService = service->next;
        UPnP_FreeService(service);
    }
    UPnP_Free(device);
}

static void UPnP_ClearDevices(UPnPBaseRecord *base)
{
    while (UPnPDeviceRecord *device = base->firstDevice) {
        base->firstDevice = device->next;
        UPnP_FreeDevice(device);
    }
    // The loop takes records off without UPnP_Unlink, so the count is reset by hand.
    // UPnP_ParseDevices tests it against UPNP_DEVICE_LIMIT, and a stale count would make it refuse
    // devices of a new parse.
    base->deviceCount = 0;
}

// These texts point at values of base->description, so they are reset before that document is
// parsed again. The shared empty string, rather than null, keeps them printable by UPnP_DumpBase
// when the description could not be fetched.
static void UPnP_ResetTexts(UPnPBaseRecord *base)
{
    base->friendlyName = base->modelName = base->modelNumber = base->manufacturer = base->manufacturerURL =
        UPnPEmpty;
}

// Unlinking comes first, so a pointer that is not in this object's list is refused before anything
// is freed. The devices then go before the document they point into.
static int UPnP_RemoveBase(UPNPStruct *upnp, UPnPBaseRecord *base)
{
    if (!UPnP_Unlink(&upnp->firstBase, &upnp->baseCount, base)) {
        Debug_Log("Unable to find base to remove [0x%p]\n", base);
        return 0;
    }
    UPnP_ClearDevices(base);
    XML_Destroy(&base->description);
    UPnP_Free(base);
    return 1;
}

// Removes the head until none is left. Base, device, service, action and argument pointers handed
// out earlier are dead after this call.
int UPnP_ClearBases(UPNPStruct *upnp)
{
    UPnP_Check(upnp);
    while (upnp->firstBase)
        UPnP_RemoveBase(upnp, upnp->firstBase);
    return 1;
}

// ---- Life cycle -------------------------------------------------------------------

static void UPnP_MakeDocument(XMLStruct **xml)
{
    XML_Create(xml);
    XML_SetNoSelfClose(*xml);
    XML_SetIndent(*xml, 2);
}

int UPnP_Create(UPNPStruct **handle)
{
    OZUL_CHECK_POINTER(handle);
    auto *upnp = UPnP_New<UPNPStruct>();
    upnp->tag = UPnPTag;
    // Seconds, sent as MX in the search. UPnP_SearchInterface listens one second longer, so 3
    // gives a window of 4000 ms on each interface.
    upnp->searchWait = 3;
    UPnP_MakeDocument(&upnp->request);
    UPnP_MakeDocument(&upnp->response);
    URL_Create(&upnp->resolver);
    // This one WebGet fetches the descriptions, posts the SOAP actions and parses the headers of
    // search answers, so each use replaces the results of the one before. UPNP_DOCUMENT_LIMIT
    // bounds the memory a reply may take.
    WebGet_Create(&upnp->web);
    WebGet_SetHTTPVersion(upnp->web, 1.1);
    WebGet_SetKeepAlive(upnp->web, 0);
    WebGet_SetQuickRetry(upnp->web);
    WebGet_SetMemoryLimit(upnp->web, UPNP_DOCUMENT_LIMIT);
    *handle = upnp;
    return 1;
}

int UPnP_Destroy(UPNPStruct **handle)
{
    OZUL_CHECK_POINTER(handle);
    UPNPStruct *upnp = UPnP_Check(*handle);
    // buffer stays null until UPnP_ReserveBuffer has run once, and bufferSize is the exact size it
    // was allocated with.
    if (upnp->buffer)
        Memory_Free(upnp->buffer, upnp->bufferSize, OZUL_HERE);
    UPnP_ClearBases(upnp);
    URL_Destroy(&upnp->resolver);
    XML_Destroy(&upnp->request);
    XML_Destroy(&upnp->response);
    WebGet_Destroy(&upnp->web);
    upnp->tag = nullptr;
    UPnP_Free(upnp);
    *handle = nullptr;
    return 1;
}

// Has to be set before UPnP_Discover to count for that search; the window per interface then
// becomes 6000 ms instead of 4000.
int UPnP_SetLongSearchWait(UPNPStruct *upnp)
{
    UPnP_Check(upnp)->searchWait = 5;
    return 1;
}

// Grows the shared buffer to the next multiple of 1024 above size: 2048 gives 3072 and 5000 gives
// 5120, so at least one byte is left for a terminator. The buffer does not shrink and its old
// contents are kept. Growing moves it, so a pointer into it must be taken after this call.
int UPnP_ReserveBuffer(UPNPStruct *upnp, int32_t size)
{
    UPnP_Check(upnp);
    int32_t wanted = (size / 1024 + 1) * 1024;
    if (upnp->bufferSize >= wanted)
        return 1;
    auto *buffer = static_cast<char *>(Memory_Alloc(wanted, OZUL_HERE));
    std::memset(buffer, 0, static_cast<size_t>(wanted));
    if (upnp->buffer) {
        std::memcpy(buffer, upnp->buffer, static_cast<size_t>(upnp->bufferSize));
        Memory_Free(upnp->buffer, upnp->bufferSize, OZUL_HERE);
    }
    upnp->buffer = buffer;
    upnp->bufferSize = wanted;
    return 1;
}

// ---- Addresses and URLs -----------------------------------------------------------

// A dotted IPv4 text, exactly.
static int UPnP_ParseAddress(const char *text, uint8_t *address)
{
    unsigned a, b, c, d;
    char tail;
    if (std::sscanf(text, "%3u.%3u.%3u.%3u%c", &a, &b, &c, &d, &tail) != 4 || a > 255 || b > 255 || c > 255 ||
        d > 255)
        return 0;
    address[0] = static_cast<uint8_t>(a);
    address[1] = static_cast<uint8_t>(b);
    address[2] = static_cast<uint8_t>(c);
    address[3] = static_cast<uint8_t>(d);
    return 1;
}

// Whether url is an http URL on host (a dotted address) itself.
static int UPnP_IsOnHost(const char *url, const uint8_t *host)
{
    if (strncasecmp(url, "http://", 7) != 0)
        return 0;
    char name[WEBGET_NAME_SIZE], user[80], password[80];
    uint32_t port = 0;
    uint8_t address[4];
    // The host must be written as a dotted address; a name is refused instead of being looked up,
    // since a lookup could lead to another machine. A URL with a user part is refused as well. The
    // port is not compared, so a link may use a different port of the same host.
    return Socket_ParseURL(url, name, sizeof name, &port, user, sizeof user, password, sizeof password) &&
           user[0] == 0 && UPnP_ParseAddress(name, address) && Socket_IPEquals(address, host);
}

// Copies a document value decoded into output (UPNP_TEXT_SIZE); 0 when it does not fit.
static int UPnP_CopyDecoded(const char *value, char *output)
{
    // A null value counts as empty text, so an element without content decodes to "" and succeeds.
    return XML_DecodeText(value ? value : "", output, UPNP_TEXT_SIZE);
}

// A link of base's description made absolute against its location, refused unless
// it stays on the gateway and fits.
static int UPnP_ResolveOnGateway(UPNPStruct *upnp, UPnPBaseRecord *base, const char *link, char *output)
{
    char decoded[UPNP_TEXT_SIZE];
    // output is emptied here and again on refusal, so a caller that gets 0 is not left with a
    // rejected link.
    output[0] = 0;
    if (!UPnP_CopyDecoded(link, decoded))
        return 0;
    // Relative links take what they lack from the location: "/scpd.xml" is looked up on the
    // scheme, host and port the description came from.
    URL_SetBase(upnp->resolver, base->location);
    if (!URL_Resolve(upnp->resolver, decoded, output))
        return 0;
    // An absolute link can name another host, which is why the check runs on the resolved URL and
    // not on the link. gatewayAddress must be set by then; UPnP_DescribeBase does so before it
    // parses devices.
    if (String_Length(output) >= UPNP_TEXT_SIZE - 1 || !UPnP_IsOnHost(output, base->gatewayAddress)) {
        Debug_Log("Refused link [%s] of [%s]\n", decoded, base->location);
        output[0] = 0;
        return 0;
    }
    return 1;
}

// ---- Fetching documents -------------------------------------------------------------

// GETs url into xml; 0 when the request failed or the body is no document.
static int UPnP_Fetch(UPNPStruct *upnp, const char *url, XMLStruct *xml, int64_t *size)
{
    // The WebGet is shared with UPnP_IssueAction, so headers, body and method left by an earlier
    // request are replaced before the GET.
    WebGetStruct *web = upnp->web;
    WebGet_ClearHeaders(web);
    WebGet_SetPostData(web, nullptr, 0);
    WebGet_SetMethod(web, WEBGET_METHOD_GET);
    WebGet_SetBlocking(web, 1);
    int32_t success = 0;
    if (!WebGet_StartOutside(web, url, ""))
        return 0;
    WebGet_Process(web, &success);
    const char *data = nullptr;
    int64_t length = 0;
    WebGet_GetData(web, &data, &length);
    *size = length;
    // A body that came with a failed request is not parsed here, unlike in UPnP_IssueAction, which
    // keeps it as the answer.
    if (!success || !data || length <= 0)
        return 0;
    // XML_Parse takes a terminated string while data comes with a length, so the copy supplies the
    // terminator. Whether parsing worked is judged by the document having a root.
    std::string text(data, static_cast<size_t>(length));
    XML_Parse(xml, text.c_str());
    XMLNodeStruct *root = nullptr;
    return XML_GetRoot(xml, &root);
}

// ---- Descriptions -------------------------------------------------------------------

// The first element of that name among start and its following siblings.
static XMLNodeStruct *UPnP_Sibling(XMLStruct *xml, XMLNodeStruct *start, const char *name)
{
    XMLNodeStruct *found = nullptr;
    // The null test matters: a null start is what the calls in this file pass to search a whole
    // document, so a missing child would otherwise match an element somewhere else. Depth 0 keeps
    // the search on one level, so the deviceType of an embedded device is not taken for its
    // parent's.
    if (start)
        XML_FindByName(xml, start, 0, name, 0, &found);
    return found;
}

// Null both when the element is missing and when it has no value. The text is as it stands in the
// document, with entities still encoded; UPnP_CopyDecoded turns it into plain text.
static const char *UPnP_SiblingValue(XMLStruct *xml, XMLNodeStruct *start, const char *name)
{
    XMLNodeStruct *node = UPnP_Sibling(xml, start, name);
    const char *value = nullptr;
    return node && XML_GetValue(node, &value) ? value : nullptr;
}

// Accepts null, so a chain of lookups through a missing node ends in null instead of needing a
// test at each step.
static XMLNodeStruct *UPnP_FirstChild(XMLNodeStruct *node)
{
    XMLNodeStruct *child = nullptr;
    return node && XML_GetFirstChild(node, &child) ? child : nullptr;
}

// Every "element" among start and its following siblings, calling visit on each;
// at most limit of them.
template <typename F>
static int UPnP_EachNamed(XMLNodeStruct *start, const char *name, int32_t limit, F visit)
{
    // Counts matching elements, and visit returns false to stop early. Past the limit the count
    // ends one higher than the visits: with a limit of 2 and three matches, visit runs twice and 3
    // is returned. Callers compare the result with 0 only.
    int32_t seen = 0;
    for (XMLNodeStruct *node = start; node; node = node->next) {
        const char *nodeName = nullptr;
        if (node->kind != XML_KIND_ELEMENT || !XML_GetName(node, &nodeName) || strcasecmp(nodeName, name) != 0)
            continue;
        if (seen++ >= limit) {
            Debug_Log("Too many [%s] elements, the rest skipped\n", name);
            break;
        }
        if (!visit(node))
            break;
    }
    return seen;
}

// Links an argument to the state variable that describes it, found by name: an argument whose
// relatedStateVariable is ExternalIPAddress gets the stateVariable element with that name.
// stateVariable stays null when there is no match.
static void UPnP_ParseStateTable(UPNPStruct *upnp, UPnPServiceRecord *service, UPnPArgumentRecord *argument)
{
    const char *related = UPnP_SiblingValue(service->description, argument->firstChild, "relatedStateVariable");
    if (!related)
        return;
    XMLNodeStruct *table = nullptr;
    if (!XML_FindByName(service->description, nullptr, XML_ANY_DEPTH, "serviceStateTable", 0, &table)) {
        if (upnp->verbose)
            Debug_Log("No state table list for argument\n");
        return;
    }
    // found counts the elements looked at, not the matches. The message below therefore covers a
    // table without any stateVariable element, while a name that matches none of them passes
    // without a log line.
    int32_t found = UPnP_EachNamed(UPnP_FirstChild(table), "stateVariable", 4096, [&](XMLNodeStruct *variable) {
        const char *name = UPnP_SiblingValue(service->description, UPnP_FirstChild(variable), "name");
        if (!name || strcasecmp(name, related) != 0)
            return true;
        argument->stateVariable = variable;
        if (upnp->verbose)
            Debug_Log("Mapped StateTable 0x%p: [%s][%s]\n", variable, argument->name, name);
        return false;
    });
    if (found == 0)
        Debug_Log("Unable to get first state table for [%s] in [%s]\n", related, argument->name);
}

// A missing argumentList is fine, since an action may take no arguments; a list without argument
// elements gives 0. UPnP_ParseActions ignores the result, so the action stays in the service
// either way.
static int UPnP_ParseArguments(UPNPStruct *upnp, UPnPServiceRecord *service, UPnPActionRecord *action)
{
    XMLNodeStruct *list = UPnP_Sibling(service->description, action->firstChild, "argumentList");
    if (!list) {
        if (upnp->verbose)
            Debug_Log("No argument list for action [%s]\n", action->name);
        return 1;
    }
    int32_t seen = UPnP_EachNamed(UPnP_FirstChild(list), "argument", UPNP_ARGUMENT_LIMIT, [&](XMLNodeStruct *node) {
        auto *argument = UPnP_New<UPnPArgumentRecord>();
        argument->name = UPnPUnknown;
        // Appended before it is filled in, so the action owns the record on each path out. An
        // argument without children or name stays in the list under the placeholder name.
        UPnP_Append(&action->firstArgument, &action->argumentCount, argument);
        argument->firstChild = UPnP_FirstChild(node);
        if (!argument->firstChild) {
            Debug_Log("Unable to get child for argument in action [%s]\n", action->name);
            return true;
        }
        const char *name = UPnP_SiblingValue(service->description, argument->firstChild, "name");
        if (!name)
            Debug_Log("Unable to get name for argument in action [%s]\n", action->name);
        else
            argument->name = name;
        UPnP_ParseStateTable(upnp, service, argument);
        if (upnp->verbose)
            Debug_Log("Argument 0x%p [%s] 0x%p\n", argument, argument->name, argument->stateVariable);
        return true;
    });
    if (seen == 0) {
        Debug_Log("Unable to get first argument for action [%s]\n", action->name);
        return 0;
    }
    return 1;
}

// Searches the service's own document, not the base's, so it must run after that document has been
// fetched. The 0 for an empty actionList is not used by UPnP_ParseServices.
static int UPnP_ParseActions(UPNPStruct *upnp, UPnPServiceRecord *service)
{
    XMLNodeStruct *list = nullptr;
    if (!XML_FindByName(service->description, nullptr, XML_ANY_DEPTH, "actionList", 0, &list)) {
        if (upnp->verbose)
            Debug_Log("No action list for service\n");
        return 1;
    }
    int32_t seen = UPnP_EachNamed(UPnP_FirstChild(list), "action", UPNP_ACTION_LIMIT, [&](XMLNodeStruct *node) {
        auto *action = UPnP_New<UPnPActionRecord>();
        action->name = UPnPUnknown;
        // An action that turns out to have no name keeps its place in the list, but
        // UPnP_IssueAction refuses to send it.
        UPnP_Append(&service->firstAction, &service->actionCount, action);
        action->firstChild = UPnP_FirstChild(node);
        if (!action->firstChild) {
            Debug_Log("Unable to get child for action\n");
            return true;
        }
        if (const char *name = UPnP_SiblingValue(service->description, action->firstChild, "name"))
            action->name = name;
        if (upnp->verbose)
            Debug_Log("Action 0x%p [%s]\n", action, action->name);
        UPnP_ParseArguments(upnp, service, action);
        return true;
    });
    if (seen == 0) {
        Debug_Log("Unable to get first action\n");
        return 0;
    }
    return 1;
}

// Fetches the description of each service and reads its actions. The first failure ends the walk:
// if the second of three services cannot be fetched, the device lists two services, the second
// without actions, and the third is not visited.
static void UPnP_ParseServices(UPNPStruct *upnp, UPnPBaseRecord *base, UPnPDeviceRecord *device,
                               XMLNodeStruct *start)
{
    int32_t seen = UPnP_EachNamed(start, "service", UPNP_SERVICE_LIMIT, [&](XMLNodeStruct *node) {
        auto *service = UPnP_New<UPnPServiceRecord>();
        UPnP_MakeDocument(&service->description);
        UPnP_Append(&device->firstService, &device->serviceCount, service);
        // This node lives in base->description, while the nodes of actions and arguments live in
        // service->description. UPnP_GetServiceField and UPnP_GetArgumentField each search the
        // matching document.
        service->firstChild = UPnP_FirstChild(node);
        if (!service->firstChild) {
            Debug_Log("Unable to get child for service\n");
            return false;
        }
        const char *link = UPnP_SiblingValue(base->description, service->firstChild, "SCPDURL");
        char url[UPNP_TEXT_SIZE];
        // The link is checked before the fetch, so an SCPDURL that names another host is not
        // requested.
        if (!link || !UPnP_ResolveOnGateway(upnp, base, link, url)) {
            Debug_Log("Failed to get service info [%s] [%s]\n", base->location, link ? link : "");
            return false;
        }
        if (upnp->verbose)
            Debug_Log("Service 0x%p [%s]\n", service, url);
        int64_t size = 0;
        if (!UPnP_Fetch(upnp, url, service->description, &size)) {
            Debug_Log("Failed to get service info [%s] [%s]\n", base->location, url);
            return false;
        }
        if (upnp->verbose)
            Debug_Log("Importing %I64d service data from [%s]\n", size, url);
        UPnP_ParseActions(upnp, service);
        return true;
    });
    if (seen == 0)
        Debug_Log("Unable to get first service\n");
}

// Adds the devices of one level and, by recursion, those embedded in them to the base's single
// flat list, parent first. A gateway holding a WAN device that holds a connection device gives
// three records in that order, parsed at depths 0, 1 and 2. Levels up to and including
// UPNP_DEVICE_DEPTH are read.
static int UPnP_ParseDevices(UPNPStruct *upnp, UPnPBaseRecord *base, XMLNodeStruct *start, int32_t depth)
{
    if (depth > UPNP_DEVICE_DEPTH) {
        Debug_Log("Devices nested too deep in [%s]\n", base->location);
        return 0;
    }
    int32_t seen = UPnP_EachNamed(start, "device", UPNP_DEVICE_LIMIT, [&](XMLNodeStruct *node) {
        // deviceCount covers all levels of this base, while the limit given to UPnP_EachNamed
        // covers one list of siblings. Without this test several nested lists could add up to more
        // than UPNP_DEVICE_LIMIT.
        if (base->deviceCount >= UPNP_DEVICE_LIMIT) {
            Debug_Log("Too many devices in [%s]\n", base->location);
            return false;
        }
        XMLNodeStruct *child = UPnP_FirstChild(node);
        if (!child) {
            Debug_Log("Unable to get child for device\n");
            return true;
        }
        const char *type = UPnP_SiblingValue(base->description, child, "deviceType");
        if (!type) {
            Debug_Log("Unable to get find device type\n");
            return true;
        }
        // The record is created once the type is known, so a listed device has a deviceType. A
        // device skipped above for lack of one also loses its services and embedded devices, as
        // the parsing of those comes after this.
        auto *device = UPnP_New<UPnPDeviceRecord>();
        device->deviceType = type;
        device->firstChild = child;
        UPnP_Append(&base->firstDevice, &base->deviceCount, device);
        if (upnp->verbose)
            Debug_Log("Device 0x%p [%s]\n", device, type);
        if (XMLNodeStruct *services = UPnP_Sibling(base->description, child, "serviceList")) {
            if (XMLNodeStruct *first = UPnP_FirstChild(services))
                UPnP_ParseServices(upnp, base, device, first);
            else
                Debug_Log("Unable to get child for serviceList\n");
        }
        if (XMLNodeStruct *devices = UPnP_Sibling(base->description, child, "deviceList")) {
            if (XMLNodeStruct *first = UPnP_FirstChild(devices))
                UPnP_ParseDevices(upnp, base, first, depth + 1);
            else
                Debug_Log("Unable to get child for deviceList\n");
        }
        return true;
    });
    if (seen == 0) {
        Debug_Log("Unable to get first device\n");
        return 0;
    }
    return 1;
}

// Loads the description and rebuilds the devices from it. Old devices and texts go first because
// the fetch replaces the document they point into. described is set at the very end, so a base
// whose fetch failed or whose document has no root element is tried again by the next
// UPnP_Discover.
static int UPnP_DescribeBase(UPNPStruct *upnp, UPnPBaseRecord *base)
{
    UPnP_ClearDevices(base);
    UPnP_ResetTexts(base);
    int64_t size = 0;
    if (!UPnP_Fetch(upnp, base->location, base->description, &size)) {
        Debug_Log("Failed to prepare base [%s]\n", base->location);
        return 0;
    }
    // Both addresses have to be read now, because the service fetches below reuse the same WebGet.
    // gatewayAddress changes here from the sender of the search answer to the peer of this
    // request, and the links of the description are checked against it.
    WebGet_GetLocalIP(upnp->web, base->localAddress);
    WebGet_GetRemoteIP(upnp->web, base->gatewayAddress);
    Debug_Log("Importing %I64d from [%s]\n", size, base->location);
    struct {
        const char *name;
        const char **text;
    } fields[] = {{"friendlyName", &base->friendlyName},
                  {"manufacturer", &base->manufacturer},
                  {"manufacturerURL", &base->manufacturerURL},
                  {"modelName", &base->modelName},
                  {"modelNumber", &base->modelNumber}};
    // The search covers the whole document. A field that is missing or has no value keeps the
    // empty text from UPnP_ResetTexts.
    for (auto &field : fields) {
        XMLNodeStruct *node = nullptr;
        const char *value = nullptr;
        if (XML_FindByName(base->description, nullptr, XML_ANY_DEPTH, field.name, 0, &node) &&
            XML_GetValue(node, &value))
            *field.text = value;
    }
    XMLNodeStruct *root = nullptr;
    if (!XML_FindByName(base->description, nullptr, XML_ANY_DEPTH, "root", 0, &root)) {
        Debug_Log("Unable to find root member\n");
        return 0;
    }
    // The result is ignored: a document with a root but no usable device still counts as described
    // and is not fetched again.
    UPnP_ParseDevices(upnp, base, UPnP_FirstChild(root), 0);
    base->described = 1;
    return 1;
}

// ---- Discovery ----------------------------------------------------------------------

int UPnP_ReadSearchAnswer(WebGetStruct *web, const char *datagram, int32_t length, const uint8_t *sourceAddress,
                          char *location, int32_t *lifetime)
{
    OZUL_CHECK_POINTER(datagram);
    OZUL_CHECK_POINTER(sourceAddress);
    OZUL_CHECK_POINTER(location);
    OZUL_CHECK_POINTER(lifetime);
    // Cleared before the first check, so a refused answer leaves an empty location and a lifetime
    // of 0.
    location[0] = 0;
    *lifetime = 0;
    // The WebGet serves as a header parser here, without a request. This replaces the header it
    // held, and the lookups below read from it.
    if (!WebGet_ParseResponseHeader(web, datagram, length))
        return 0;
    char value[WEBGET_URL_SIZE];
    if (!WebGet_FindHeaderValue(web, "Location:", value, sizeof value) || value[0] == 0)
        return 0;
    if (String_Length(value) >= UPNP_TEXT_SIZE - 1) {
        Debug_Log("Location too long -- skipping\n");
        return 0;
    }
    char resolved[WEBGET_URL_SIZE];
    // The location must lie on the address the datagram came from, so an answer can announce only
    // its own host as the place to fetch a description from.
    if (!WebGet_ResolveLocation(resolved, web, sizeof resolved, value) ||
        String_Length(resolved) >= UPNP_TEXT_SIZE - 1 || !UPnP_IsOnHost(resolved, sourceAddress)) {
        Debug_Log("Location not on the answering host -- skipping [%s]\n", value);
        return 0;
    }
    String_Copy(location, UPNP_TEXT_SIZE, resolved);
    char cache[WEBGET_TEXT_SIZE], age[WEBGET_TEXT_SIZE];
    // A missing max-age does not reject the answer; lifetime just stays 0. A max-age of 1800 gives
    // a lifetime of 1800 seconds.
    if (WebGet_GetHeader(web, "Cache-control", cache) && WebGet_FindMaxAge(cache, age))
        *lifetime = static_cast<int32_t>(std::strtol(age, nullptr, 10));
    else
        Debug_Log("Unable to decode timeout [%s]\n", cache);
    return 1;
}

// Case is ignored over the whole URL, so two locations that differ only in case count as one
// gateway.
static UPnPBaseRecord *UPnP_FindBase(UPNPStruct *upnp, const char *location)
{
    for (UPnPBaseRecord *base = upnp->firstBase; base; base = base->next)
        if (strcasecmp(base->location, location) == 0)
            return base;
    return nullptr;
}

// Turns one datagram into a new base unless its location is known already. A gateway may answer
// more than once or on several interfaces; the first record stays, with its original foundAt and
// lifetime. The base is only listed here, and UPnP_Discover describes it later.
static void UPnP_TakeAnswer(UPNPStruct *upnp, const uint8_t *from, int32_t received)
{
    char location[UPNP_TEXT_SIZE];
    int32_t lifetime = 0;
    if (!UPnP_ReadSearchAnswer(upnp->web, upnp->buffer, received, from, location, &lifetime))
        return;
    if (UPnPBaseRecord *known = UPnP_FindBase(upnp, location)) {
        Debug_Log("Duplicate Base object -- skipping [%s] vs [%s]\n", location, known->location);
        return;
    }
    if (upnp->baseCount >= UPNP_BASE_LIMIT) {
        Debug_Log("Too many gateways -- skipping [%s]\n", location);
        return;
    }
    auto *base = UPnP_New<UPnPBaseRecord>();
    XML_Create(&base->description);
    UPnP_ResetTexts(base);
    String_Copy(base->location, sizeof base->location, location);
    base->foundAt = Time_GetSeconds();
    base->lifetime = lifetime;
    // Provisional: the sender of the datagram, until UPnP_DescribeBase stores the address it was
    // connected to.
    std::memcpy(base->gatewayAddress, from, 4);
    UPnP_Append(&upnp->firstBase, &upnp->baseCount, base);
    Debug_Log("Base [%s] [%d]\n", location, lifetime);
}

// Sends the search on one interface and collects the answers for searchWait + 1 s.
static void UPnP_SearchInterface(UPNPStruct *upnp, SocketStruct *socket, SocketSetStruct *set, int32_t index,
                                 const uint8_t *local)
{
    // The same socket object is opened anew for each interface, so each path after this point has
    // to close it.
    if (!Socket_Open(socket, SOCKET_KIND_SSDP))
        return;
    Socket_SetReuseAddress(socket, 1);
    Debug_Log("Multicast interface %d [Local IP %ipv4]\n", index, local);
    // Port 0 lets the system choose a free port. Search answers come back to the port the search
    // was sent from, so port 1900 need not be bound here.
    if (!Socket_Bind(socket, local, 0)) {
        Debug_Log("Unable to bind to %ipv4:%d\n", local, 1900);
        Socket_Close(socket);
        return;
    }
    if (!Socket_JoinGroup(socket, UPnPGroup, local)) {
        Debug_Log("Unable to set multicast relationship to %ipv4 / %ipv4 (%s)\n", local, UPnPGroup,
                  Socket_GetLastErrorText(socket));
        Socket_Close(socket);
        return;
    }
    // From here on the group has been joined, so each way out also leaves it before closing.
    if (!Socket_SetMulticastInterface(socket, local)) {
        Debug_Log("Unable to set interface to %ipv4:%d\n", local, 1900);
        Socket_LeaveGroup(socket, UPnPGroup, local);
        Socket_Close(socket);
        return;
    }
    char group[SOCKET_TEXT_SIZE];
    Socket_IPToText(UPnPGroup, group);
    // The shared buffer holds first the request and then, one after another, the answers. MX asks
    // devices to spread their answers over up to that many seconds, which is why the window below
    // has to be longer than searchWait.
    String_Format(upnp->buffer, upnp->bufferSize,
                  "M-SEARCH * HTTP/1.1\r\nST: %s\r\nMX: %d\r\nMAN: \"ssdp:discover\"\r\nHOST: %s:%d\r\n\r\n",
                  upnp->searchTarget, upnp->searchWait, group, 1900);
    int32_t length = String_Length(upnp->buffer), sent = 0;
    if (!Socket_SendToPort1900(socket, upnp->buffer, UPnPGroup, length, &sent)) {
        Debug_Log("Unable to write to %ipv4:%d (%s)\n", UPnPGroup, 1900, Socket_GetLastErrorText(socket));
    } else {
        Debug_Log("Send [%ipv4:%d] (%d)\n", UPnPGroup, 1900, length);
        // Non-blocking, so a read cannot hang when the socket was reported ready but no datagram
        // is there to take.
        Socket_SetBlocking(socket, 0);
        // The window ends when its time is over or a wait for the rest of it ran out.
        double start = Time_GetPrecise();
        for (;;) {
            // What is left is worked out again on each pass, so a stream of answers cannot stretch
            // the window. With searchWait 3 and 1.5 s gone, 4000 - 1500 leaves 2500 ms.
            int32_t left = (upnp->searchWait + 1) * 1000 - static_cast<int32_t>((Time_GetPrecise() - start) * 1000.0);
            int32_t ready = 0;
            SocketSet_Clear(set);
            SocketSet_Add(set, socket);
            if (left <= 0 || !Socket_Wait(set, nullptr, nullptr, upnp->cancel, left, &ready) || ready == 0)
                break;
            uint8_t from[4];
            uint32_t port = 0;
            int32_t received = 0;
            // One byte is held back for the terminator written below, which the verbose log needs
            // to print the answer as text.
            if (!Socket_ReadFrom(socket, from, &port, upnp->buffer, upnp->bufferSize - 1, &received)) {
                if (Socket_GetError(socket) == SOCKET_ERROR_MSGSIZE)
                    continue; // an answer too large for a search answer
                Debug_Log("Unable to read from %ipv4:%d\n", from, port);
                break;
            }
            if (received <= 0)
                continue;
            upnp->buffer[received] = 0;
            if (upnp->verbose)
                Debug_Log("Receive [%ipv4:%d] (%d) %s\n", from, port, received, upnp->buffer);
            UPnP_TakeAnswer(upnp, from, received);
        }
    }
    // Also reached when the send failed; no answers are awaited in that case.
    Socket_LeaveGroup(socket, UPnPGroup, local);
    Socket_Close(socket);
}

// Searches all interfaces first and then fetches the descriptions. Returns 1 whether or not a
// gateway was found, so the caller has to look at UPnP_GetFirstBase. Bases of earlier calls stay
// in the list; a further call adds new ones and describes those not described yet.
int UPnP_Discover(UPNPStruct *upnp)
{
    UPnP_Check(upnp);
    String_Copy(upnp->searchTarget, sizeof upnp->searchTarget, UPnPGatewayType);
    Debug_Log("Discovering device [%s]\n", upnp->searchTarget);
    // Gives 3072 bytes. Must come before the search, which formats into the buffer and reads into
    // it without reserving space itself.
    UPnP_ReserveBuffer(upnp, 2048);
    SocketStruct *socket = nullptr;
    SocketSetStruct *set = nullptr;
    Socket_Create(&socket);
    SocketSet_Create(&set);
    uint8_t local[4];
    // The interfaces are searched one after another, each for its full window: two of them with
    // searchWait 3 take about 8 seconds. The cancel flag is looked at between interfaces as well
    // as during each wait.
    for (int32_t i = 0; Socket_GetLocalIPAt(i, local) && !(upnp->cancel && upnp->cancel->load()); i++)
        UPnP_SearchInterface(upnp, socket, set, i, local);
    SocketSet_Destroy(&set);
    Socket_Destroy(&socket);
    // Fetching waits until the search is over, so a slow gateway does not use up the time in which
    // others may answer. Setting cancel leaves the remaining bases undescribed but listed.
    for (UPnPBaseRecord *base = upnp->firstBase; base && !(upnp->cancel && upnp->cancel->load()); base = base->next)
        if (!base->described) {
            UPnP_DescribeBase(upnp, base);
            UPnP_DumpBase(base);
        }
    return 1;
}

// ---- Model access -------------------------------------------------------------------

int UPnP_GetFirstBase(UPNPStruct *upnp, UPnPBaseRecord **base)
{
    UPnP_Check(upnp);
    OZUL_CHECK_POINTER(base);
    *base = upnp->firstBase;
    return *base != nullptr;
}

// The result can drive a loop: 0 comes together with a null next at the end of the list. The
// accessors for devices, services and arguments work the same way.
int UPnP_GetNextBase(UPnPBaseRecord *base, UPnPBaseRecord **next)
{
    OZUL_CHECK_POINTER(base);
    OZUL_CHECK_POINTER(next);
    *next = base->next;
    return *next != nullptr;
}

// modelName is kept as written in the document, so entities are decoded here before the copy. It
// is empty until the base has been described.
int UPnP_GetBaseModelName(UPnPBaseRecord *base, char *buffer, int32_t size)
{
    OZUL_CHECK_POINTER(base);
    OZUL_CHECK_POINTER(buffer);
    char decoded[UPNP_TEXT_SIZE];
    XML_DecodeText(base->modelName, decoded, sizeof decoded);
    String_Copy(buffer, size, decoded);
    return 1;
}

int UPnP_GetBaseAddress(UPnPBaseRecord *base, uint8_t *address)
{
    OZUL_CHECK_POINTER(base);
    OZUL_CHECK_POINTER(address);
    std::memcpy(address, base->localAddress, 4);
    return 1;
}

int UPnP_GetFirstDevice(UPnPBaseRecord *base, UPnPDeviceRecord **device)
{
    OZUL_CHECK_POINTER(base);
    OZUL_CHECK_POINTER(device);
    *device = base->firstDevice;
    return *device != nullptr;
}

int UPnP_GetNextDevice(UPnPDeviceRecord *device, UPnPDeviceRecord **next)
{
    OZUL_CHECK_POINTER(device);
    OZUL_CHECK_POINTER(next);
    *next = device->next;
    return *next != nullptr;
}

int UPnP_GetFirstService(UPnPDeviceRecord *device, UPnPServiceRecord **service)
{
    OZUL_CHECK_POINTER(device);
    OZUL_CHECK_POINTER(service);
    *service = device->firstService;
    return *service != nullptr;
}

int UPnP_GetNextService(UPnPServiceRecord *service, UPnPServiceRecord **next)
{
    OZUL_CHECK_POINTER(service);
    OZUL_CHECK_POINTER(next);
    *next = service->next;
    return *next != nullptr;
}

// Reads a direct child of the service element in the base's description, such as controlURL. The
// text is still encoded and belongs to that document, so it must not be used after the base is
// removed.
int UPnP_GetServiceField(UPNPStruct *upnp, UPnPBaseRecord *base, UPnPServiceRecord *service, const char *name,
                         const char **text)
{
    UPnP_Check(upnp);
    OZUL_CHECK_POINTER(base);
    OZUL_CHECK_POINTER(service);
    OZUL_CHECK_POINTER(name);
    OZUL_CHECK_POINTER(text);
    *text = UPnP_SiblingValue(base->description, service->firstChild, name);
    return *text != nullptr;
}

// The first action whose name matches, ignoring case, is returned; without a match *action is set
// to null.
int UPnP_FindAction(UPNPStruct *upnp, UPnPBaseRecord *base, UPnPServiceRecord *service, const char *name,
                    UPnPActionRecord **action)
{
    UPnP_Check(upnp);
    OZUL_CHECK_POINTER(base);
    OZUL_CHECK_POINTER(service);
    OZUL_CHECK_POINTER(name);
    OZUL_CHECK_POINTER(action);
    for (UPnPActionRecord *a = service->firstAction; a; a = a->next)
        if (strcasecmp(a->name, name) == 0) {
            *action = a;
            return 1;
        }
    *action = nullptr;
    return 0;
}

int UPnP_GetActionName(UPNPStruct *upnp, UPnPBaseRecord *base, UPnPActionRecord *action, const char **text)
{
    UPnP_Check(upnp);
    OZUL_CHECK_POINTER(base);
    OZUL_CHECK_POINTER(action);
    OZUL_CHECK_POINTER(text);
    *text = action->name != UPnPUnknown ? action->name : nullptr;
    return *text != nullptr;
}

int UPnP_GetFirstArgument(UPNPStruct *upnp, UPnPBaseRecord *base, UPnPActionRecord *action,
                          UPnPArgumentRecord **argument)
{
    UPnP_Check(upnp);
    OZUL_CHECK_POINTER(base);
    OZUL_CHECK_POINTER(action);
    OZUL_CHECK_POINTER(argument);
    *argument = action->firstArgument;
    return *argument != nullptr;
}

int UPnP_GetNextArgument(UPnPArgumentRecord *argument, UPnPArgumentRecord **next)
{
    OZUL_CHECK_POINTER(argument);
    OZUL_CHECK_POINTER(next);
    *next = argument->next;
    return *next != nullptr;
}

int UPnP_FindArgument(UPNPStruct *upnp, UPnPBaseRecord *base, UPnPServiceRecord *service, UPnPActionRecord *action,
                      const char *name, UPnPArgumentRecord **argument)
{
    UPnP_Check(upnp);
    OZUL_CHECK_POINTER(base);
    OZUL_CHECK_POINTER(service);
    OZUL_CHECK_POINTER(action);
    OZUL_CHECK_POINTER(name);
    OZUL_CHECK_POINTER(argument);
    for (UPnPArgumentRecord *a = action->firstArgument; a; a = a->next)
        if (strcasecmp(a->name, name) == 0) {
            *argument = a;
            return 1;
        }
    *argument = nullptr;
    return 0;
}

int UPnP_GetArgumentName(UPNPStruct *upnp, UPnPBaseRecord *base, UPnPServiceRecord *service,
                         UPnPArgumentRecord *argument, char *buffer)
{
    UPnP_Check(upnp);
    OZUL_CHECK_POINTER(base);
    OZUL_CHECK_POINTER(service);
    OZUL_CHECK_POINTER(argument);
    OZUL_CHECK_POINTER(buffer);
    buffer[0] = 0;
    if (String_Length(argument->name) >= UPNP_TEXT_SIZE)
        return 0; // refused rather than cut
    String_Copy(buffer, UPNP_TEXT_SIZE, argument->name);
    return 1;
}

// Searches the service's own document, in contrast to UPnP_GetServiceField. action is checked but
// plays no part in the lookup.
int UPnP_GetArgumentField(UPNPStruct *upnp, UPnPBaseRecord *base, UPnPServiceRecord *service,
                          UPnPActionRecord *action, UPnPArgumentRecord *argument, const char *name,
                          const char **text)
{
    UPnP_Check(upnp);
    OZUL_CHECK_POINTER(base);
    OZUL_CHECK_POINTER(service);
    OZUL_CHECK_POINTER(action);
    OZUL_CHECK_POINTER(argument);
    OZUL_CHECK_POINTER(name);
    OZUL_CHECK_POINTER(text);
    *text = UPnP_SiblingValue(service->description, argument->firstChild, name);
    return *text != nullptr;
}

int UPnP_DumpBase(UPnPBaseRecord *base)
{
    OZUL_CHECK_POINTER(base);
    static const char dashes[] = "---------------------------------------------\n";
    Debug_Log("%s", dashes);
    Debug_Log("Base URL       [%s]\n", base->location);
    Debug_Log("Name           [%s]\n", base->friendlyName);
    Debug_Log("Manu Name      [%s]\n", base->manufacturer);
    Debug_Log("Manu URL       [%s]\n", base->manufacturerURL);
    Debug_Log("Model Name     [%s]\n", base->modelName);
    Debug_Log("Model Number   [%s]\n", base->modelNumber);
    Debug_Log("%s", dashes);
    return 1;
}

// ---- SOAP ---------------------------------------------------------------------------

// text with the five markup characters written as entities.
static std::string UPnP_Escape(const char *text)
{
    // Going through text once, character by character, keeps the ampersands written here from
    // being escaped a second time, as a series of replacements could do.
    std::string out;
    for (const char *p = text; *p; p++) {
        switch (*p) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default: out += *p;
        }
    }
    return out;
}

// Fills upnp->request with the SOAP envelope for one call. Arguments follow the order of the
// action's description, whatever the order of pairs, because UPnP expects them in that order.
// Names and values from the caller are escaped on the way in.
static void UPnP_BuildRequest(UPNPStruct *upnp, UPnPBaseRecord *base, UPnPServiceRecord *service,
                              UPnPActionRecord *action, const char *actionName, const char *serviceType,
                              const UPnPPair *pairs, int32_t count)
{
    XMLStruct *xml = upnp->request;
    XML_Clear(xml);
    XMLNodeStruct *pi = nullptr, *envelope = nullptr, *body = nullptr, *call = nullptr;
    XML_AddElement(xml, nullptr, &pi, nullptr, "xml");
    XML_SetProcessingInstruction(pi);
    XML_AddAttribute(xml, pi, "version", "1.0");
    // Passing pi as the preceding node makes the envelope its sibling at the top level, so the
    // declaration comes out first.
    XML_AddElement(xml, nullptr, &envelope, pi, "s:Envelope");
    XML_AddAttribute(xml, envelope, "xmlns:s", "http://schemas.xmlsoap.org/soap/envelope/");
    XML_AddAttribute(xml, envelope, "s:encodingStyle", "http://schemas.xmlsoap.org/soap/encoding/");
    XML_AddElement(xml, envelope, &body, nullptr, "s:Body");
    char name[UPNP_TEXT_SIZE + 2];
    String_Format(name, sizeof name, "u:%s", actionName);
    XML_AddElement(xml, body, &call, nullptr, name);
    // serviceType arrives decoded, because the SOAPAction header needs the plain text, and is
    // therefore escaped again for the document.
    XML_AddAttribute(xml, call, "xmlns:u", UPnP_Escape(serviceType).c_str());
    XMLNodeStruct *previous = nullptr;
    for (UPnPArgumentRecord *argument = action->firstArgument; argument; argument = argument->next) {
        const char *direction = nullptr;
        UPnP_GetArgumentField(upnp, base, service, action, argument, "direction", &direction);
        // Only an explicit "out" is left out; an argument without a direction is treated as input.
        if (direction && strcasecmp(direction, "out") == 0)
            continue;
        const UPnPPair *match = nullptr;
        // The first pair with a matching name wins, so a duplicate is ignored, as is a pair that
        // fits no input argument.
        for (int32_t i = 0; i < count && !match; i++)
            if (strcasecmp(pairs[i].name, argument->name) == 0)
                match = &pairs[i];
        // A missing value does not stop the call: the element is left out and the request still
        // goes to the gateway.
        if (!match) {
            Debug_Log("Unable to find [%s] in argument list for [%s]\n", argument->name, actionName);
            continue;
        }
        XMLNodeStruct *element = nullptr;
        XML_AddElement(xml, call, &element, previous, UPnP_Escape(match->name).c_str());
        XML_SetValue(element, xml, UPnP_Escape(match->value).c_str());
        // Moves on only for elements really added, so skipped arguments do not disturb the order
        // of the others.
        previous = element;
    }
}

// Posts the action to the service's control URL and parses the reply into upnp->response, where
// UPnP_GetResponseArgument reads it. Returns 1 when the request succeeded and the reply has a
// root. The reply lasts until the next call of this function, so its values must be read before
// then.
int UPnP_IssueAction(UPNPStruct *upnp, UPnPBaseRecord *base, UPnPDeviceRecord *device, UPnPServiceRecord *service,
                     UPnPActionRecord *action, const UPnPPair *pairs, int32_t count)
{
    UPnP_Check(upnp);
    OZUL_CHECK_POINTER(base);
    OZUL_CHECK_POINTER(device);
    OZUL_CHECK_POINTER(service);
    OZUL_CHECK_POINTER(action);
    // Cleared ahead of the first possible failure, so a call that fails early cannot leave the
    // previous action's answer to be read as its own.
    XML_Clear(upnp->response);
    const char *actionName = nullptr, *typeValue = nullptr, *controlValue = nullptr;
    if (!UPnP_GetActionName(upnp, base, action, &actionName)) {
        Debug_Log("Unable to get action name\n");
        return 0;
    }
    char serviceType[UPNP_TEXT_SIZE], control[UPNP_TEXT_SIZE];
    if (!UPnP_GetServiceField(upnp, base, service, "serviceType", &typeValue) ||
        !UPnP_CopyDecoded(typeValue, serviceType)) {
        Debug_Log("Unable to get service type\n");
        return 0;
    }
    // The control URL passes the same test as description links, so an action is not posted to
    // another host.
    if (!UPnP_GetServiceField(upnp, base, service, "controlURL", &controlValue) ||
        !UPnP_ResolveOnGateway(upnp, base, controlValue, control)) {
        Debug_Log("Unable to get control URL\n");
        return 0;
    }
    if (upnp->verbose)
        Debug_Log("Issuing service [%s] command [%s] to [%s]\n", serviceType, actionName, control);
    WebGetStruct *web = upnp->web;
    WebGet_ClearHeaders(web);
    UPnP_BuildRequest(upnp, base, service, action, actionName, serviceType, pairs, count);
    int32_t estimate = 0, length = 0;
    XML_EstimateSize(upnp->request, &estimate);
    // Reserved before writing, and the body pointer is handed to the WebGet only after that,
    // because growing the buffer frees the old one. The minimum of 4096 gives 5120 bytes.
    UPnP_ReserveBuffer(upnp, estimate > 4096 ? estimate : 4096);
    if (!XML_Write(upnp->request, upnp->buffer, upnp->bufferSize, &length)) {
        Debug_Log("Unable to write request for [%s]\n", actionName);
        return 0;
    }
    WebGet_SetPostData(web, upnp->buffer, static_cast<uint32_t>(length));
    // The four extra bytes cover the two quotes, the hash sign and the terminator around service
    // type and action name.
    char soapAction[2 * UPNP_TEXT_SIZE + 4];
    String_Format(soapAction, sizeof soapAction, "\"%s#%s\"", serviceType, actionName);
    if (!WebGet_AddHeader(web, "SOAPAction", soapAction) ||
        !WebGet_AddHeader(web, "Content-Type", "text/xml; charset=\"utf-8\"") ||
        !WebGet_AddHeader(web, "Cache-Control", "no-cache") || !WebGet_AddHeader(web, "Pragma", "no-cache"))
        return 0;
    WebGet_SetMethod(web, WEBGET_METHOD_POST);
    WebGet_SetBlocking(web, 1);
    int32_t success = 0;
    if (WebGet_StartOutside(web, control, ""))
        WebGet_Process(web, &success);
    // Takes the body off the shared WebGet: it lies in upnp->buffer, which later calls overwrite
    // or move.
    WebGet_SetPostData(web, nullptr, 0);
    const char *data = nullptr;
    int64_t size = 0;
    WebGet_GetData(web, &data, &size);
    XMLNodeStruct *root = nullptr;
    // The reply is parsed even if the request failed, so an error document sent by the gateway
    // remains in upnp->response although the call returns 0.
    if (data && size > 0) {
        std::string text(data, static_cast<size_t>(size));
        XML_Parse(upnp->response, text.c_str());
    }
    if (!XML_GetRoot(upnp->response, &root)) {
        Debug_Log("Unable to parse XML\n");
        return 0;
    }
    if (!success) {
        Debug_Log("Failed to process soap command [%s] [%s]\n", actionName, control);
        return 0;
    }
    return 1;
}

// Takes count pairs of const char pointers, each a name followed by its value, so a count of 2
// reads four arguments. Passing fewer, or another type, is undefined behaviour. The strings are
// used only during the call.
int UPnP_CallAction(UPNPStruct *upnp, UPnPBaseRecord *base, UPnPDeviceRecord *device, UPnPServiceRecord *service,
                    UPnPActionRecord *action, int32_t count, ...)
{
    if (count < 0 || count > UPNP_PAIR_LIMIT) {
        Debug_Log("Too many arguments (%d)\n", count);
        return 0;
    }
    UPnPPair pairs[UPNP_PAIR_LIMIT];
    va_list args;
    va_start(args, count);
    for (int32_t i = 0; i < count; i++) {
        pairs[i].name = va_arg(args, const char *);
        pairs[i].value = va_arg(args, const char *);
    }
    va_end(args);
    return UPnP_IssueAction(upnp, base, device, service, action, pairs, count);
}

// Reads one output value from the answer of the last UPnP_IssueAction; action must be the one
// issued then, as the answer element is looked up by its name. output needs room for
// UPNP_TEXT_SIZE bytes and is empty on failure.
int UPnP_GetResponseArgument(UPNPStruct *upnp, UPnPBaseRecord *base, UPnPDeviceRecord *device,
                             UPnPServiceRecord *service, UPnPActionRecord *action, UPnPArgumentRecord *argument,
                             char *output)
{
    UPnP_Check(upnp);
    OZUL_CHECK_POINTER(device);
    OZUL_CHECK_POINTER(argument);
    OZUL_CHECK_POINTER(output);
    output[0] = 0;
    const char *actionName = nullptr;
    if (!UPnP_GetActionName(upnp, base, action, &actionName)) {
        Debug_Log("Unable to get action name\n");
        return 0;
    }
    // The answer element is named after the action: GetExternalIPAddress is answered by
    // GetExternalIPAddressResponse. The suffix and its terminator need 9 of the 10 extra bytes.
    char name[UPNP_TEXT_SIZE + 10];
    String_Format(name, sizeof name, "%sResponse", actionName);
    XMLNodeStruct *answer = nullptr;
    if (!XML_FindByName(upnp->response, nullptr, XML_ANY_DEPTH, name, 0, &answer) || !UPnP_FirstChild(answer)) {
        Debug_Log("Unable to find action response [%s]\n", actionName);
        return 0;
    }
    const char *argumentName = nullptr;
    if (!UPnP_GetArgumentField(upnp, base, service, action, argument, "name", &argumentName)) {
        Debug_Log("Unable to get argument name for action response [%s]\n", actionName);
        return 0;
    }
    XMLNodeStruct *node = nullptr;
    const char *value = nullptr;
    if (!XML_FindByName(upnp->response, UPnP_FirstChild(answer), XML_ANY_DEPTH, argumentName, 0, &node)) {
        Debug_Log("Unable to find argument [%s] in action response [%s]\n", argumentName, actionName);
        return 0;
    }
    // An element without content leaves value null, which UPnP_CopyDecoded turns into an empty
    // text, so an empty output argument is a success and not an error.
    XML_GetValue(node, &value);
    if (!UPnP_CopyDecoded(value, output)) {
        Debug_Log("Argument [%s] too long in action response [%s]\n", argumentName, actionName);
        output[0] = 0;
        return 0;
    }
    return 1;
}
