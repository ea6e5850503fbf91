#include "feature_table/device_entity.h"

#include <gtest/gtest.h>

#include "runtime/data_handle.h"
#include "runtime/unique_id.h"

namespace {

constexpr uint32_t kSocGuid = 0x1a067102;   // an integrated endpoint
constexpr uint32_t kRootGuid = 0xfdc76193;  // the root endpoint of a multi-tile card
constexpr uint32_t kTileGuid = 0xfdc76194;  // a tile endpoint of the same card
constexpr uint32_t kUnknownGuid = 0x12345678;
constexpr uint16_t kPci3 = 3;            // bus 3, device 0, function 0
constexpr uint16_t kPci4 = 4 | (1 << 8);  // bus 4, device 1, function 0

// "a/b/c" from the system entity's child down to the entity.
std::string path(const pwr::EntityHandle* entity) {
    std::string text;
    for (; entity != nullptr && entity != pwr::EntityHandle::getSystemHandle(); entity = entity->getParent()) {
        text = text.empty() ? entity->getName() : entity->getName() + "/" + text;
    }
    return text;
}

TEST(DeviceEntityTreeTest, NamesTheDeviceByItsCodeAndPciLocation) {
    EXPECT_EQ(DeviceEntityTree::deviceName(kTileGuid, kPci3), "QRL_3:0:0");
    EXPECT_EQ(DeviceEntityTree::deviceName(kRootGuid, kPci4), "QRL_4:1:0");
    EXPECT_TRUE(DeviceEntityTree::isDiscrete(kRootGuid));
    EXPECT_TRUE(DeviceEntityTree::isDiscrete(kTileGuid));
    EXPECT_FALSE(DeviceEntityTree::isDiscrete(kSocGuid));
    EXPECT_FALSE(DeviceEntityTree::isDiscrete(kUnknownGuid));
}

TEST(DeviceEntityTreeTest, NumbersTilesPerDeviceInTheOrderTheyAreMet) {
    pwr::UniqueIdRegistry::getInstance();
    DeviceEntityTree tree;
    const pwr::EntityHandle* first = tree.topEntity(kTileGuid, kPci3, "");
    const pwr::EntityHandle* second = tree.topEntity(kTileGuid, kPci3, "");
    const pwr::EntityHandle* otherCard = tree.topEntity(kTileGuid, kPci4, "");
    EXPECT_EQ(path(first), "dGPU/QRL_3:0:0/Tile_0");
    EXPECT_EQ(path(second), "dGPU/QRL_3:0:0/Tile_1");
    EXPECT_EQ(path(otherCard), "dGPU/QRL_4:1:0/Tile_0");
    // One "dGPU" and one entity per device.
    EXPECT_EQ(first->getParent(), second->getParent());
    EXPECT_EQ(first->getParent()->getParent(), otherCard->getParent()->getParent());
}

TEST(DeviceEntityTreeTest, ARootEndpointIsTheDeviceOrItsNamedTopEntity) {
    pwr::UniqueIdRegistry::getInstance();
    DeviceEntityTree tree;
    const pwr::EntityHandle* device = tree.topEntity(kRootGuid, kPci3, "");
    EXPECT_EQ(path(device), "dGPU/QRL_3:0:0");
    EXPECT_EQ(tree.topEntity(kRootGuid, kPci3, ""), device);
    EXPECT_EQ(path(tree.topEntity(kRootGuid, kPci3, "Card")), "dGPU/QRL_3:0:0/Card");
    // Root entity indexes count towards the device's tile numbers.
    EXPECT_EQ(path(tree.topEntity(kTileGuid, kPci3, "")), "dGPU/QRL_3:0:0/Tile_3");
    EXPECT_EQ(tree.topEntity(kSocGuid, kPci3, "SoC"), nullptr);
    EXPECT_EQ(tree.topEntity(kUnknownGuid, kPci3, ""), nullptr);
}

}  // namespace
