// base/traverse.h — what the NAT traversal has found out: whether its UPnP and
// NAT-PMP port mappings exist, the NAT type and outcome of its last STUN test, and
// the first UPnP gateway's model name. The traversal thread writes this record;
// the manager thread reads it (the download's status flags, the tracker's
// "upnpdevices") without a lock, except for the model name, which the thread
// replaces while it rebuilds its gateway list.
#pragma once

#include <cstdint>

struct MutexStruct;

enum : int32_t {
    TRAVERSE_MODEL_SIZE = 33, // model names are kept to 32 characters
    TRAVERSE_DESCRIPTION_SIZE = 80,
};

// NAT types of a STUN test.
enum : int32_t {
    TRAVERSE_NAT_NONE = 0,
    TRAVERSE_NAT_UDP_BLOCKED = 1,
    TRAVERSE_NAT_OPEN = 2,
    TRAVERSE_NAT_SYMMETRIC_FIREWALL = 3,
    TRAVERSE_NAT_FULL_CONE = 11,
    TRAVERSE_NAT_SYMMETRIC = 12,
    TRAVERSE_NAT_RESTRICTED_CONE = 13,
    TRAVERSE_NAT_PORT_RESTRICTED = 14,
};

// Bits of the download's status flags that come from the traversal.
enum : uint32_t {
    TRAVERSE_FLAG_UPNP_MAPPED = 0x4,
    TRAVERSE_FLAG_NATPMP_MAPPED = 0x8,
    TRAVERSE_FLAG_EXTERNAL_ADDRESS = 0x10,
};

extern const char TraverseTag[];

struct TraverseStruct {
    const char *tag; // TraverseTag
    int32_t verbose;
    int32_t active;
    MutexStruct *mutex; // guards the model name
    int32_t rescanInterval; // seconds; also the NAT-PMP mapping lifetime
    int32_t checkInterval;  // seconds
    char description[TRAVERSE_DESCRIPTION_SIZE];
    volatile int32_t upnpMapped;
    volatile int32_t natpmpMapped;
    volatile int32_t natType;  // TRAVERSE_NAT_*
    volatile int32_t stunFlag; // 1: the last test found the external address
    char gatewayModel[TRAVERSE_MODEL_SIZE]; // empty: no UPnP gateway known
};

int Traverse_Create(TraverseStruct **handle);
int Traverse_Destroy(TraverseStruct **handle);

int Traverse_IsUPnPMapped(TraverseStruct *traverse, int32_t *flag);
int Traverse_IsNATPMPMapped(TraverseStruct *traverse, int32_t *flag);
int Traverse_GetNATType(TraverseStruct *traverse, int32_t *type);
int Traverse_HasExternalAddress(TraverseStruct *traverse, int32_t *flag);
// The first UPnP gateway's model name (TRAVERSE_MODEL_SIZE bytes); 0 and an empty
// text when no gateway is known.
int Traverse_GetGatewayModel(TraverseStruct *traverse, char *model);

// Written by the traversal thread as its tasks end.
int Traverse_SetUPnPMapped(TraverseStruct *traverse, int32_t flag);
int Traverse_SetNATPMPMapped(TraverseStruct *traverse, int32_t flag);
int Traverse_SetStunResult(TraverseStruct *traverse, int32_t found, int32_t natType);
int Traverse_SetGatewayModel(TraverseStruct *traverse, const char *model);

// The traversal's share of the status flags: the two mapping bits, the external
// address bit and the bit of the NAT type (0x20 .. 0x800). 1.
int Traverse_GetStatusBits(TraverseStruct *traverse, uint32_t *bits);
