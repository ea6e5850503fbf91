#include "framework/records_before_slice.h"

#include <mutex>
#include <set>

namespace pwr {

namespace {

struct Listed {
    std::mutex mutex;
    std::set<std::string> uuids;
};

Listed& listed() {
    static Listed instance;
    return instance;
}

}  // namespace

void keepRecordsAroundSliceOut(const std::string& pluginUuid) {
    Listed& list = listed();
    const std::lock_guard<std::mutex> lock(list.mutex);
    list.uuids.insert(pluginUuid);
}

bool takesRecordsAroundSlice(const std::string& pluginUuid) {
    Listed& list = listed();
    const std::lock_guard<std::mutex> lock(list.mutex);
    return list.uuids.count(pluginUuid) == 0;
}

}  // namespace pwr
