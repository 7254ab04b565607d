// base/traverse.cpp — the NAT traversal's findings (traverse.h).
#include "base/traverse.h"

#include "runtime/ozul-core.h"
#include "runtime/ozul-str.h"
#include "runtime/thread.h"

static const char OzulModulePath[] = ".\\base\\traverse";

const char TraverseTag[] = "TraverseStruct:.\\base\\traverse";

static void Traverse_Check(TraverseStruct *traverse)
{
    OZUL_CHECK_OBJECT(traverse, TraverseTag);
}

int Traverse_Create(TraverseStruct **handle)
{
    OZUL_CHECK_POINTER(handle);
    auto *traverse = static_cast<TraverseStruct *>(Memory_Alloc(sizeof(TraverseStruct), OZUL_HERE));
    traverse->tag = TraverseTag;
    traverse->verbose = 1;
    traverse->rescanInterval = 3600;
    traverse->checkInterval = 600;
    String_Copy(traverse->description, sizeof traverse->description, "ZVN-Dynamic");
    Mutex_Create(&traverse->mutex);
    *handle = traverse;
    return 1;
}

int Traverse_Destroy(TraverseStruct **handle)
{
    OZUL_CHECK_POINTER(handle);
    TraverseStruct *traverse = *handle;
    Traverse_Check(traverse);
    *handle = nullptr;
    Mutex_Destroy(&traverse->mutex);
    traverse->tag = nullptr;
    Memory_Free(traverse, sizeof(TraverseStruct), OZUL_HERE);
    return 1;
}

int Traverse_IsUPnPMapped(TraverseStruct *traverse, int32_t *flag)
{
    Traverse_Check(traverse);
    OZUL_CHECK_POINTER(flag);
    *flag = traverse->upnpMapped;
    return 1;
}

int Traverse_IsNATPMPMapped(TraverseStruct *traverse, int32_t *flag)
{
    Traverse_Check(traverse);
    OZUL_CHECK_POINTER(flag);
    *flag = traverse->natpmpMapped;
    return 1;
}

int Traverse_GetNATType(TraverseStruct *traverse, int32_t *type)
{
    Traverse_Check(traverse);
    OZUL_CHECK_POINTER(type);
    *type = traverse->natType;
    return 1;
}

int Traverse_HasExternalAddress(TraverseStruct *traverse, int32_t *flag)
{
    Traverse_Check(traverse);
    OZUL_CHECK_POINTER(flag);
    *flag = traverse->stunFlag == 1;
    return 1;
}

int Traverse_GetGatewayModel(TraverseStruct *traverse, char *model)
{
    Traverse_Check(traverse);
    OZUL_CHECK_POINTER(model);
    Mutex_Lock(traverse->mutex, OZUL_HERE);
    String_Copy(model, TRAVERSE_MODEL_SIZE, traverse->gatewayModel);
    Mutex_Unlock(traverse->mutex, OZUL_HERE);
    return model[0] != '\0';
}

int Traverse_SetUPnPMapped(TraverseStruct *traverse, int32_t flag)
{
    Traverse_Check(traverse);
    traverse->upnpMapped = flag != 0;
    return 1;
}

int Traverse_SetNATPMPMapped(TraverseStruct *traverse, int32_t flag)
{
    Traverse_Check(traverse);
    traverse->natpmpMapped = flag != 0;
    return 1;
}

int Traverse_SetStunResult(TraverseStruct *traverse, int32_t found, int32_t natType)
{
    Traverse_Check(traverse);
    traverse->stunFlag = found;
    traverse->natType = natType;
    return 1;
}

int Traverse_SetGatewayModel(TraverseStruct *traverse, const char *model)
{
    Traverse_Check(traverse);
    OZUL_CHECK_POINTER(model);
    Mutex_Lock(traverse->mutex, OZUL_HERE);
    String_Copy(traverse->gatewayModel, sizeof traverse->gatewayModel, model);
    Mutex_Unlock(traverse->mutex, OZUL_HERE);
    return 1;
}

static uint32_t Traverse_NATTypeBit(int32_t type)
{
    switch (type) {
    case TRAVERSE_NAT_UDP_BLOCKED: return 0x20;
    case TRAVERSE_NAT_OPEN: return 0x40;
    case TRAVERSE_NAT_SYMMETRIC_FIREWALL: return 0x80;
    case TRAVERSE_NAT_FULL_CONE: return 0x100;
    case TRAVERSE_NAT_SYMMETRIC: return 0x200;
    case TRAVERSE_NAT_RESTRICTED_CONE: return 0x400;
    case TRAVERSE_NAT_PORT_RESTRICTED: return 0x800;
    default: return 0;
    }
}

int Traverse_GetStatusBits(TraverseStruct *traverse, uint32_t *bits)
{
    Traverse_Check(traverse);
    OZUL_CHECK_POINTER(bits);
    *bits = (traverse->upnpMapped ? TRAVERSE_FLAG_UPNP_MAPPED : 0u) |
            (traverse->natpmpMapped ? TRAVERSE_FLAG_NATPMP_MAPPED : 0u) |
            (traverse->stunFlag == 1 ? TRAVERSE_FLAG_EXTERNAL_ADDRESS : 0u) | Traverse_NATTypeBit(traverse->natType);
    return 1;
}
