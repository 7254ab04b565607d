// The engine's identity: the stream-encryption key pool and the peer id.
#include "base/manager.h"

#include <gtest/gtest.h>

#include <cstring>

#include "base/bigint.h"
#include "base/bitpeer.h"
#include "platform/kernel.h"

namespace {

// Checks the pool of key pairs a manager hands out and the peer ids it builds. The clock is
// installed before the manager exists and removed after it is destroyed, so the age of a slot
// depends on nothing but the advances a test makes. Tests compare the numbers they are given with
// the manager's own slots, which shows which slot served a call. The pool has five slots: calls
// fill the empty ones in order, later calls share, and an expired slot gets a new pair.
class ManagerIdentityTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        PlatformTest_ClockInstall(1700000000);
        Manager_Create(&manager);
    }
    void TearDown() override
    {
        Manager_Destroy(&manager);
        PlatformTest_ClockRemove();
    }
    ManagerStruct *manager = nullptr;
};

// Holds the three numbers a key request fills: private key x, public key y and modulus p. The
// destructor frees them even when a failed ASSERT leaves the test early. Pairs are passed by
// reference, because a copy would hold the same pointers and destroy them a second time.
struct Pair {
    BigIntStruct *x = nullptr, *y = nullptr, *p = nullptr;
    Pair()
    {
        BigInt_Create(&x);
        BigInt_Create(&y);
        BigInt_Create(&p);
    }
    ~Pair()
    {
        BigInt_Destroy(&x);
        BigInt_Destroy(&y);
        BigInt_Destroy(&p);
    }
};

TEST_F(ManagerIdentityTest, FirstFiveCallsFillTheSlotsThenSlotsAreShared)
{
    Pair pairs[6];
    for (Pair &pair : pairs)
        ASSERT_EQ(Manager_RefreshKeys(manager, pair.x, pair.y, pair.p), 1);
    // Call i must have been served by slot i, so the pool fills in order from 0 to 4.
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(BigInt_CompareMagnitude(pairs[i].x, manager->identity.slots[i].privateKey), 0) << i;
        EXPECT_GT(manager->identity.slots[i].expiry, 0);
        // The modulus takes 96 bytes, or 768 bits. The private key is bounded from above only,
        // since a random number may begin with zero bits.
        EXPECT_EQ(BigInt_NumBytes(pairs[i].p), 96);
        EXPECT_LE(BigInt_NumBits(pairs[i].x), 160);
        // Y = 2^x mod P.
        BigIntStruct *check = nullptr, *g = nullptr;
        BigInt_Create(&check);
        BigInt_Create(&g);
        BigInt_SetWord(g, 2);
        BigInt_ModExp(check, g, pairs[i].x, pairs[i].p);
        EXPECT_EQ(BigInt_CompareMagnitude(check, pairs[i].y), 0);
        BigInt_Destroy(&check);
        BigInt_Destroy(&g);
        // Each key is compared with the earlier ones, ten comparisons in all, so no two slots hold
        // the same private key.
        for (int j = 0; j < i; j++)
            EXPECT_NE(BigInt_CompareMagnitude(pairs[i].x, pairs[j].x), 0);
    }
    // The sixth shares one of slots 0 to 3.
    int shared = -1;
    // Slot 4 is left out of the search, so a sixth call served from it would leave shared at -1
    // and fail.
    for (int i = 0; i < 4; i++)
        if (BigInt_CompareMagnitude(pairs[5].x, pairs[i].x) == 0)
            shared = i;
    EXPECT_GE(shared, 0);
}

TEST_F(ManagerIdentityTest, AnExpiredSlotIsRenewed)
{
    Pair first, again;
    for (int i = 0; i < 5; i++)
        Manager_RefreshKeys(manager, first.x, first.y, first.p);
    // After five calls first.x holds the key of slot 4, so the key of slot 0 is copied over it to
    // have the right value to compare after the renewal.
    BigInt_Copy(first.x, manager->identity.slots[0].privateKey);
    // Slots live 4 to 7 times 60000 seconds.
    PlatformTest_ClockAdvance(int64_t{7} * 60000 * 1000000000 + 1000000000);
    Manager_RefreshKeys(manager, again.x, again.y, again.p);
    // The clock is now 420001 seconds on, past the longest life of 420000, so the call has to
    // renew slot 0 and return its new key.
    EXPECT_NE(BigInt_CompareMagnitude(again.x, first.x), 0);
    EXPECT_EQ(BigInt_CompareMagnitude(again.x, manager->identity.slots[0].privateKey), 0);
}

TEST_F(ManagerIdentityTest, PeerIdLayoutAndCheckByte)
{
    uint8_t id[20];
    Manager_GetPeerId(manager, id);
    EXPECT_EQ(std::memcmp(id, "-ZC0082-", 8), 0);
    EXPECT_EQ(id[8], 0);
    // The id made by the manager must pass its own check before single bytes are changed, or the
    // refusals below would prove nothing.
    EXPECT_EQ(Manager_VerifyPeerId(id), 1);
    // Any byte from the key byte to byte 18 changes the sum; a prefix byte does not.
    for (int i = 9; i <= 18; i++) {
        uint8_t changed[20];
        std::memcpy(changed, id, 20);
        changed[i] ^= 0x01;
        EXPECT_EQ(Manager_VerifyPeerId(changed), 0) << i;
    }
    uint8_t prefix[20];
    std::memcpy(prefix, id, 20);
    // The prefix lies outside the sum, so an id with another prefix still verifies.
    prefix[3] = 'Q';
    EXPECT_EQ(Manager_VerifyPeerId(prefix), 1);

    // A longer prefix is cut to its first 8 characters, which keeps byte 8 at zero.
    Manager_SetPeerIdPrefix(manager, "-QY1234-and-more");
    Manager_GetPeerId(manager, id);
    EXPECT_EQ(std::memcmp(id, "-QY1234-", 8), 0);
    EXPECT_EQ(id[8], 0);
    Manager_SetPeerIdPrefix(manager, "abc");
    Manager_GetPeerId(manager, id);
    // Comparing four bytes takes in the terminating zero, so a short prefix is followed by a zero
    // byte and not by what the longer prefix left there.
    EXPECT_EQ(std::memcmp(id, "abc", 4), 0);
    EXPECT_EQ(Manager_VerifyPeerId(id), 1);
}

TEST_F(ManagerIdentityTest, PeersTakeTheirKeysFromThePool)
{
    BitPeerStruct *peer = nullptr;
    BitPeer_Create(&peer);
    // This is the first request to a new manager, so the peer's keys must equal those of slot 0.
    ASSERT_EQ(BitPeer_AssignKeys(peer, manager), 1);
    EXPECT_EQ(BigInt_CompareMagnitude(peer->privateKey, manager->identity.slots[0].privateKey), 0);
    EXPECT_EQ(BigInt_CompareMagnitude(peer->publicKey, manager->identity.slots[0].publicKey), 0);
    BitPeer_Destroy(&peer);
}

} // namespace
