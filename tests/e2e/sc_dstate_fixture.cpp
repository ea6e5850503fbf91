// Writes the result file of the south-complex D0ix case: run.pv2 in the current directory, a
// collection of sc-dstate that no machine of this system can make (it needs an SCU version),
// recorded by the core library's SCDResidency as plug-in id 1: twelve devices, all present,
// two D0ix blocks; the start at 1 ms and the dump 1 s later, every device counting 3 in D0i0
// and 1 in D0i3 (75 % and 25 %).
#include <cstdint>
#include <vector>

#include "pv2_fixture_writer.h"

namespace {

constexpr const char* kSCDResidencyUUID = "c8a9ac70-152e-11e5-b939-0800200c9a66";
constexpr uint32_t kDevices = 12;
constexpr uint32_t kD0ixBlocks = 2;

pwr::MsgMetadata* message(int id, const char* name, int operations) {
    auto* metadata = new pwr::MsgMetadata(1, 1, id);
    metadata->setCapName("sc-dstate");
    metadata->setCapGroups({"sys"});
    metadata->setMsgName(name);
    for (int i = 0; i < operations; ++i) {
        metadata->addMetaValue(new pwr::OperationMetadata(name, "IPC", kDevices * kD0ixBlocks * 4));
    }
    return metadata;
}

}  // namespace

int main() {
    fixture::Pv2FixtureWriter run(kSCDResidencyUUID, 10000, 10020000);
    run.system.scuVersion = 0x0103;
    auto* devices = new pwr::MetricMetadata(1, -1);
    devices->addValue("DEV-COUNT", "12");
    devices->addValue("DEV-MAP", "4095");
    devices->addValue("D0IX-COUNT", "2");
    run.metadata = {message(0, "SC-DSTATE-START", 2), message(1, "SC-DSTATE-STOP-POLL", 1), devices};

    std::vector<uint32_t> dump(kDevices * kD0ixBlocks, 1);
    for (uint32_t device = 0; device < kDevices; ++device) {
        dump[device] = 3;
    }
    run.put(10000, 0, fixture::words32(std::vector<uint32_t>(2 * kDevices * kD0ixBlocks, 0)));
    run.put(10010000, 1, fixture::words32(dump));
    return run.write("run.pv2");
}
