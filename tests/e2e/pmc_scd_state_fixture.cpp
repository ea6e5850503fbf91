// Writes the result file of the south-complex device state case: run.pv2 in the current
// directory, as the platform library's PMCSCDState records sc-dstate (plug-in id 1, metric 1):
// four samples 100 ms apart of the island word 0x00010001 (USB disabled), D0ix word 1
// alternating 0x1 and 0x40001 (DMA in D0i3 always, USB every second sample) and word 2 0x7
// (SMB, GMM, ISH in D0i3).
#include <cstdint>
#include <vector>

#include "pv2_fixture_writer.h"

namespace {

constexpr const char* kPMCSCDStateUUID = "a3db7c21-6c1d-431b-8aa7-51c7fea834e2";

pwr::MsgMetadata* message(int id, const char* name, int operations) {
    auto* metadata = new pwr::MsgMetadata(1, 1, id);
    metadata->setCapName("sc-dstate");
    metadata->setCapGroups({"sys"});
    metadata->setMsgName(name);
    for (int i = 0; i < operations; ++i) {
        metadata->addMetaValue(new pwr::OperationMetadata(name, "MMIO", 4));
    }
    return metadata;
}

}  // namespace

int main() {
    fixture::Pv2FixtureWriter run(kPMCSCDStateUUID, 10000, 4010000);
    run.metadata = {message(0, "SC-DSTATE", 3)};
    for (uint64_t k = 0; k < 4; ++k) {
        run.put(10000 + k * 1000000, 0, fixture::words32({0x00010001u, k % 2 == 0 ? 0x1u : 0x40001u, 0x7u}));
    }
    return run.write("run.pv2");
}
